#include "web/handlers/download_handlers.h"

#include <cstdint>
#include <optional>
#include <utility>

#include <boost/url/encode.hpp>
#include <boost/url/grammar/alnum_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <glog/logging.h>

#include "absl/strings/escaping.h"
#include "browse/explore.h"
#include "common/response.h"
#include "restic/listing.h"
#include "web/handlers/handler_support.h"

namespace korva::web::handlers {
namespace {

// The length (unknown for a folder's zip) of a reply that has no body: the
// head of a download.
class NoBody : public BodySource {
 public:
  explicit NoBody(std::uint64_t size) : size_(size) {}
  std::uint64_t size() const override { return size_; }
  bool Next(std::string&) override { return false; }

 private:
  const std::uint64_t size_;
};

// restic's output as the reply's body.
class DumpBody : public BodySource {
 public:
  DumpBody(std::unique_ptr<services::DumpStream> stream, std::uint64_t size)
      : stream_(std::move(stream)), size_(size) {}
  std::uint64_t size() const override { return size_; }
  bool Next(std::string& out) override { return stream_->Next(out); }
  bool Waiting(std::function<void()> wake) override { return stream_->Waiting(std::move(wake)); }
  bool Failed() const override { return stream_->Failed(); }

 private:
  std::unique_ptr<services::DumpStream> stream_;
  const std::uint64_t size_;
};

// RFC 5987 attr-char: sent as it is in an extended parameter.
constexpr boost::urls::grammar::lut_chars kAttrChars =
    boost::urls::grammar::lut_chars(boost::urls::grammar::alnum_chars) + "!#$&+-.^_`|~";

}  // namespace

std::string AttachmentDisposition(std::string_view filename) {
  std::string plain;
  bool in_character = false;  // after the lead byte of a character replaced
  for (std::size_t i = 0; i < filename.size(); ++i) {
    const auto ch = static_cast<unsigned char>(filename[i]);
    const bool continuation = ch >= 0x80 && ch < 0xc0;
    if (continuation && in_character) continue;  // the rest of a character already replaced
    in_character = ch >= 0xc0;
    const bool keep = ch >= 0x20 && ch < 0x7f && ch != '"' && ch != '\\' && ch != '%';
    plain += keep ? static_cast<char>(ch) : '_';
  }
  if (plain.empty()) plain = "download";
  return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" +
         boost::urls::encode(filename, kAttrChars);
}

DownloadDeps DefaultDownloadDeps() {
  DownloadDeps d;
  d.find = [](const std::string& id, const std::string& path) -> Result<services::SnapshotFile> {
    services::SnapshotListing* listing = services::DefaultSnapshotListing();
    if (listing == nullptr) return Error(code::kInternal, "no snapshot listing");
    return services::FindInSnapshot(*listing, id, path);
  };
  d.start = [](const std::string& id, const std::string& path,
               bool folder) -> Result<std::unique_ptr<services::DumpStream>> {
    services::SnapshotDownloads* downloads = services::DefaultSnapshotDownloads();
    if (downloads == nullptr) return Error(code::kInternal, "no snapshot downloads");
    return downloads->Start(id, path, folder);
  };
  return d;
}

void DownloadSnapshotPath(Context& c, const DownloadDeps& deps) {
  const std::string id(c.Param("snapshot"));
  std::optional<std::string> asked = c.Query("path");
  if (!restic::IsSnapshotId(id) || !asked || asked->empty() || asked->front() != '/' ||
      asked->find('\0') != std::string::npos) {
    LOG(ERROR) << "[ download ] parameter error: snapshot \"" << absl::CEscape(id) << "\" path \""
               << absl::CEscape(asked.value_or("")) << "\"";
    return BadParameter(c);
  }
  const std::string path = services::CleanPath(*asked);
  Result<services::SnapshotFile> entry = deps.find(id, path);
  if (!entry.ok()) return Answer(c, entry.error());
  const bool folder = entry->Type == "dir";
  if (!folder && entry->Type != "file") {
    // A link or a device has no bytes of its own to give.
    LOG(WARNING) << "[ download ] " << id << ":" << path << " is a " << entry->Type;
    return Answer(c, services::SnapshotPathNotFound());
  }
  const std::uint64_t size = folder ? BodySource::kUnknownSize : entry->Size;
  std::string name = entry->Name;
  if (folder) name = (path == "/" ? "snapshot-" + id.substr(0, 8) : name) + ".zip";
  if (c.request().method == "HEAD") {
    // What a download would be, without making it.
    c.SetHeader("Content-Disposition", AttachmentDisposition(name));
    c.Abort();
    return c.Stream(Response::Success().HttpStatus(), "application/octet-stream",
                    std::make_shared<NoBody>(size));
  }
  Result<std::unique_ptr<services::DumpStream>> stream = deps.start(id, path, folder);
  if (!stream.ok()) return Answer(c, stream.error());
  // The head promises a whole file: it waits for restic's first bytes (or
  // its good end), so that a path restic can't serve is still answered
  // as an error.
  if (Status first = (*stream)->AwaitFirst(); !first.ok()) {
    LOG(WARNING) << "[ download ] " << id << ":" << absl::CEscape(path)
                 << " not served: " << first.error().Errmsg;
    return Answer(c, first.error());
  }
  c.SetHeader("Content-Disposition", AttachmentDisposition(name));
  c.Abort();
  c.Stream(Response::Success().HttpStatus(), "application/octet-stream",
           std::make_shared<DumpBody>(std::move(*stream), size));
}

}  // namespace korva::web::handlers

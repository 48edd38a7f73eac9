/*
 * Answers requests for a directory of the host and for a page of a snapshot's files. ExploreDir
 * checks the path, has the explorer service list it and hands the listing to a ListingBody, which
 * writes the JSON piece by piece. That body goes over the entries twice, once when made to learn
 * the exact length and once through Next, so both passes must yield the same bytes. SnapshotPage
 * reads the parameters for the two snapshot handlers and sends its own error answers, so a caller
 * that gets no page must return without answering.
 */
#include "web/handlers/explore_handlers.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json.hpp>
#include <glog/logging.h>

#include "absl/strings/escaping.h"
#include "common/response.h"
#include "web/binding.h"
#include "web/handlers/handler_support.h"

namespace korva::web::handlers {
namespace {

namespace bj = boost::json;

struct DirRequest {
  std::string Dir;

  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v("dir", s.Dir);
  }
};

// The success envelope of a directory listing, made while it is sent: a
// folder of 200,000 entries answers over 10 MB, which is never held whole.
class ListingBody : public BodySource {
 public:
  // Serializes a success answer with an empty array and cuts it between the two brackets: the
  // prefix ends with [ and the suffix starts with ]. The entries go between them, and the length
  // starts as the sum of both parts.
  ListingBody(services::DirListing listing, bool dirs_only)
      : listing_(std::move(listing)), dirs_only_(dirs_only) {
    const std::string empty = Response::Success(bj::array()).Body();
    const std::size_t data = empty.rfind("[]");
    prefix_ = empty.substr(0, data + 1);
    suffix_ = empty.substr(data + 1);
    size_ = prefix_.size() + suffix_.size();
    std::string scratch;
    bool first = true;
    // Writes each listed entry to a scratch text just to count it, with the filter, the
    // AppendEntry and the comma rule that Next uses. A change to one loop and not the other would
    // make size() differ from the bytes sent.
    for (std::size_t i = 0; i < listing_.size(); ++i) {
      if (dirs_only_ && !listing_.is_dir(i)) continue;
      scratch.clear();
      AppendEntry(i, first, scratch);
      first = false;
      size_ += scratch.size();
    }
  }

  std::uint64_t size() const override { return size_; }

  bool Next(std::string& out) override {
    // While next_ equals the listing's size the suffix is still due; one past it means the end. An
    // empty listing gives prefix and suffix in the first call and false in the second.
    if (next_ > listing_.size()) return false;
    if (!started_) out += prefix_;
    started_ = true;
    const std::size_t start = out.size();
    // The limit is tested before an entry is added, so a piece may pass 32 KB by part of one
    // entry. Skipped files add nothing and the loop runs on past them, so they cause no empty
    // piece.
    for (; next_ < listing_.size() && out.size() - start < kPiece; ++next_) {
      if (dirs_only_ && !listing_.is_dir(next_)) continue;
      AppendEntry(next_, first_, out);
      first_ = false;
    }
    if (next_ == listing_.size()) {
      out += suffix_;
      ++next_;
    }
    return true;
  }

 private:
  static constexpr std::size_t kPiece = 32 * 1024;

  // {"abs":...,"name":...,"is_dir":...}, after a comma unless first.
  void AppendEntry(std::size_t i, bool first, std::string& out) {
    if (!first) out += ',';
    listing_.AbsInto(i, abs_);
    out += R"({"abs":)";
    AppendString(abs_, out);
    out += R"(,"name":)";
    AppendString(listing_.name(i), out);
    out += listing_.is_dir(i) ? R"(,"is_dir":true})" : R"(,"is_dir":false})";
  }

  void AppendString(std::string_view text, std::string& out) {
    // The serializer refers to the text without copying it, so the text must stay unchanged until
    // done() is true.
    json_.reset(bj::string_view(text.data(), text.size()));
    char buf[1024];
    while (!json_.done()) {
      bj::string_view part = json_.read(buf, sizeof buf);
      out.append(part.data(), part.size());
    }
  }

  services::DirListing listing_;
  const bool dirs_only_;
  std::string prefix_, suffix_;
  std::uint64_t size_ = 0;
  std::size_t next_ = 0;  // past the end once the suffix is out
  bool started_ = false;  // the prefix is out
  bool first_ = true;     // no entry is out yet
  std::string abs_;
  bj::serializer json_;
};

// Answers the listing of the requested directory, or the failure.
void ExploreDir(Context& c, const ExploreDeps& deps, bool dirs_only) {
  DirRequest req;
  if (Status s = Bind(c, req, BindMode::kStrict); !s.ok()) {
    LOG(ERROR) << "[ explore ] parameter error: " << s.error().Errmsg;
    return BadParameter(c);
  }
  // Has to come before the check below, since front() needs a text that isn't empty.
  if (req.Dir.empty()) req.Dir = "/";
  // The host's calls would end the path at a NUL; the working directory
  // of the agent is nothing the console knows of.
  if (req.Dir.find('\0') != std::string::npos || req.Dir.front() != '/') {
    LOG(ERROR) << "[ explore ] parameter error: dir is no absolute path without NUL: \""
               << absl::CEscape(req.Dir) << "\"";
    return BadParameter(c);
  }
  const std::string dir = services::CleanPath(req.Dir);
  VLOG(5) << "[ explore ] sanitize: " << req.Dir << " -> " << dir;
  Result<services::DirListing> listing = deps.explore->List(dir);
  if (!listing.ok()) {
    LOG(ERROR) << "[ explore ] fail to explore dir[" << dir << "]: " << listing.error().Errmsg;
    return Answer(c, listing.error());
  }
  c.Abort();
  c.Stream(Response::Success().HttpStatus(), "application/json; charset=utf-8",
           std::make_shared<ListingBody>(std::move(*listing), dirs_only));
}

bj::array FilesJson(const std::vector<services::SnapshotFile>& files) {
  bj::array out;
  out.reserve(files.size());
  for (const services::SnapshotFile& f : files) out.push_back(f.ToJson());
  return out;
}

// The page the request asks for; answers a parameter error itself.
std::optional<services::SnapshotPage> SnapshotPage(Context& c, const ExploreDeps& deps) {
  std::string snapshot = c.DefaultQuery("snapshot");
  if (snapshot.empty()) snapshot = std::string(c.Param("snapshot"));
  std::int64_t page = 1;
  if (std::string text = c.DefaultQuery("curPage"); !text.empty()) {
    // Zero and negative numbers parse too and go to the listing service as they are; "2x" is
    // answered here as a parameter error.
    if (ParseDecimal(text, &page) != std::errc()) {
      BadParameter(c);
      return std::nullopt;
    }
  }
  Result<services::SnapshotPage> result = deps.listing->GetSnapshotFile(snapshot, page);
  if (!result.ok()) {
    Answer(c, result.error());
    return std::nullopt;
  }
  return std::move(*result);
}

}  // namespace

ExploreDeps DefaultExploreDeps() {
  return ExploreDeps{services::DefaultExploreService(), services::DefaultSnapshotListing()};
}

void Explore(Context& c, const ExploreDeps& deps) { ExploreDir(c, deps, /*dirs_only=*/false); }

void Explore2(Context& c, const ExploreDeps& deps) { ExploreDir(c, deps, /*dirs_only=*/true); }

void GetSnapshotFileold(Context& c, const ExploreDeps& deps) {
  std::optional<services::SnapshotPage> page = SnapshotPage(c, deps);
  if (!page) return;
  OutToHttp(Response::Success(FilesJson(page->files)), c);
}

void GetSnapshotFile(Context& c, const ExploreDeps& deps) {
  std::optional<services::SnapshotPage> page = SnapshotPage(c, deps);
  if (!page) return;
  bj::object data;
  data["data"] = FilesJson(page->files);
  data["pages"] = page->total;
  OutToHttp(Response::Success(std::move(data)), c);
}

}  // namespace korva::web::handlers

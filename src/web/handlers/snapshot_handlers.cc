/*
 * Answers folder, search and progress requests on one snapshot from the listing service in deps.
 * Each handler checks its parameters first and answers a parameter error itself, then makes a
 * single call on deps.listing and turns the result into JSON. Folder and search share ReadCommon
 * for the snapshot id and page, and EntryJson for the entries. Paths go out through PathJson, so
 * that a name that is not UTF-8 can still be asked for again.
 */
#include "web/handlers/snapshot_handlers.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/json.hpp>
#include <glog/logging.h>

#include "absl/strings/escaping.h"
#include "absl/time/time.h"
#include "browse/explore.h"
#include "browse/snapshot_listing.h"
#include "common/response.h"
#include "common/time.h"
#include "common/utf8.h"
#include "restic/listing.h"
#include "web/handlers/handler_support.h"

namespace korva::web::handlers {
namespace {

namespace bj = boost::json;

// A path that is not UTF-8: "path" shows it with U+FFFD, "path_bytes" has
// its exact bytes, each but the unreserved ASCII ones as %XX, which the
// client hands back as the "path" parameter.
void PathJson(bj::object& o, const std::string& shown, const std::string& exact) {
  o["path"] = shown;
  // The two differ only when the display form had to replace something. The bytes "/a" followed by
  // FF show as "/a" and U+FFFD, with "path_bytes" "%2Fa%FF"; a plain "/a" gets no such key.
  if (exact != shown) o["path_bytes"] = utf8::PercentBytes(exact);
}

// Every key always present but "path_bytes": a folder has size 0.
bj::object EntryJson(const services::SnapshotFile& f) {
  bj::object o;
  o["name"] = f.Name;
  o["type"] = f.Type;
  PathJson(o, f.Path, f.ExactPath());
  o["size"] = f.Size;
  o["mtime"] = Time{absl::FromUnixSeconds(f.Mtime)}.ToRfc3339();
  return o;
}

// The snapshot id and page of the request, or nullopt with the parameter
// error answered.
struct Common {
  std::string snapshot;
  std::int64_t page = 1;
};
// On nullopt the answer has already been written, so the caller must return without answering
// again.
std::optional<Common> ReadCommon(Context& c) {
  Common out;
  out.snapshot = std::string(c.Param("snapshot"));
  bool ok = restic::IsSnapshotId(out.snapshot);
  // The page is parsed only if the id passed. An absent or empty curPage leaves the default 1, "3"
  // gives 3 and "x" is an error. Only the number's form is checked here; its value goes on to the
  // listing service.
  if (std::string text = c.DefaultQuery("curPage"); ok && !text.empty()) {
    ok = ParseDecimal(text, &out.page) == std::errc();
  }
  if (!ok) {
    // The texts come from the request, and CEscape keeps newlines and control bytes in them from
    // breaking up the log line.
    LOG(ERROR) << "[ snapshot ] parameter error: snapshot \"" << absl::CEscape(out.snapshot)
               << "\", curPage \"" << absl::CEscape(c.DefaultQuery("curPage")) << "\"";
    BadParameter(c);
    return std::nullopt;
  }
  return out;
}

}  // namespace

void SnapshotFolder(Context& c, const ExploreDeps& deps) {
  std::optional<Common> req = ReadCommon(c);
  if (!req) return;
  std::string path = c.DefaultQuery("path");
  // This must come before the check below, which calls front(): that is undefined on an empty
  // string.
  if (path.empty()) path = "/";
  const std::optional<services::FolderSort> sort =
      services::ParseFolderSort(c.DefaultQuery("sort"));
  if (path.find('\0') != std::string::npos || path.front() != '/' || !sort) {
    LOG(ERROR) << "[ snapshot ] parameter error: path \"" << absl::CEscape(path) << "\", sort \""
               << absl::CEscape(c.DefaultQuery("sort")) << "\"";
    return BadParameter(c);
  }
  // The cleaned path is both looked up and sent back, so the "path" in the answer may differ from
  // the one the client sent.
  path = services::CleanPath(path);
  Result<services::FolderPage> page = deps.listing->Folder(req->snapshot, path, *sort, req->page);
  if (!page.ok()) return Answer(c, page.error());

  bj::array entries;
  entries.reserve(page->entries.size());
  for (const services::FolderEntry& e : page->entries) {
    bj::object o = EntryJson(e.file);
    if (e.counted) {
      o["files"] = e.files;
      o["bytes"] = e.bytes;
    } else {
      // Null says that the totals are not known yet, which 0 would confuse with an empty folder.
      // Both keys are present either way.
      o["files"] = nullptr;
      o["bytes"] = nullptr;
    }
    entries.push_back(std::move(o));
  }
  bj::object data;
  PathJson(data, utf8::Display(path), path);
  data["total"] = page->total;
  data["pages"] = page->pages;
  data["complete"] = page->complete;
  data["entries"] = std::move(entries);
  OutToHttp(Response::Success(std::move(data)), c);
}

void SnapshotSearch(Context& c, const ExploreDeps& deps) {
  std::optional<Common> req = ReadCommon(c);
  if (!req) return;
  const std::string text = c.DefaultQuery("q");
  // The limit counts bytes, not characters: a Chinese character usually takes three in UTF-8. A
  // text of exactly kMaxBytes still passes, and the log gets only the length, not the text.
  if (text.empty() || text.size() > services::SearchPattern::kMaxBytes) {
    LOG(ERROR) << "[ snapshot ] parameter error: a search text of " << text.size() << " bytes";
    return BadParameter(c);
  }
  Result<services::SearchPage> found =
      deps.listing->Search(req->snapshot, services::SearchPattern(text), req->page);
  if (!found.ok()) return Answer(c, found.error());
  // Refers into found, which therefore has to stay alive and unmoved until the entries are built.
  const services::SearchPage& page = *found;

  bj::array entries;
  entries.reserve(page.entries.size());
  for (const services::SnapshotFile& f : page.entries) entries.push_back(EntryJson(f));
  bj::object data;
  data["total"] = page.total;
  data["pages"] = page.pages;
  data["entries"] = std::move(entries);
  OutToHttp(Response::Success(std::move(data)), c);
}

// Checks the id itself instead of using ReadCommon, since there is no page to read; a curPage in
// the query is ignored.
void SnapshotStatus(Context& c, const ExploreDeps& deps) {
  const std::string snapshot(c.Param("snapshot"));
  if (!restic::IsSnapshotId(snapshot)) {
    LOG(ERROR) << "[ snapshot ] parameter error: snapshot \"" << absl::CEscape(snapshot) << "\"";
    return BadParameter(c);
  }
  Result<services::ListingProgress> progress = deps.listing->Progress(snapshot);
  if (!progress.ok()) return Answer(c, progress.error());
  bj::object data;
  data["complete"] = progress->complete;
  data["listing"] = progress->listing;
  data["entries"] = progress->entries;
  OutToHttp(Response::Success(std::move(data)), c);
}

}  // namespace korva::web::handlers

#include "web/handlers/explore_handlers.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json.hpp>
#include <glog/logging.h>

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

// Lists the requested directory; answers the failure itself.
std::optional<std::vector<FileInfo>> ExploreDir(Context& c, const ExploreDeps& deps) {
  DirRequest req;
  if (Status s = Bind(c, req, BindMode::kStrict); !s.ok()) {
    LOG(ERROR) << "[ explore ] parameter error: " << s.error().Errmsg;
    BadParameter(c);
    return std::nullopt;
  }
  if (req.Dir.empty()) req.Dir = "/";
  const std::string dir = services::CleanPath(req.Dir);
  VLOG(5) << "[ explore ] sanitize: " << req.Dir << " -> " << dir;
  Result<std::vector<FileInfo>> entries = deps.explore->Explore(dir);
  if (!entries.ok()) {
    LOG(ERROR) << "[ explore ] fail to explore dir[" << dir << "]: " << entries.error().Errmsg;
    Answer(c, entries.error());
    return std::nullopt;
  }
  return std::move(*entries);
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
  return ExploreDeps{&services::DefaultExploreService(), &services::DefaultSnapshotListing()};
}

void Explore(Context& c, const ExploreDeps& deps) {
  std::optional<std::vector<FileInfo>> entries = ExploreDir(c, deps);
  if (!entries) return;
  OutToHttp(Response::Success(json::ToJsonArray(*entries)), c);
}

void Explore2(Context& c, const ExploreDeps& deps) {
  std::optional<std::vector<FileInfo>> entries = ExploreDir(c, deps);
  if (!entries) return;
  bj::array dirs;
  for (const FileInfo& e : *entries) {
    if (e.IsDir) dirs.push_back(json::ToJson(e));
  }
  OutToHttp(Response::Success(std::move(dirs)), c);
}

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

void ExploreHandlers(ConsoleHandlers& h, const ExploreDeps& deps) {
  h.Explore = WithDeps(Explore, deps);
  h.Explore2 = WithDeps(Explore2, deps);
  h.GetSnapshotFileold = WithDeps(GetSnapshotFileold, deps);
  h.GetSnapshotFile = WithDeps(GetSnapshotFile, deps);
}

}  // namespace korva::web::handlers

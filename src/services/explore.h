// The local explorer: one directory of the host, for picking the sources
// of a job or the target of a restore.
//
//   Result<std::vector<FileInfo>> entries = DefaultExploreService().Explore("/etc");
//
// Entries come sorted by name, byte by byte. A final symbolic link is not
// followed: a link to a directory is no directory. Failures are
// (1, 100400, "文件不存在" / "没有文件读取权限" / "输入不是目录") or
// (1, 100500, "文件读取错误"), chosen by the host's error number.
//
// Thread-safety: the service keeps no state; any thread may call it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/records.h"

namespace korva::services {

// Lexical cleaning of a slash-separated path: repeated slashes become one,
// "." elements go, ".." removes the element before it (and is dropped at
// the root), no trailing slash; an empty result is ".". Nothing is looked
// up on the file system.
std::string CleanPath(std::string_view path);
// `dir` and `name` joined with "/" and cleaned.
std::string JoinPath(std::string_view dir, std::string_view name);

// One entry of a directory as the host gives it.
struct DirEntry {
  std::string name;
  bool is_dir = false;  // of the entry itself, a symbolic link not followed
};
// Reads the entries of a directory (without "." and ".."), in any order.
// Returns 0, or the error number of the failure.
using DirReader = std::function<int(const std::string& dir, std::vector<DirEntry>& out)>;
// The host's file system.
int ReadHostDir(const std::string& dir, std::vector<DirEntry>& out);

class ExploreService {
 public:
  virtual ~ExploreService() = default;
  virtual Result<std::vector<FileInfo>> Explore(const std::string& dir) = 0;
};

class ExploreServiceImpl : public ExploreService {
 public:
  explicit ExploreServiceImpl(DirReader reader = ReadHostDir) : reader_(std::move(reader)) {}
  Result<std::vector<FileInfo>> Explore(const std::string& dir) override;

 private:
  DirReader reader_;
};

// The error of a failed read by its error number.
Error ExploreError(int err);

// The process-wide explorer on the host's file system.
ExploreService& DefaultExploreService();

}  // namespace korva::services

/*
 * Lists one directory of the host for a picker. Explore gets the raw entries from its reader, by
 * default ReadHostDir, sorts them by name and gives each its full path through JoinPath. Failures
 * travel as error numbers: ErrnoText words them for the log and ExploreError turns them into the
 * caller's error.
 */
#include "services/explore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <glog/logging.h>

namespace korva::services {
namespace {

// The error's text as the host names it, in lower case ("no such file or
// directory").
std::string ErrnoText(int err) {
  char buf[256];
  // This form of strerror_r returns the text, which may not be in `buf`, so the return value is
  // what counts.
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace

// Collects the elements to keep and joins them at the end: "/a/./b//../c/" keeps a and b, drops b
// at the "..", then adds c, giving "/a/c".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A relative path keeps the ".." elements it can't resolve, so "../../a" stays as it is,
      // while "/../a" becomes "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  joined += '/';
  joined += name;
  return CleanPath(joined);
}

// Appends to `out` as it reads, so after a non-zero return `out` may hold part of the directory
// and isn't to be used.
int ReadHostDir(const std::string& dir, std::vector<DirEntry>& out) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return err;
  }
  int err = 0;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared on each round because calls in the loop body may have set it.
    errno = 0;
    const dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      err = errno;
      break;
    }
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = ent->d_type == DT_DIR;
    // Some file systems don't report the type, so it is looked up without following links, which
    // matches what DT_DIR says elsewhere. `fd` now belongs to `d` and stays open until closedir.
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone since the directory was read
        err = errno;
        break;
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    out.push_back(DirEntry{std::string(name), is_dir});
  }
  ::closedir(d);
  return err;
}

// Causes the user can mend by choosing another path are bad requests; the rest count as internal
// errors.
Error ExploreError(int err) {
  switch (err) {
    case ENOENT:
      return Error(code::kBadRequest, "文件不存在");
    case EACCES:
      return Error(code::kBadRequest, "没有文件读取权限");
    case ENOTDIR:
      return Error(code::kBadRequest, "输入不是目录");
    default:
      return Error(code::kInternal, "文件读取错误");
  }
}

Result<std::vector<FileInfo>> ExploreServiceImpl::Explore(const std::string& dir) {
  std::vector<DirEntry> entries;
  if (const int err = reader_(dir, entries); err != 0) {
    LOG(ERROR) << "[ explore-service ] fail to read dir: open " << dir << ": " << ErrnoText(err);
    return ExploreError(err);
  }
  // std::string compares as unsigned bytes, as the names are sorted.
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  std::vector<FileInfo> out;
  out.reserve(entries.size());
  for (DirEntry& e : entries) {
    // Braces evaluate from left to right, so the path is built before the name is moved away. A
    // `dir` of "/etc/" with "hosts" gives "/etc/hosts".
    out.push_back(FileInfo{JoinPath(dir, e.name), std::move(e.name), e.is_dir});
  }
  return out;
}

ExploreService& DefaultExploreService() {
  static ExploreServiceImpl service;
  return service;
}

}  // namespace korva::services

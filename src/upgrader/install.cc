/*
 * Stages package entries as numbered files, renames them into the installation and records each
 * change so it can be undone. Prepare opens the stage, the sink methods fill it and entries_,
 * Install walks entries_ and appends to steps_, and Rollback replays steps_ backwards. RemoveStage
 * comes last, since it deletes the replaced files that Rollback needs. Descriptors in dirs_ must
 * stay open between Install and Rollback because steps refer to them by number; root_fd_ belongs
 * to the caller and is never closed here.
 */
#include "upgrader/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace korvuprade {
namespace {

std::string Errno(int err) { return std::strerror(err); }

// Names the upgrader itself uses in the working directory.
bool IsReserved(const std::string& name) {
  // Only the first path element counts, so anything beneath a reserved name is refused as well.
  // Without a slash, find gives npos and the whole name is compared.
  std::string first = name.substr(0, name.find('/'));
  return first.rfind(".korvuprade-", 0) == 0 || first == "korvanest-upgrade.up" ||
         first == "korvanest-upgrade.tmp" || first == "korvanest-upgrade.version" ||
         first == "korvanest-upgrade.failed";
}

void SplitName(const std::string& name, std::string* parent, std::string* leaf) {
  size_t slash = name.rfind('/');
  if (slash == std::string::npos) {
    parent->clear();
    *leaf = name;
  } else {
    *parent = name.substr(0, slash);
    *leaf = name.substr(slash + 1);
  }
}

int Rename2(int from_dir, const std::string& from, int to_dir, const std::string& to,
            unsigned flags) {
  return ::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), flags);
}

}  // namespace

bool IsHostState(const std::string& name) {
  return name == "conf/conf.ini" || name == "conf/secrets.ini";
}

Installation::Installation(int root_fd, std::string stage_name)
    : root_fd_(root_fd), stage_name_(std::move(stage_name)) {}

Installation::~Installation() {
  if (file_fd_ >= 0) ::close(file_fd_);
  if (stage_fd_ >= 0) ::close(stage_fd_);
  for (auto& [path, fd] : dirs_) ::close(fd);
}

std::string Installation::Prepare() {
  if (::mkdirat(root_fd_, stage_name_.c_str(), 0700) != 0) {
    return "fail to mkdir [" + stage_name_ + "]: " + Errno(errno);
  }
  stage_fd_ =
      ::openat(root_fd_, stage_name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (stage_fd_ < 0) return "fail to open [" + stage_name_ + "]: " + Errno(errno);
  return {};
}

std::string Installation::Directory(const std::string& name) {
  if (IsReserved(name)) return "refused entry [" + name + "]: the name is the upgrader's own";
  entries_.push_back(Entry{name, true, {}});
  return {};
}

std::string Installation::FileBegin(const std::string& name) {
  if (IsReserved(name)) return "refused entry [" + name + "]: the name is the upgrader's own";
  // The entry's index is the staged name, so two entries with the same name don't collide.
  // Directories count too: after one directory, the first file is "1".
  std::string staged = std::to_string(entries_.size());
  file_fd_ = ::openat(stage_fd_, staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (file_fd_ < 0) return "fail to open or create file: " + Errno(errno);
  entries_.push_back(Entry{name, false, staged});
  return {};
}

std::string Installation::FileData(int64_t offset, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // Writing at the block's own offset leaves gaps between blocks as holes that read as zeros. A
    // short write goes on with the rest; a result of 0 sets no errno, so EIO is reported.
    ssize_t n = ::pwrite(file_fd_, p, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      return "fail to copy file [" + entries_.back().name + "]: " + Errno(n < 0 ? errno : EIO);
    p += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return {};
}

std::string Installation::FileEnd(int64_t size) {
  int fd = file_fd_;
  // Forgotten before it is closed, so the destructor can't close the same number twice.
  file_fd_ = -1;
  std::string error;
  struct stat st;
  // A file that ends in a hole has no last block to write, so it is grown to its full size here; a
  // longer one isn't cut.
  if (::fstat(fd, &st) != 0) {
    error = Errno(errno);
  } else if (st.st_size < size && ::ftruncate(fd, size) != 0) {
    error = Errno(errno);
  }
  if (::close(fd) != 0 && error.empty()) error = Errno(errno);
  if (!error.empty()) return "fail to copy file [" + entries_.back().name + "]: " + error;
  return {};
}

// Recurses to the parent first: "a/b" opens "a" beneath the root, then "b" beneath that
// descriptor. Results are cached in dirs_, which owns them; root_fd_ stays out of the map so the
// destructor leaves it open.
int Installation::OpenDir(const std::string& path, bool create, std::string* error) {
  if (path.empty()) return root_fd_;
  auto it = dirs_.find(path);
  if (it != dirs_.end()) return it->second;
  std::string parent, leaf;
  SplitName(path, &parent, &leaf);
  int parent_fd = OpenDir(parent, create, error);
  if (parent_fd < 0) return -1;
  const int flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(parent_fd, leaf.c_str(), flags);
  if (fd < 0 && errno == ENOENT && create) {
    if (::mkdirat(parent_fd, leaf.c_str(), 0755) == 0) {
      // Recorded before the directory is opened, so if that open fails Rollback still removes it.
      steps_.push_back(Step{Step::kMadeDir, parent_fd, leaf, path, {}});
    } else if (errno != EEXIST) {
      *error = "fail to mkdir [" + path + "]: " + Errno(errno);
      return -1;
    }
    fd = ::openat(parent_fd, leaf.c_str(), flags);
  }
  if (fd < 0) {
    // fstatat may overwrite errno, so the open's error is kept. The extra look is needed because
    // the error code alone doesn't tell a link from a plain file.
    int err = errno;
    struct stat st;
    if (::fstatat(parent_fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      *error = "fail to mkdir [" + path + "]: a symbolic link stands there";
    } else {
      *error = "fail to mkdir [" + path + "]: " + Errno(err);
    }
    return -1;
  }
  dirs_[path] = fd;
  return fd;
}

std::string Installation::InstallFile(const Entry& e) {
  std::string parent, leaf, error;
  SplitName(e.name, &parent, &leaf);
  int dir = OpenDir(parent, true, &error);
  if (dir < 0) return error;

  struct stat st;
  if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return "fail to open or create file: " + e.name + ": " + Errno(errno);
    // A new file. The secrets file is readable by its owner only.
    if (e.name == "conf/secrets.ini") ::fchmodat(stage_fd_, e.staged.c_str(), 0600, 0);
    // RENAME_NOREPLACE makes this fail if the name has appeared since the check above; EINVAL
    // signals a file system without that flag, where a plain rename does the move.
    int rc = Rename2(stage_fd_, e.staged, dir, leaf, RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL) rc = ::renameat(stage_fd_, e.staged.c_str(), dir, leaf.c_str());
    if (rc != 0) return "fail to open or create file: " + e.name + ": " + Errno(errno);
    steps_.push_back(Step{Step::kCreated, dir, leaf, e.name, {}});
  } else {
    // No step is recorded: the staged copy stays behind and goes with the stage.
    if (IsHostState(e.name)) return {};  // the host's own stays
    if (S_ISDIR(st.st_mode)) return "fail to open or create file: " + e.name + ": is a directory";
    if (S_ISREG(st.st_mode)) {
      // The replacing file is the old one's: same owner where this process
      // may give it (before the mode, as a change of owner clears set-id
      // bits), same mode.
      if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
        (void)::fchownat(stage_fd_, e.staged.c_str(), st.st_uid, st.st_gid, 0);
      }
      if (::fchmodat(stage_fd_, e.staged.c_str(), st.st_mode & 07777, 0) != 0) {
        return "fail to open or create file: " + e.name + ": " + Errno(errno);
      }
    }
    // Swap the new file in; the old one takes its place in the stage.
    std::string aside = e.staged;
    // The exchange is atomic, so the name exists throughout. The old file ends up under the staged
    // name, which is why aside starts as e.staged.
    if (Rename2(stage_fd_, e.staged, dir, leaf, RENAME_EXCHANGE) != 0) {
      if (errno != EINVAL) return "fail to open or create file: " + e.name + ": " + Errno(errno);
      // A file system without exchange: move the old file aside first.
      aside = e.staged + ".old";
      if (::renameat(dir, leaf.c_str(), stage_fd_, aside.c_str()) != 0) {
        return "fail to open or create file: " + e.name + ": " + Errno(errno);
      }
      if (::renameat(stage_fd_, e.staged.c_str(), dir, leaf.c_str()) != 0) {
        int err = errno;
        ::renameat(stage_fd_, aside.c_str(), dir, leaf.c_str());
        return "fail to open or create file: " + e.name + ": " + Errno(err);
      }
    }
    // Recorded only after the move has succeeded, so Rollback never undoes a change that didn't
    // happen.
    steps_.push_back(Step{Step::kReplaced, dir, leaf, e.name, aside});
  }
  std::fwrite(e.name.data(), 1, e.name.size(), stdout);
  std::fputc('\n', stdout);
  return {};
}

std::string Installation::Install() {
  for (const Entry& e : entries_) {
    std::string error;
    if (e.directory) {
      if (OpenDir(e.name, true, &error) < 0) return error;
    } else {
      error = InstallFile(e);
      if (!error.empty()) return error;
    }
  }
  std::fflush(stdout);
  return {};
}

// The reverse order matters: files leave a created directory before it is removed, and a name
// installed twice gets its first copy back before that one is unlinked. A failed step is noted and
// the rest still run; clearing steps_ makes a second call do nothing.
std::vector<std::string> Installation::Rollback() {
  std::vector<std::string> failed;
  for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
    int rc = 0;
    switch (it->kind) {
      case Step::kReplaced:
        rc = ::renameat(stage_fd_, it->aside.c_str(), it->dir_fd, it->name.c_str());
        break;
      case Step::kCreated:
        rc = ::unlinkat(it->dir_fd, it->name.c_str(), 0);
        break;
      case Step::kMadeDir:
        // Forget the opened directory before removing it.
        if (auto d = dirs_.find(it->path); d != dirs_.end()) {
          ::close(d->second);
          dirs_.erase(d);
        }
        rc = ::unlinkat(it->dir_fd, it->name.c_str(), AT_REMOVEDIR);
        break;
    }
    if (rc != 0) failed.push_back(it->path + ": " + Errno(errno));
  }
  steps_.clear();
  return failed;
}

void Installation::RemoveStage() {
  if (stage_fd_ < 0) return;
  std::vector<std::string> names;
  // closedir closes the descriptor it was given, so it gets a duplicate; stage_fd_ is still needed
  // for the removals. The names are collected before the first removal, so the directory doesn't
  // change while it is being read.
  int fd = ::dup(stage_fd_);
  if (DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr) {
    while (dirent* de = ::readdir(d)) {
      if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, "..") != 0)
        names.emplace_back(de->d_name);
    }
    ::closedir(d);
  } else if (fd >= 0) {
    ::close(fd);
  }
  // Freeing a file's blocks mostly waits on the file system's journal (and
  // on discards): several removals at once overlap those waits.
  constexpr size_t kRemovers = 8;
  std::vector<std::thread> removers;
  for (size_t t = 0; t < kRemovers && t < names.size(); ++t) {
    removers.emplace_back([this, &names, t] {
      // Each thread strides by eight from its own start, so no name is taken twice: with 10 names,
      // thread 0 removes 0 and 8, thread 1 removes 1 and 9.
      for (size_t i = t; i < names.size(); i += kRemovers)
        ::unlinkat(stage_fd_, names[i].c_str(), 0);
    });
  }
  // The threads use names and stage_fd_, so they must end before either goes away.
  for (std::thread& r : removers) r.join();
  ::close(stage_fd_);
  stage_fd_ = -1;
  ::unlinkat(root_fd_, stage_name_.c_str(), AT_REMOVEDIR);
}

}  // namespace korvuprade

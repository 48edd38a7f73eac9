/*
 * Converts UTF-8 text to GBK, packs one file into a private zip archive, and remembers recently
 * marked files by directory identity and name. An archive is first created empty with a tight
 * mode, then filled through libzip, and passes through MakePrivate last because libzip puts a new
 * file in its place. The marks are one mutex-guarded list; a mark whose directory doesn't exist
 * yet is silently dropped, so the directory must come first.
 */
#include "jobs/dump_files.h"

#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <zip.h>

namespace korva::services {
namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

// The 65th mark pushes out the oldest, whose file then no longer counts as the agent's own.
constexpr size_t kOwnFilesKept = 64;

// With "a.zip" marked, "a.zip" and "a.zip.x1" match, but "a.zipx" doesn't. The length test comes
// first, which keeps the index below within the name.
bool SameOrTemporary(const std::string& marked, const std::string& name) {
  if (name.size() < marked.size() || name.compare(0, marked.size(), marked) != 0) return false;
  return name.size() == marked.size() || name[marked.size()] == '.';
}

}  // namespace

Result<std::string> Utf8ToGbk(const std::string& utf8) {
  iconv_t cd = ::iconv_open("GBK", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return FromError("iconv: " + ErrnoText(errno));
  std::string out;
  char buf[4096];
  char* in = const_cast<char*>(utf8.data());
  size_t in_left = utf8.size();
  Status failed;
  while (in_left > 0) {
    char* o = buf;
    size_t o_left = sizeof buf;
    // Each call moves `in` and lowers `in_left`, so the next round resumes where this one stopped.
    // errno is saved at once because the append may change it.
    size_t n = ::iconv(cd, &in, &in_left, &o, &o_left);
    int err = errno;
    out.append(buf, sizeof buf - o_left);
    if (n != static_cast<size_t>(-1)) continue;
    if (err == E2BIG) continue;  // the buffer is full: drain it and go on
    failed = FromError(err == EILSEQ ? "encoding: rune not supported by GBK"
                                     : "encoding: " + ErrnoText(err));
    break;
  }
  ::iconv_close(cd);
  if (!failed.ok()) return failed.error();
  return out;
}

Status ZipFiles(const std::string& filename, const std::string& file, const std::string& oldform,
                const std::string& newform) {
  // Made here with the owner's permissions only; the archive library keeps
  // the mode of the file it replaces, also for its temporary file.
  int fd = ::open(filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return FromError("open " + filename + ": " + ErrnoText(errno));
  // The mode given to open applies only to a file it creates; a file that was already there keeps
  // its old mode until this call.
  int chmodded = ::fchmod(fd, 0600);
  int err = errno;
  ::close(fd);
  auto fail = [&filename](std::string why) -> Status {
    ::unlink(filename.c_str());
    return FromError(std::move(why));
  };
  if (chmodded != 0) return fail("chmod " + filename + ": " + ErrnoText(err));

  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return fail("stat " + file + ": " + ErrnoText(errno));
  std::string name = file;
  if (!oldform.empty()) {
    // The search resumes behind the inserted text, so a `newform` containing `oldform` still ends:
    // "a" to "aa" turns "ba" into "baa" and stops. An empty `oldform` would match everywhere
    // without end, hence the guard.
    for (size_t at = name.find(oldform); at != std::string::npos;
         at = name.find(oldform, at + newform.size())) {
      name.replace(at, oldform.size(), newform);
    }
  }

  int zerr = 0;
  zip_t* za = ::zip_open(filename.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr);
  if (za == nullptr) {
    zip_error_t e;
    ::zip_error_init_with_code(&e, zerr);
    std::string why = "zip " + filename + ": " + ::zip_error_strerror(&e);
    ::zip_error_fini(&e);
    return fail(why);
  }
  // The message is copied first, since zip_discard frees the archive that holds it.
  auto discard = [&](const std::string& what) {
    std::string why = what + ": " + ::zip_strerror(za);
    ::zip_discard(za);
    return fail(why);
  };
  zip_source_t* src = ::zip_source_file(za, file.c_str(), 0, -1);
  if (src == nullptr) return discard("zip " + file);
  // On success the archive owns the source; only after a failed add must it be freed here.
  zip_int64_t idx = ::zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    ::zip_source_free(src);
    return discard("zip " + file);
  }
  auto index = static_cast<zip_uint64_t>(idx);
  // Unix mode bits go in the upper half of the attributes: a regular file of mode 0600 is 0x8180,
  // stored as 0x81800000.
  if (::zip_set_file_compression(za, index, ZIP_CM_DEFLATE, 0) != 0 ||
      ::zip_file_set_external_attributes(za, index, 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(st.st_mode & 0xffff) << 16) !=
          0 ||
      ::zip_file_set_mtime(za, index, st.st_mtime, 0) != 0) {
    return discard("zip " + file);
  }
  // The file is read and compressed here.
  if (::zip_close(za) != 0) return discard("zip " + filename);
  // The library renamed its temporary file to the name, in a folder that
  // others may write: the mode is set on what is opened there, not on
  // whatever the name leads to by then.
  if (Status s = MakePrivate(filename); !s.ok()) return fail(s.error().Errmsg);
  return OkStatus();
}

Status MakePrivate(const std::string& path) {
  // O_NONBLOCK keeps a named pipe at the path from blocking the open before the type check can
  // refuse it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return FromError("open " + path + ": " + ErrnoText(errno));
  struct stat st;
  Status s;
  if (::fstat(fd, &st) != 0) {
    s = FromError("stat " + path + ": " + ErrnoText(errno));
  } else if (!S_ISREG(st.st_mode)) {
    s = FromError(path + ": not a regular file");
  } else if (::fchmod(fd, 0600) != 0) {
    s = FromError("chmod " + path + ": " + ErrnoText(errno));
  }
  ::close(fd);
  return s;
}

void OwnFiles::Mark(const std::string& path) {
  size_t slash = path.rfind('/');
  // The slash stays in the directory part, so "/x" gives "/" and not an empty path.
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  struct stat st;
  if (name.empty() || ::stat(dir.c_str(), &st) != 0) return;  // nothing can be made there
  korva::MutexLock lock(&mu_);
  files_.push_back({st.st_dev, st.st_ino, std::move(name)});
  if (files_.size() > kOwnFilesKept) files_.pop_front();
}

bool OwnFiles::Contains(const std::string& dir, const std::string& name) const {
  std::vector<std::pair<dev_t, ino_t>> candidates;
  {
    // Names are compared under the lock, but the directory is looked up after its release, so a
    // slow file system doesn't hold up other threads.
    korva::MutexLock lock(&mu_);
    for (const Marked& f : files_) {
      if (SameOrTemporary(f.name, name)) candidates.emplace_back(f.dev, f.ino);
    }
  }
  if (candidates.empty()) return false;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return false;
  for (const auto& [dev, ino] : candidates) {
    if (dev == st.st_dev && ino == st.st_ino) return true;
  }
  return false;
}

OwnFiles& DefaultOwnFiles() {
  // Never destroyed, so threads still running at process exit can use it.
  static OwnFiles* owned = new OwnFiles;
  return *owned;
}

}  // namespace korva::services

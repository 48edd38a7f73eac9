/*
 * Maps a URL path to a regular file below the root and answers with it, or lets the request go on
 * to the next handler. Open cleans the path and asks OpenBeneath for a descriptor, which FileBody
 * then owns. The middleware puts a short-lived cache in front of this, for misses as well as small
 * files. `cache_mu_` guards only the map and isn't held while files are opened or read, so two
 * requests may load the same path at once and the later one's entry stays.
 */
#include "web/static_files.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "common/strings.h"
#include "web/router.h"

namespace korva::web {

namespace {

std::optional<std::string> RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// The character after the prefix must be a slash: with the root "/srv/ui", the path
// "/srv/ui-old/x" shares the first 7 characters but has '-' at index 7 and is refused.
bool Inside(const std::string& real, const std::string& real_root) {
  return real == real_root ||
         (real.size() > real_root.size() && real.compare(0, real_root.size(), real_root) == 0 &&
          real[real_root.size()] == '/');
}

// Opens `rel` below the directory `dir_fd` without letting the resolution
// leave it; -1 with errno set otherwise (ENOSYS: the kernel can't).
int OpenAt2Beneath(int dir_fd, const std::string& rel) {
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;  // never wait on a FIFO
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dir_fd, rel.c_str(), &how, sizeof how));
}

}  // namespace

StaticFiles::StaticFiles(std::string root, std::chrono::milliseconds cache_for, Now now)
    : root_(std::move(root)), cache_for_(cache_for), now_(std::move(now)) {
  // O_PATH gives a handle that serves only as the starting point for lookups. A failure leaves -1,
  // which OpenBeneath takes as the sign to open the root on each call.
  root_fd_ = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

StaticFiles::~StaticFiles() {
  if (root_fd_ >= 0) ::close(root_fd_);
}

int StaticFiles::OpenBeneath(const std::string& rel) const {
  int dir = root_fd_;
  int temp_dir = -1;
  if (dir < 0) {
    // The directory didn't exist at start; look it up each time.
    temp_dir = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (temp_dir < 0) return -1;
    dir = temp_dir;
  }
  int fd = OpenAt2Beneath(dir, rel);
  // Only a kernel without openat2 gets here; other errors, such as a path that leaves the root,
  // stay failures. The resolved path is opened, not the requested one, so that what is opened is
  // the name that was checked.
  if (fd < 0 && errno == ENOSYS) {
    std::optional<std::string> real_root = RealPath(root_);
    std::optional<std::string> real = RealPath(root_ + "/" + rel);
    if (real_root && real && Inside(*real, *real_root)) {
      fd = ::open(real->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    }
  }
  if (temp_dir >= 0) ::close(temp_dir);
  return fd;
}

std::optional<StaticFiles::File> StaticFiles::Open(std::string_view url_path) const {
  if (url_path.empty() || url_path.front() != '/') return std::nullopt;
  // c_str() would end the name at a NUL, and a different file from the one asked for would be
  // opened.
  if (url_path.find('\0') != std::string_view::npos) return std::nullopt;
  std::string rel;
  for (std::string_view seg : SplitPath(url_path)) {
    // Empty and "." segments vanish, so "/a//./b/" becomes "a/b".
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") return std::nullopt;
    if (!rel.empty()) rel += "/";
    rel += seg;
  }
  // "/" leaves nothing, so the root itself is opened as "."; being a directory, it is then
  // answered by "./index.html".
  if (rel.empty()) rel = ".";
  int fd = OpenBeneath(rel);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    rel += "/index.html";
    fd = OpenBeneath(rel);
    if (fd < 0) return std::nullopt;
    // Mode 0 is no regular file, so a failed fstat ends in the refusal below, which also closes
    // the descriptor.
    if (::fstat(fd, &st) != 0) st.st_mode = 0;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  return File{FileBody(fd, static_cast<std::uint64_t>(st.st_size)), std::move(rel)};
}

HandlerFunc StaticFiles::Middleware() const {
  // Files up to this size are kept in memory; larger ones are sent from
  // the file each time.
  constexpr std::uint64_t kCacheLimit = 256 * 1024;
  constexpr std::size_t kMaxEntries = 1024;
  return [this](Context& c) {
    const std::string& path = c.request().path;
    auto now = now_();
    Reply& r = c.reply();
    auto answer = [&](const std::string& type) {
      r.SetHeader("Content-Type", type);
      c.Status(200);
      r.written = true;
      c.Abort();
    };
    // A `cache_for_` of zero turns off both the lookup and the reading into memory; files of any
    // size are then sent from the descriptor.
    if (cache_for_.count() > 0) {
      korva::MutexLock lock(&cache_mu_);
      auto it = cache_.find(path);
      if (it != cache_.end() && it->second.until > now) {
        // A remembered miss returns without Abort, so the rest of the chain, such as an API route,
        // still runs.
        if (!it->second.found) return;
        r.body = it->second.bytes;
        r.file = FileBody();
        return answer(it->second.type);
      }
    }
    std::optional<File> file = Open(path);
    Cached entry;
    entry.until = now + cache_for_;
    if (file) {
      entry.found = true;
      entry.type = std::string(ContentTypeFor(file->name));
    }
    // Misses count as cacheable, and so does a file of exactly 262144 bytes; one byte more and it
    // is opened anew for each request.
    bool cacheable = cache_for_.count() > 0 && (!file || file->body.size() <= kCacheLimit);
    if (file && cacheable) {
      // Small file: read it once and answer from memory.
      std::string bytes(file->body.size(), '\0');
      // After release() the descriptor belongs to this code, which has to close it.
      int fd = file->body.release();
      size_t done = 0;
      while (done < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // The file may have shrunk since its size was taken; the resize below then cuts the buffer
        // to the bytes really read.
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(fd);
      bytes.resize(done);
      entry.bytes = std::move(bytes);
    }
    if (cacheable) {
      korva::MutexLock lock(&cache_mu_);
      // Clearing the whole map is a simple bound: at most 1024 entries of up to 256 KiB, so 256
      // MiB of file bytes, however many different paths are requested.
      if (cache_.size() >= kMaxEntries) cache_.clear();
      // Stored as a copy, because the bytes and type in `entry` are still needed for this reply.
      cache_[path] = entry;
    }
    if (!file) return;
    if (cacheable) {
      r.body = std::move(entry.bytes);
      r.file = FileBody();
    } else {
      r.file = std::move(file->body);
      r.body.clear();
    }
    answer(entry.type);
  };
}

std::string_view ContentTypeFor(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
  };
  std::size_t dot = name.rfind('.');
  std::size_t slash = name.rfind('/');
  // A dot before the last slash belongs to a directory: "v1.2/readme" has no extension and gets
  // the default type. "js/APP.JS" is lowered to ".js" before the lookup.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext = strings::ToLower(name.substr(dot));
    for (const auto& [e, t] : kTypes) {
      if (e == ext) return t;
    }
  }
  return "application/octet-stream";
}

}  // namespace korva::web

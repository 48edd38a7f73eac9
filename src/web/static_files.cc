#include "web/static_files.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/strings.h"
#include "web/router.h"

namespace korva::web {

namespace {

std::optional<std::string> RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

}  // namespace

StaticFiles::StaticFiles(std::string root) : root_(std::move(root)) {}

std::optional<std::string> StaticFiles::RealRoot() const { return RealPath(root_); }

std::optional<std::string> StaticFiles::Inside(const std::string& candidate,
                                               const std::string& real_root) const {
  std::optional<std::string> real = RealPath(candidate);
  if (!real) return std::nullopt;
  if (*real != real_root &&
      (real->size() <= real_root.size() ||
       real->compare(0, real_root.size(), real_root) != 0 ||
       (*real)[real_root.size()] != '/')) {
    return std::nullopt;
  }
  return real;
}

std::optional<std::string> StaticFiles::Resolve(std::string_view url_path) const {
  if (url_path.empty() || url_path.front() != '/') return std::nullopt;
  if (url_path.find('\0') != std::string_view::npos) return std::nullopt;
  std::string rel;
  for (std::string_view seg : SplitPath(url_path)) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") return std::nullopt;
    rel += "/";
    rel += seg;
  }
  std::optional<std::string> real_root = RealRoot();
  if (!real_root) return std::nullopt;
  std::optional<std::string> real = Inside(*real_root + rel, *real_root);
  if (!real) return std::nullopt;
  struct stat st;
  if (::stat(real->c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) {
    real = Inside(*real + "/index.html", *real_root);
    if (!real || ::stat(real->c_str(), &st) != 0) return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return real;
}

HandlerFunc StaticFiles::Middleware() const {
  return [this](Context& c) {
    std::optional<std::string> file = Resolve(c.request().path);
    if (!file) return;
    int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return;
    }
    Reply& r = c.reply();
    r.file = FileBody(fd, static_cast<std::uint64_t>(st.st_size));
    r.body.clear();
    r.SetHeader("Content-Type", std::string(ContentTypeFor(*file)));
    c.Status(200);
    r.written = true;
    c.Abort();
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
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext = strings::ToLower(name.substr(dot));
    for (const auto& [e, t] : kTypes) {
      if (e == ext) return t;
    }
  }
  return "application/octet-stream";
}

}  // namespace korva::web

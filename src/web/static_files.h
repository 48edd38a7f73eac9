// The browser UI's files, served from one directory.
//
// A request path is served only from inside that directory: ".." segments
// are refused (after percent-decoding, so encoded forms are caught too), and
// the file is opened so that its resolution, symbolic links included, can't
// leave the directory (openat2 with RESOLVE_BENEATH; on kernels without it,
// the real path is checked instead). A directory is served as its
// "index.html"; nothing is ever listed.
//
// What a path resolved to (a small file's bytes, or nothing) is kept for a
// second, so a page load's burst of requests and the API routes behind
// this middleware don't each pay for opening files.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "absl/base/thread_annotations.h"
#include "common/mutex.h"
#include "web/context.h"

namespace korva::web {

class StaticFiles {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  // `now` is the clock of the cache (tests move it by hand).
  explicit StaticFiles(std::string root,
                       std::chrono::milliseconds cache_for = std::chrono::seconds(1),
                       Now now = std::chrono::steady_clock::now);
  ~StaticFiles();
  StaticFiles(const StaticFiles&) = delete;
  StaticFiles& operator=(const StaticFiles&) = delete;

  // Sends the file the request path names and ends the chain; passes the
  // request on when there is none.
  HandlerFunc Middleware() const;

  struct File {
    FileBody body;
    std::string name;  // path below the root, for the content type
  };
  // Opens the regular file that answers a decoded URL path; nullopt when
  // nothing under the root does.
  std::optional<File> Open(std::string_view url_path) const;

 private:
  int OpenBeneath(const std::string& rel) const;

  // A path's answer: the file's bytes and type, or none.
  struct Cached {
    bool found = false;
    std::string type;
    std::string bytes;
    std::chrono::steady_clock::time_point until;
  };

  std::string root_;
  int root_fd_ = -1;  // the directory, opened once when it exists
  const std::chrono::milliseconds cache_for_;
  const Now now_;
  mutable korva::Mutex cache_mu_;
  mutable std::unordered_map<std::string, Cached> cache_ ABSL_GUARDED_BY(cache_mu_);
};

// Content type for a file name by its extension.
std::string_view ContentTypeFor(std::string_view name);

}  // namespace korva::web

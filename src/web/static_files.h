// The browser UI's files, served from one directory.
//
// A request path is served only from inside that directory: ".." segments
// are refused (after percent-decoding, so encoded forms are caught too), and
// the file is opened so that its resolution, symbolic links included, can't
// leave the directory (openat2 with RESOLVE_BENEATH; on kernels without it,
// the real path is checked instead). A directory is served as its
// "index.html"; nothing is ever listed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "web/context.h"

namespace korva::web {

class StaticFiles {
 public:
  explicit StaticFiles(std::string root);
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

  std::string root_;
  int root_fd_ = -1;  // the directory, opened once when it exists
};

// Content type for a file name by its extension.
std::string_view ContentTypeFor(std::string_view name);

}  // namespace korva::web

// The browser UI's files, served from one directory.
//
// A request path is served only from inside that directory: ".." segments
// are refused (after percent-decoding, so encoded forms are caught too), and
// the resolved file, symbolic links followed, must still lie inside the
// directory. A directory is served as its "index.html"; nothing is ever
// listed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "web/context.h"

namespace korva::web {

class StaticFiles {
 public:
  explicit StaticFiles(std::string root);

  // Sends the file the request path names and ends the chain; passes the
  // request on when there is none.
  HandlerFunc Middleware() const;

  // The real path of the file to send for a decoded URL path; nullopt when
  // nothing under the root answers it.
  std::optional<std::string> Resolve(std::string_view url_path) const;

 private:
  std::optional<std::string> RealRoot() const;
  std::optional<std::string> Inside(const std::string& candidate,
                                    const std::string& real_root) const;

  std::string root_;
};

// Content type for a file name by its extension.
std::string_view ContentTypeFor(std::string_view name);

}  // namespace korva::web

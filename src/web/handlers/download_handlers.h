// Getting a file or a folder back from a snapshot: the handler of
// GET /v1/snapshot/:id/download?path=P.
//
// A file comes as its bytes, with its length; a folder as a zip archive
// of unknown length, sent in chunks. Either is made by restic while it is
// sent (see browse/download.h): a failure part-way closes the connection
// before the body is complete, so the browser sees the download as broken.
//
//   web::handlers::DownloadSnapshotPath(c, web::handlers::DefaultDownloadDeps());
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "browse/download.h"
#include "browse/snapshot_listing.h"
#include "common/error.h"
#include "web/context.h"

namespace korva::web::handlers {

struct DownloadDeps {
  // The entry at an absolute, clean path of the snapshot: its kind ("file",
  // "dir", ...) and size; (1, 100404, ...) when it is not there.
  std::function<Result<services::SnapshotFile>(const std::string& snapshot_id,
                                               const std::string& path)>
      find;
  // Starts restic's output of the path (a folder as a zip archive).
  std::function<Result<std::unique_ptr<services::DumpStream>>(const std::string& snapshot_id,
                                                              const std::string& path, bool folder)>
      start;
};

// The process-wide snapshot listing and downloads.
DownloadDeps DefaultDownloadDeps();

// Path ":id" (a snapshot id) and query "path" (absolute, without NUL; its
// bytes as sent, UTF-8 or not): else 100400 "参数错误". A path not in the
// snapshot, or an entry that is neither a file nor a folder: 100404. The
// head goes once restic has given its first bytes or ended well; a restic
// that fails before is answered as an error (100404 for a path it can't
// find). HEAD answers GET's head and runs no restic.
void DownloadSnapshotPath(Context& c, const DownloadDeps& deps);

// The Content-Disposition of an attachment named `filename`: a plain
// ASCII stand-in in quotes (no quote, backslash, percent sign, control or
// non-ASCII character there: one "_" for each such character or byte that
// is no character) and the exact bytes of the name percent-encoded.
std::string AttachmentDisposition(std::string_view filename);

}  // namespace korva::web::handlers

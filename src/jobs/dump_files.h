// Files around a database dump: the zip archive that carries a dump into
// the backup, the GBK text of a batch script, and the record of which files
// in a watched folder are the agent's own dumps.
//
// Dumps and archives hold a whole database: both are made readable and
// writable by their owner only.
#pragma once

#include <deque>
#include <string>
#include <sys/types.h>

#include "absl/base/thread_annotations.h"
#include "common/error.h"
#include "common/mutex.h"

namespace korva::services {

// The bytes of `utf8` in the Simplified Chinese GBK character set. Text that
// GBK can't encode, or that isn't valid UTF-8, is an error.
Result<std::string> Utf8ToGbk(const std::string& utf8);

// Writes the zip archive `filename` (mode 0600, created or replaced)
// holding the one file `file`, compressed with Deflate, under the name
// `file` with every `oldform` replaced by `newform`, with the file's
// modification time and permissions. The file is read as it is compressed,
// never whole into memory. On failure nothing of the archive is left.
Status ZipFiles(const std::string& filename, const std::string& file, const std::string& oldform,
                const std::string& newform);

// Makes the regular file at `path` readable and writable by its owner only,
// through the open file: a symbolic link at `path` (planted in a folder
// others may write) is refused, never followed; so is anything but a
// regular file.
Status MakePrivate(const std::string& path);

// The files the agent writes into folders that realtime jobs may watch:
// the database runs mark them, the realtime watchers pass them over.
//
// Thread-safety: both operations may be called from any thread.
class OwnFiles {
 public:
  // Marks `path` as a file the agent writes into a folder that a realtime
  // job may watch: a dump or its archive. Call before the file exists.
  // Files whose name is the marked name followed by "." and more (the
  // archive's temporary file) count as marked too. Only the latest marks
  // are kept.
  void Mark(const std::string& path);
  // Whether the entry `name` of directory `dir` is a marked file (the
  // directory is compared as a file, not by how its path is spelled).
  bool Contains(const std::string& dir, const std::string& name) const;

 private:
  struct Marked {
    dev_t dev;
    ino_t ino;
    std::string name;
  };
  mutable korva::Mutex mu_;
  std::deque<Marked> files_ ABSL_GUARDED_BY(mu_);  // oldest first
};

// The agent's marks.
OwnFiles& DefaultOwnFiles();

}  // namespace korva::services

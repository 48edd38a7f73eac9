// Whole-file advisory locks that last as long as the process.
#pragma once

#include <string>

#include "common/error.h"

namespace korva::filelock {

// Opens `path` read-write (creating it with mode 0600 less umask, keeping
// what it holds) and takes an exclusive flock on it, waiting while another
// process holds it. The lock file usually lies in a directory anyone may
// write to, so a symbolic link or anything but a regular file at `path` is
// refused rather than followed or opened. The descriptor is never closed:
// the lock is released when the process ends.
Status Lock(const std::string& path);

}  // namespace korva::filelock

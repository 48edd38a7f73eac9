// Whole-file advisory locks that last as long as the process.
#pragma once

#include <string>

#include "common/error.h"

namespace korva::filelock {

// Opens (creating, mode 0666 less umask, truncating) and takes an exclusive
// flock on `path`, waiting while another process holds it. The descriptor
// is never closed: the lock is released when the process ends.
Status Lock(const std::string& path);

}  // namespace korva::filelock

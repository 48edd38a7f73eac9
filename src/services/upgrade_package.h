// The check an upgrade package passes before the agent hands it over: the
// whole file is read once, gzip and tar to their ends, and every entry is
// looked at.
//
// A package is accepted when
//   - it is one or more complete gzip members (trailer CRC and length
//     checked) and nothing else;
//   - the tar inside ends with its end-of-archive blocks (libarchive alone
//     takes a tar cut at a member boundary for a whole one);
//   - every entry is a directory or a regular file, not a link of either
//     kind, device or FIFO, and its name is relative with no ".." element;
//   - every entry's data is all there, and at least one file is.
//
// Pure functions: they read only what they are given; any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace korva::services {

// Checks the package file at `path`; the error (code 100400) says what is
// wrong in English, for the log.
Status CheckUpgradePackage(const std::string& path);

// The same check over a package held in memory.
Status CheckUpgradePackageBytes(std::string_view package);

}  // namespace korva::services

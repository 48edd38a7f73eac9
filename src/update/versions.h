// Version numbers of client releases, as the API server publishes them:
// an optional leading "v", numeric segments separated by dots, then an
// optional pre-release ("-beta.2") and build metadata ("+linux", ignored).
//
//   CompareVersions("v1.10.0", "v1.5.0")      ->  1
//   CompareVersions("v1.6.0-beta", "v1.6.0")  -> -1
//   CompareVersions("1.5", "v1.5.0")          ->  0   (missing segments are 0)
//   CompareVersions("latest", "v1.5.0")       ->  nullopt
//
// Pure functions: no state, any thread.
#pragma once

#include <optional>
#include <string_view>

namespace korva::services {

// True when `text` reads as a version number.
bool IsVersion(std::string_view text);

// -1, 0 or 1 as `a` is lower than, equal to or greater than `b`; nothing
// when either is not a version. Numeric segments compare as numbers of any
// length; a pre-release is lower than its release, and two pre-releases
// compare identifier by identifier (numbers as numbers and below words).
std::optional<int> CompareVersions(std::string_view a, std::string_view b);

}  // namespace korva::services

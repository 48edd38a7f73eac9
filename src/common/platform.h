// What this host says about itself.
#pragma once

#include <string>

#include "common/records.h"

namespace korva {

// Platform name, family and version from the distribution's os-release
// file (`os_release_path`), and the host name. When the platform can't be
// read every field, the host name included, is "unknown".
PlatformInfo GetPlatformInfo(const std::string& os_release_path = "/etc/os-release");

// The family a distribution id belongs to ("ubuntu" -> "debian", ...).
std::string PlatformFamily(const std::string& id, const std::string& id_like);

}  // namespace korva

// The check an upgrade package passes before the agent hands it over: the
// package check the upgrader unpacks with (package/package_check.h), so the
// agent never hands over a package the upgrader would refuse, nor refuses
// one it would take. The whole file is read once.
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

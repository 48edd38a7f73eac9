/*
 * Runs the package reader over a file or a buffer for its verdict alone, turning the optional
 * failure it returns into a Status.
 */
#include "update/upgrade_package.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "package/package_check.h"

namespace korva::services {
namespace {

Status AsStatus(const std::optional<package::PackageFailure>& failure) {
  // No failure means the package passed.
  if (!failure) return OkStatus();
  return Error(code::kBadRequest, package::Describe(*failure));
}

}  // namespace

Status CheckUpgradePackage(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Same code as a bad package; only the text differs.
  if (fd < 0)
    return Error(code::kBadRequest, "cannot open [" + path + "]: " + std::strerror(errno));
  package::DiscardSink sink;
  // Held in `s` so the descriptor is closed on either outcome.
  Status s = AsStatus(package::ReadPackage(fd, sink));
  ::close(fd);
  return s;
}

Status CheckUpgradePackageBytes(std::string_view bytes) {
  package::DiscardSink sink;
  return AsStatus(package::ReadPackage(bytes.data(), bytes.size(), sink));
}

}  // namespace korva::services

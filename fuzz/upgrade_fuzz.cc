// Any bytes must be checked as an upgrade package without a crash, and any
// two texts must compare as versions consistently (antisymmetric, a
// version equal to itself).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "update/upgrade_package.h"
#include "update/versions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)korva::services::CheckUpgradePackageBytes(bytes);

  std::string_view text = bytes.substr(0, 256);
  size_t cut = text.find('\n');
  std::string_view a = text.substr(0, cut);
  std::string_view b = cut == std::string_view::npos ? "v1.5.0" : text.substr(cut + 1);
  auto ab = korva::services::CompareVersions(a, b);
  auto ba = korva::services::CompareVersions(b, a);
  if (ab.has_value() != ba.has_value() || (ab && *ab != -*ba)) __builtin_trap();
  if (korva::services::IsVersion(a) && korva::services::CompareVersions(a, a) != 0) {
    __builtin_trap();
  }
  return 0;
}

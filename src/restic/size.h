// Size texts: restic's binary units and the short decimal form shown while
// a download runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace korva::restic {

// "1.5 KiB" -> 1536. Spaces around the text are ignored; the number and the
// unit (B, KiB, MiB, GiB, TiB) are separated by one space; the product is
// truncated toward zero. Anything else is the error "bad format data size".
Result<std::int64_t> byteSize(std::string_view text);

// The natural logarithm of n divided by that of b.
double logn(double n, double b);

// A short size text: "7 B", "1.5 kB", "1000 kB", "1.2 MB" for base 1000 and
// the units {"B", "kB", "MB", ...}. Sizes past the last unit are written in
// the last unit.
std::string humanateBytes(std::uint64_t size, const std::vector<std::string>& units, double base);

}  // namespace korva::restic

/*
 * Turns size texts into byte counts and byte counts into short texts. byteSize cuts the text into
 * a number and a binary unit, parses the number strictly and scales it, and each step that fails
 * ends in the same BadSize error. humanateBytes goes the other way: it takes the power of the base
 * from logn, clamps it to the units it was given and rounds before it picks the format.
 */
#include "restic/size.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include <glog/logging.h>

namespace korva::restic {
namespace {

Error BadSize() { return FromError("bad format data size"); }

}  // namespace

Result<std::int64_t> byteSize(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  const size_t space = text.find(' ');
  // Without a space `space` is npos and the whole text is the number; the unit stays empty, so
  // "1536" parses and is then refused for lack of a unit.
  std::string_view number = text.substr(0, space);
  // Split at single spaces: the unit is what stands between the first and
  // the second space.
  std::string_view unit;
  if (space != std::string_view::npos) {
    unit = text.substr(space + 1);
    // Two spaces in a row leave the unit empty: "12  KiB" is an error.
    unit = unit.substr(0, unit.find(' '));
  }

  // A number as restic writes it: optional sign, digits, point, exponent.
  std::string_view digits = number;
  // std::from_chars takes a leading minus but no plus, so the plus is removed by hand. The check
  // on the next character keeps "+-5" from passing as -5.
  const bool plus = !digits.empty() && digits.front() == '+';
  if (plus) digits.remove_prefix(1);
  double value = 0;
  bool parsed = !digits.empty() && !(plus && digits.front() == '-');
  if (parsed) {
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // `end` must reach the last character, or "1.5x" would read as 1.5. Texts such as "inf" and
    // "nan" do parse here and are stopped by the isfinite test below.
    parsed = ec == std::errc() && end == digits.data() + digits.size();
  }
  if (!parsed) {
    LOG(ERROR) << "fail to parse data size string: " << text;
    return BadSize();
  }
  double scale;
  if (unit == "B") {
    scale = 1;
  } else if (unit == "KiB") {
    scale = 1024.0;
  } else if (unit == "MiB") {
    scale = 1024.0 * 1024;
  } else if (unit == "GiB") {
    scale = 1024.0 * 1024 * 1024;
  } else if (unit == "TiB") {
    scale = 1024.0 * 1024 * 1024 * 1024;
  } else {
    return BadSize();
  }
  // Casting a double outside the int64 range is undefined, so the range is checked before the
  // cast. -2^63 itself is representable and is let through.
  const double bytes = std::trunc(value * scale);
  // 2^63 is the first value past the range.
  if (!std::isfinite(bytes) || bytes >= 9223372036854775808.0 || bytes < -9223372036854775808.0) {
    return BadSize();
  }
  return static_cast<std::int64_t>(bytes);
}

double logn(double n, double b) { return std::log(n) / std::log(b); }

std::string humanateBytes(std::uint64_t size, const std::vector<std::string>& units, double base) {
  char buf[64];
  // Guards the arithmetic below: an empty `units` would wrap units.size() - 1, and a base of 1 or
  // less, or NaN, gives no usable logarithm.
  if (size < 10 || units.empty() || !(base > 1)) {
    std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(size));
    return buf;
  }
  double e = std::floor(logn(static_cast<double>(size), base));
  // Keeps the index inside `units`, so a size past the last unit just gets a larger number.
  e = std::min(e, static_cast<double>(units.size() - 1));
  // Rounds to one decimal before the format is chosen. With base 1000, 1234567 gives e = 2 and
  // 1.2, written "1.2 MB"; 9960 rounds to 10.0 and so is written "10 kB", without a decimal.
  const double value = std::floor(static_cast<double>(size) / std::pow(base, e) * 10 + 0.5) / 10;
  std::snprintf(buf, sizeof buf, value < 10 ? "%.1f %s" : "%.0f %s", value,
                units[static_cast<size_t>(e)].c_str());
  return buf;
}

}  // namespace korva::restic

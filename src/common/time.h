// A point in time together with the zone offset it was written in.
//
// Records exchanged with the API server carry RFC 3339 times; the zero value
// is the first instant of year 1 in UTC and is written as
// "0001-01-01T00:00:00Z".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "absl/time/time.h"

namespace korva {

struct Time {
  absl::Time instant = ZeroInstant();
  int offset_seconds = 0;  // east of UTC

  static absl::Time ZeroInstant();
  static Time Now();  // local time zone offset

  bool IsZero() const { return instant == ZeroInstant(); }

  // RFC 3339 with fractional seconds only when they are not zero and "Z"
  // for a zero offset.
  std::string ToRfc3339() const;
  static std::optional<Time> ParseRfc3339(std::string_view text);

  // "2024-03-05 17:04:09 +0800": the configuration file's form.
  std::string ToConfigForm() const;
  static std::optional<Time> ParseConfigForm(std::string_view text);

  friend bool operator==(const Time& a, const Time& b) {
    return a.instant == b.instant && a.offset_seconds == b.offset_seconds;
  }
};

}  // namespace korva

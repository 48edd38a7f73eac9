#include "common/time.h"

#include "absl/strings/ascii.h"
#include "absl/time/civil_time.h"
#include "absl/time/clock.h"
#include "common/strings.h"

namespace korva {
namespace {

constexpr char kRfc3339Utc[] = "%E4Y-%m-%dT%H:%M:%E*SZ";
// RFC3339_full with the year always four digits wide ("0001").
constexpr char kRfc3339[] = "%E4Y-%m-%dT%H:%M:%E*S%Ez";
constexpr char kRfc3339Civil[] = "%E4Y-%m-%dT%H:%M:%S";
constexpr char kConfigForm[] = "%E4Y-%m-%d %H:%M:%S %z";

// The offset east of UTC that `text` ("Z", "+08:00" with `format` "%Ez";
// "+0800" with "%z") names. Abseil also takes shorter forms ("+08"); only
// "Z" and the full width count.
std::optional<int> ParseOffset(std::string_view text, const char* format, std::size_t width) {
  const bool zulu = format == std::string_view("%Ez") && (text == "Z" || text == "z");
  if (!zulu && text.size() != width) return std::nullopt;
  absl::Time t;
  if (!absl::ParseTime(format, strings::ToAbsl(text), &t, nullptr)) return std::nullopt;
  // "+08:00" is the instant 8 hours before the epoch.
  return static_cast<int>(-absl::ToInt64Seconds(t - absl::UnixEpoch()));
}

}  // namespace

absl::Time Time::ZeroInstant() {
  static const absl::Time zero =
      absl::FromCivil(absl::CivilSecond(1, 1, 1, 0, 0, 0), absl::UTCTimeZone());
  return zero;
}

Time Time::Now() {
  absl::Time now = absl::Now();
  absl::TimeZone local = absl::LocalTimeZone();
  return Time{now, local.At(now).offset};
}

std::string Time::ToRfc3339() const {
  if (offset_seconds == 0) return absl::FormatTime(kRfc3339Utc, instant, absl::UTCTimeZone());
  return absl::FormatTime(kRfc3339, instant, absl::FixedTimeZone(offset_seconds));
}

std::optional<Time> Time::ParseRfc3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM); the offset is the first
  // 'Z' or sign after the seconds.
  if (s.size() < 20 || !absl::ascii_isdigit(static_cast<unsigned char>(s[0]))) {
    return std::nullopt;
  }
  const std::size_t at = s.find_first_of("Zz+-", 19);
  if (at == std::string_view::npos) return std::nullopt;
  std::optional<int> offset = ParseOffset(s.substr(at), "%Ez", 6);
  if (!offset) return std::nullopt;
  absl::Time t;
  if (!absl::ParseTime(absl::RFC3339_full, strings::ToAbsl(s), &t, nullptr)) {
    return std::nullopt;
  }
  // Abseil reads more than RFC 3339 allows (short fields, a 60th second,
  // blanks around): the date and time must be exactly what they write.
  const std::string civil = absl::FormatTime(kRfc3339Civil, t, absl::FixedTimeZone(*offset));
  if (!strings::EqualFold(s.substr(0, 19), civil)) return std::nullopt;
  return Time{t, *offset};
}

std::string Time::ToConfigForm() const {
  return absl::FormatTime(kConfigForm, instant, absl::FixedTimeZone(offset_seconds));
}

std::optional<Time> Time::ParseConfigForm(std::string_view s) {
  // YYYY-MM-DD HH:MM:SS +HHMM
  if (s.size() != 25) return std::nullopt;
  std::optional<int> offset = ParseOffset(s.substr(20), "%z", 5);
  absl::Time t;
  if (!offset || !absl::ParseTime(kConfigForm, strings::ToAbsl(s), &t, nullptr)) {
    return std::nullopt;
  }
  Time out{t, *offset};
  // Only the exact form: Abseil would also take short fields or a 60th second.
  if (out.ToConfigForm() != s) return std::nullopt;
  return out;
}

}  // namespace korva

#include "common/time.h"

#include <cctype>
#include <cstdio>

#include "absl/time/civil_time.h"
#include "absl/time/clock.h"

namespace korva {
namespace {

bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

bool ValidCivil(int y, int mo, int d, int h, int mi, int s) {
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 59) return false;
  absl::CivilDay day(y, mo, d);
  return day.year() == y && day.month() == mo && day.day() == d;
}

std::optional<Time> Build(int y, int mo, int d, int h, int mi, int s,
                          absl::Duration frac, int offset) {
  if (!ValidCivil(y, mo, d, h, mi, s)) return std::nullopt;
  if (offset <= -24 * 3600 || offset >= 24 * 3600) return std::nullopt;
  absl::Time t = absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, s),
                                 absl::UTCTimeZone()) -
                 absl::Seconds(offset) + frac;
  return Time{t, offset};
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

namespace {

// "YYYY-MM-DD<sep>hh:mm:ss" of the instant seen at `offset`, and the
// fraction of the second in nanoseconds.
std::string CivilText(absl::Time t, int offset, char sep, int64_t* nanos) {
  absl::TimeZone zone = absl::FixedTimeZone(offset);
  absl::CivilSecond c = absl::ToCivilSecond(t, zone);
  absl::Duration frac = t - absl::FromCivil(c, zone);
  *nanos = absl::ToInt64Nanoseconds(frac);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d",
                static_cast<int>(c.year()), c.month(), c.day(), sep, c.hour(),
                c.minute(), c.second());
  return buf;
}

std::string OffsetText(int offset, bool colon) {
  char sign = offset < 0 ? '-' : '+';
  int abs = offset < 0 ? -offset : offset;
  char buf[16];
  std::snprintf(buf, sizeof buf, colon ? "%c%02d:%02d" : "%c%02d%02d", sign,
                abs / 3600, abs / 60 % 60);
  return buf;
}

}  // namespace

std::string Time::ToRfc3339() const {
  int64_t nanos = 0;
  std::string out = CivilText(instant, offset_seconds, 'T', &nanos);
  if (nanos != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  out += offset_seconds == 0 ? "Z" : OffsetText(offset_seconds, true);
  return out;
}

std::optional<Time> Time::ParseRfc3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  int y, mo, d, h, mi, sec;
  if (!Digits(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' ||
      !Digits(s, 5, 2, &mo) || s[7] != '-' || !Digits(s, 8, 2, &d) ||
      (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, &h) ||
      s[13] != ':' || !Digits(s, 14, 2, &mi) || s[16] != ':' ||
      !Digits(s, 17, 2, &sec)) {
    return std::nullopt;
  }
  size_t pos = 19;
  absl::Duration frac = absl::ZeroDuration();
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t nanos = 0;
    int scale = 0;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      if (scale < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++scale;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    while (scale++ < 9) nanos *= 10;
    frac = absl::Nanoseconds(nanos);
  }
  if (pos >= s.size()) return std::nullopt;
  int offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() ||
        s[pos + 3] != ':' || !Digits(s, pos + 4, 2, &om) || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  return Build(y, mo, d, h, mi, sec, frac, offset);
}

std::string Time::ToConfigForm() const {
  int64_t nanos = 0;
  return CivilText(instant, offset_seconds, ' ', &nanos) + " " +
         OffsetText(offset_seconds, false);
}

std::optional<Time> Time::ParseConfigForm(std::string_view s) {
  // YYYY-MM-DD HH:MM:SS +HHMM
  int y, mo, d, h, mi, sec, oh, om;
  if (s.size() != 25 || !Digits(s, 0, 4, &y) || s[4] != '-' ||
      !Digits(s, 5, 2, &mo) || s[7] != '-' || !Digits(s, 8, 2, &d) ||
      s[10] != ' ' || !Digits(s, 11, 2, &h) || s[13] != ':' ||
      !Digits(s, 14, 2, &mi) || s[16] != ':' || !Digits(s, 17, 2, &sec) ||
      s[19] != ' ' || (s[20] != '+' && s[20] != '-') ||
      !Digits(s, 21, 2, &oh) || !Digits(s, 23, 2, &om) || om > 59) {
    return std::nullopt;
  }
  int offset = (oh * 3600 + om * 60) * (s[20] == '-' ? -1 : 1);
  return Build(y, mo, d, h, mi, sec, absl::ZeroDuration(), offset);
}

}  // namespace korva

/*
 * Turns a cron text into sets of allowed values and searches them for the next matching time.
 * Parse strips a time zone prefix, then either stores a fixed period or, after replacing a
 * shorthand by its fields, has ParseField and AddRange reduce each field to a 64-bit set. Next
 * reads these sets: it walks wall clock time forward in the schedule's zone, jumps over months,
 * days, hours and minutes that don't match, and converts a hit to an instant. Helpers report bare
 * errors, which Parse wraps with the text as given.
 */
#include "common/cron_schedule.h"

#include <array>
#include <vector>

#include "absl/strings/ascii.h"
#include "common/strings.h"

namespace korva::cron {
namespace {

// The limits and optional names of one field. A max of 7 also marks the weekday field for
// AddRange, so no other field may have that maximum.
struct Bounds {
  int min, max;
  const std::array<std::string_view, 12>* names;  // value = index + name_base
  int name_base;
};

constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};
// The array is as long as kMonths so that both fit Bounds; the unused elements are empty and Value
// skips them, or else an empty text would match one.
constexpr std::array<std::string_view, 12> kDays = {"sun", "mon", "tue", "wed",
                                                    "thu", "fri", "sat"};

constexpr Bounds kSecond{0, 59, nullptr, 0};
constexpr Bounds kMinute{0, 59, nullptr, 0};
constexpr Bounds kHour{0, 23, nullptr, 0};
constexpr Bounds kDom{1, 31, nullptr, 0};
constexpr Bounds kMonth{1, 12, &kMonths, 1};
constexpr Bounds kDow{0, 7, &kDays, 0};  // 7 is Sunday too

// `any` records a star without a step, which the bits alone can't tell from a full list such as
// 0-6. DayMatches needs the difference.
struct Field {
  std::uint64_t bits = 0;
  bool any = false;
};

// Keeps empty parts, so callers can refuse them: "1,,2" gives three parts and an empty text gives
// one. The views point into `s`.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && absl::ascii_isspace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !absl::ascii_isspace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Tries names first, then plain digits. The limits in `b` aren't checked here; for field values
// AddRange does that.
Result<int> Value(std::string_view text, const Bounds& b) {
  if (b.names != nullptr) {
    for (size_t i = 0; i < b.names->size(); ++i) {
      if (!(*b.names)[i].empty() && strings::EqualFold(text, (*b.names)[i])) {
        return static_cast<int>(i) + b.name_base;
      }
    }
  }
  // At most four digits keeps v at 9999 or below, so the sum can't overflow.
  if (text.empty() || text.size() > 4) {
    return FromError("bad value \"" + std::string(text) + "\"");
  }
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return FromError("bad value \"" + std::string(text) + "\"");
    v = v * 10 + (c - '0');
  }
  return v;
}

// One comma separated part: "*", "a", "a-b", each with an optional "/n".
Status AddRange(std::string_view part, const Bounds& b, Field& f) {
  std::vector<std::string_view> step_parts = Split(part, '/');
  if (step_parts.size() > 2) return FromError("too many slashes in \"" + std::string(part) + "\"");
  std::string_view range = step_parts[0];
  int start, end;
  bool star = false;
  if (range == "*" || range == "?") {
    star = true;
    start = b.min;
    // The weekday field stops at 6 here because 7 is only a second spelling of 0. For "a/n" this
    // matters: "1/2" means 1, 3, 5, and running on to 7 would add Sunday.
    end = b.max == 7 ? 6 : b.max;
  } else {
    std::vector<std::string_view> ends = Split(range, '-');
    if (ends.size() > 2) return FromError("too many hyphens in \"" + std::string(part) + "\"");
    Result<int> lo = Value(ends[0], b);
    if (!lo.ok()) return lo.error();
    start = end = *lo;
    if (ends.size() == 2) {
      Result<int> hi = Value(ends[1], b);
      if (!hi.ok()) return hi.error();
      end = *hi;
    }
  }
  int step = 1;
  if (step_parts.size() == 2) {
    // Bounds without names make a step numeric even in the month and weekday fields. Its zero
    // limits have no effect, since Value ignores them.
    Result<int> s = Value(step_parts[1], Bounds{0, 0, nullptr, 0});
    if (!s.ok()) return s.error();
    step = *s;
    if (step == 0) return FromError("step of zero in \"" + std::string(part) + "\"");
    // "a/n" runs from a to the end of the field.
    if (!star && range.find('-') == std::string_view::npos) end = b.max == 7 ? 6 : b.max;
  }
  // Comes before the loop, so the shift there never exceeds 59.
  if (start < b.min || end > b.max) {
    return FromError("\"" + std::string(part) + "\" is outside " + std::to_string(b.min) + "-" +
                     std::to_string(b.max));
  }
  // Sunday by name is 0, so "sat-sun" is refused here (6 > 0), while "6-7" passes.
  if (start > end) return FromError("\"" + std::string(part) + "\" runs backwards");
  // The remainder folds 7 onto Sunday's bit: "5-7" sets bits 5, 6 and 0. In the minute field
  // "10-30/10" sets 10, 20 and 30.
  for (int v = start; v <= end; v += step) f.bits |= std::uint64_t{1} << (b.max == 7 ? v % 7 : v);
  if (star && step == 1) f.any = true;
  return OkStatus();
}

Result<Field> ParseField(std::string_view text, const Bounds& b) {
  Field f;
  // The parts add to the same set, so overlaps and duplicates change nothing.
  for (std::string_view part : Split(text, ',')) {
    if (part.empty()) return FromError("empty element in \"" + std::string(text) + "\"");
    if (Status s = AddRange(part, b, f); !s.ok()) return s.error();
  }
  return f;
}

// An empty result means the name is unknown. The returned view refers to a literal, so Parse may
// go on using it after the call.
std::string_view Descriptor(std::string_view name) {
  struct D {
    std::string_view name, fields;
  };
  static constexpr D kDescriptors[] = {
      {"@yearly", "0 0 0 1 1 *"}, {"@annually", "0 0 0 1 1 *"}, {"@monthly", "0 0 0 1 * *"},
      {"@weekly", "0 0 0 * * 0"}, {"@daily", "0 0 0 * * *"},    {"@midnight", "0 0 0 * * *"},
      {"@hourly", "0 0 * * * *"},
  };
  for (const D& d : kDescriptors) {
    if (strings::EqualFold(name, d.name)) return d.fields;
  }
  return {};
}

// A name of the time zone database ("Europe/Berlin", "Etc/GMT+5"). The
// zone loader would also take a file path, and the text comes from the API
// server: no path may make the agent read (or wait on) any other file.
bool IsZoneName(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  for (char c : name) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c)) && c != '/' && c != '_' && c != '-' &&
        c != '+') {
      return false;
    }
  }
  for (std::string_view part : Split(name, '/')) {
    if (part.empty() || part == "..") return false;
  }
  return true;
}

Error Bad(std::string_view expr, const std::string& why) {
  return FromError("bad cron schedule \"" + std::string(expr) + "\": " + why);
}

}  // namespace

Result<Schedule> Parse(std::string_view expr, absl::TimeZone local) {
  const std::string_view original = expr;
  expr = strings::Trim(expr);
  if (expr.empty()) return Bad(original, "empty");

  Schedule out;
  out.zone_ = local;
  for (std::string_view prefix : {std::string_view("TZ="), std::string_view("CRON_TZ=")}) {
    // The prefix must match in case, unlike names and shorthands. After one prefix the loop ends,
    // and a second one would be read as a field and refused.
    if (expr.substr(0, prefix.size()) != prefix) continue;
    size_t end = 0;
    while (end < expr.size() && !absl::ascii_isspace(expr[end])) ++end;
    std::string name(expr.substr(prefix.size(), end - prefix.size()));
    // The order matters: a name that fails the check never reaches the loader.
    if (!IsZoneName(name) || !absl::LoadTimeZone(name, &out.zone_)) {
      return Bad(original, "unknown time zone \"" + name + "\"");
    }
    expr = strings::Trim(expr.substr(end));
    if (expr.empty()) return Bad(original, "no schedule after the time zone");
    break;
  }

  if (expr.front() == '@') {
    std::vector<std::string_view> words = Words(expr);
    if (strings::EqualFold(words[0], "@every")) {
      if (words.size() != 2) return Bad(original, "@every takes one duration");
      absl::Duration d;
      if (!absl::ParseDuration(strings::ToAbsl(words[1]), &d)) {
        return Bad(original, "bad duration \"" + std::string(words[1]) + "\"");
      }
      if (d <= absl::ZeroDuration() || d == absl::InfiniteDuration()) {
        return Bad(original, "the period must be positive and finite");
      }
      // Whole seconds, at least one: a schedule never fires more often.
      d = std::max(absl::Trunc(d, absl::Seconds(1)), absl::Seconds(1));
      // 1.9s has been cut to 1s and 300ms raised to 1s by now. A positive every_ is what is_every
      // tests, and the sets stay empty because Next doesn't read them for such a schedule.
      out.every_ = d;
      return out;
    }
    // A shorthand stands alone: "@daily 5" gets no fields and is refused.
    std::string_view fields = words.size() == 1 ? Descriptor(words[0]) : std::string_view();
    if (fields.empty()) return Bad(original, "unknown descriptor \"" + std::string(expr) + "\"");
    expr = fields;
  }

  std::vector<std::string_view> fields = Words(expr);
  // "0 2 * * *" becomes "0 0 2 * * *", so the code below handles a single layout.
  if (fields.size() == 5) fields.insert(fields.begin(), "0");
  if (fields.size() != 6) {
    return Bad(original, "expected 5 or 6 fields, found " + std::to_string(Words(expr).size()));
  }
  // kOrder, kNames and the assignments from `parsed` share one index order and must change
  // together.
  static constexpr const Bounds* kOrder[] = {&kSecond, &kMinute, &kHour, &kDom, &kMonth, &kDow};
  static constexpr const char* kNames[] = {"second",       "minute", "hour",
                                           "day of month", "month",  "day of week"};
  Field parsed[6];
  for (int i = 0; i < 6; ++i) {
    Result<Field> f = ParseField(fields[i], *kOrder[i]);
    if (!f.ok()) return Bad(original, std::string(kNames[i]) + ": " + f.error().Errmsg);
    parsed[i] = *f;
  }
  out.second_ = parsed[0].bits;
  out.minute_ = parsed[1].bits;
  out.hour_ = parsed[2].bits;
  out.dom_ = parsed[3].bits;
  out.dom_any_ = parsed[3].any;
  out.month_ = parsed[4].bits;
  out.dow_ = parsed[5].bits;
  out.dow_any_ = parsed[5].any;
  return out;
}

bool Schedule::DayMatches(absl::CivilDay day) const {
  // absl counts Monday as 0; cron counts Sunday as 0.
  const int weekday = (static_cast<int>(absl::GetWeekday(day)) + 1) % 7;
  const bool dom = (dom_ >> day.day()) & 1;
  const bool dow = (dow_ >> weekday) & 1;
  // A plain star has every bit set, so the other field decides. With both restricted one match is
  // enough: for "0 0 13 * 5", Friday the 6th has dom false and dow true, and is due.
  if (dom_any_ || dow_any_) return dom && dow;
  return dom || dow;
}

absl::Time Schedule::Next(absl::Time t) const {
  // The period counts from `t` itself and isn't aligned to the clock: 10:07:30 plus 1h is
  // 11:07:30.
  if (is_every()) return t + every_;
  if (t == absl::InfiniteFuture() || t == absl::InfinitePast()) return absl::InfiniteFuture();

  // Search wall clock times, then map the match to an instant. Wall clock
  // time has no gaps or repeats, so the search itself ignores daylight
  // saving; the mapping and the check against `t` handle it.
  absl::CivilSecond cs = absl::ToCivilSecond(t, zone_) + 1;
  // Without a limit, a date that never comes, such as 30 February, would keep the loop running
  // forever.
  const absl::civil_year_t last_year = cs.year() + 5;
  auto bit = [](std::uint64_t set, int v) { return ((set >> v) & 1) != 0; };
  while (cs.year() <= last_year) {
    // Larger units are tested first, and a jump sets the smaller ones to their start, so no match
    // is stepped over. The tests start again from the month after each jump, because it may carry:
    // an hour step from 23:10 lands on the next day.
    if (!bit(month_, cs.month())) {
      cs = absl::CivilSecond(absl::CivilMonth(cs) + 1);
    } else if (!DayMatches(absl::CivilDay(cs))) {
      cs = absl::CivilSecond(absl::CivilDay(cs) + 1);
    } else if (!bit(hour_, cs.hour())) {
      cs = absl::CivilSecond(absl::CivilHour(cs) + 1);
    } else if (!bit(minute_, cs.minute())) {
      cs = absl::CivilSecond(absl::CivilMinute(cs) + 1);
    } else if (!bit(second_, cs.second())) {
      cs += 1;
    } else {
      // A skipped time maps to the jump itself; a repeated one to its
      // first occurrence, which lies at or before `t` when `t` is in the
      // second pass: those are passed over, so nothing fires twice.
      absl::Time at = absl::FromCivil(cs, zone_);
      // Say clocks go back from 03:00 to 02:00 and `t` is 02:15 in the second pass. A hit at 02:30
      // maps to the first pass, before `t`, so the search moves on.
      if (at > t) return at;
      cs += 1;
    }
  }
  return absl::InfiniteFuture();
}

}  // namespace korva::cron

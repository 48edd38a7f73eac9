// Cron schedules and their next activation.
//
// Accepted texts:
//   "30 0 2 * * MON-FRI"  six fields: second, minute, hour, day of month,
//                         month, day of week
//   "0 2 * * *"           five fields: the second is 0
//   "@hourly" "@daily" "@midnight" "@weekly" "@monthly" "@yearly"
//   "@annually"           the usual shorthands
//   "@every 1h30m"        a fixed period (a duration text: 90s, 30m, 1h30m)
// Any of them may be preceded by "TZ=<zone> " or "CRON_TZ=<zone> "; without
// it the fields are read in the zone the caller gives (the host's local one
// in the agent).
//
// A field is "*" (or "?"), or a comma separated list of values and ranges
// "a-b", each optionally stepped "/n" ("*/n" and "a/n" run to the field's
// end). Months and weekdays may be given by their English three letter
// names, in any case; Sunday is 0 or 7. When day of month and day of week
// are both restricted, a day that matches either is due.
//
// Daylight saving: a time that a zone skips fires at the instant the clock
// jumps (once, however many skipped times match); in an hour that is
// repeated, each wall clock time fires once, at its first occurrence.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "common/error.h"

namespace korva::cron {

class Schedule {
 public:
  // The first activation strictly after `t`; InfiniteFuture when there is
  // none within five years (for example "0 0 0 30 2 *").
  absl::Time Next(absl::Time t) const;

  bool is_every() const { return every_ > absl::ZeroDuration(); }
  absl::Duration period() const { return every_; }

 private:
  friend Result<Schedule> Parse(std::string_view, absl::TimeZone);
  bool DayMatches(absl::CivilDay day) const;

  // Bit i of a field set means value i is allowed.
  std::uint64_t second_ = 0, minute_ = 0, hour_ = 0, dom_ = 0, month_ = 0, dow_ = 0;
  bool dom_any_ = false, dow_any_ = false;  // the field was "*" or "?"
  absl::TimeZone zone_;
  absl::Duration every_ = absl::ZeroDuration();
};

// Parses a schedule; `local` is the zone of texts without a prefix.
// The error message says what is wrong and quotes the text.
Result<Schedule> Parse(std::string_view expr, absl::TimeZone local);

}  // namespace korva::cron

// Cron schedules and "@every" intervals as the API server sends them: any
// text must parse to a schedule or an error, and the activations of a
// schedule must move forward in time.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "absl/time/time.h"
#include "common/cron_schedule.h"
#include "fuzz_support.h"

namespace {

void Check(std::string_view text, absl::TimeZone zone) {
  korva::Result<korva::cron::Schedule> s = korva::cron::Parse(text, zone);
  if (!s.ok()) return;
  if (s->is_every() && s->period() < absl::Seconds(1)) __builtin_trap();
  // Around a daylight saving change in spring and in autumn, and at a
  // leap day.
  for (absl::Time t : {absl::FromUnixSeconds(1711846799), absl::FromUnixSeconds(1729994400),
                       absl::FromUnixSeconds(1709164800)}) {
    for (int i = 0; i < 3; ++i) {
      absl::Time next = s->Next(t);
      if (next == absl::InfiniteFuture()) break;
      if (next <= t || next - t > absl::Hours(24 * 366 * 6)) __builtin_trap();
      t = next;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  korva::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 512) return 0;  // schedules are short; long texts only slow the search
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const absl::TimeZone berlin = [] {
    absl::TimeZone z;
    if (!absl::LoadTimeZone("Europe/Berlin", &z)) z = absl::UTCTimeZone();
    return z;
  }();
  Check(text, absl::UTCTimeZone());
  Check(text, berlin);
  return 0;
}

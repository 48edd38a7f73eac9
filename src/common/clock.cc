#include "common/clock.h"

#include "absl/time/clock.h"

#include <algorithm>
#include <chrono>

namespace korva {
namespace {

class RealClock final : public Clock {
 public:
  absl::Time Now() override { return absl::Now(); }

  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 absl::Time deadline) override {
    if (deadline == absl::InfiniteFuture()) {
      cv.wait(lock);
      return;
    }
    // Far deadlines are waited for in slices: chrono time points overflow
    // long before absl's do.
    absl::Time slice = std::min(deadline, absl::Now() + absl::Hours(24));
    cv.wait_until(lock, absl::ToChronoTime(slice));
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock* clock = new RealClock();
  return *clock;
}

}  // namespace korva

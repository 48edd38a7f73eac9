// The time source of components that wait for instants (the cron
// scheduler), so tests can run them on a clock they move by hand.
#pragma once

#include <condition_variable>
#include <mutex>

#include "absl/time/time.h"

namespace korva {

class Clock {
 public:
  virtual ~Clock() = default;

  virtual absl::Time Now() = 0;

  // Waits on `cv`, with `lock` held on entry and on return, until `cv` is
  // notified or this clock reads `deadline` or later (InfiniteFuture: only a
  // notification ends the wait). Like any condition wait it may return
  // early: the caller checks its own state and the time again.
  virtual void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         absl::Time deadline) = 0;
};

// The system's wall clock. Waits follow changes of the wall clock.
Clock& SystemClock();

}  // namespace korva

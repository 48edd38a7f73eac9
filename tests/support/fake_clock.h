// A clock that moves only when the test says so. Components that wait on
// it (the cron scheduler) wake when it is moved past their deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "absl/time/time.h"
#include "common/clock.h"

namespace korva::testing {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(absl::Time start) : now_(start) {}

  absl::Time Now() override;
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 absl::Time deadline) override;

  // Moves the clock forward (a zero step counts as a move too) and wakes
  // every waiter.
  void Advance(absl::Duration step);
  void Set(absl::Time t);

  // Waits, at most `limit`, until `n` waiters sleep that started their wait
  // after the last move of the clock: they have seen the new time and
  // found nothing more to do.
  bool AwaitSleepers(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  struct Waiter {
    std::condition_variable* cv;
    std::mutex* mu;
    std::uint64_t generation;
  };

  std::mutex mu_;
  std::condition_variable changed_;
  absl::Time now_;
  std::uint64_t generation_ = 0;  // counts moves
  std::vector<Waiter*> waiters_;
};

}  // namespace korva::testing

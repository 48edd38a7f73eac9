/*
 * Puts threads to sleep on their own condition variables and wakes them when a test moves the
 * time. WaitUntil registers the sleeper together with the generation of the clock it saw, Advance
 * raises the generation and wakes everyone registered, and AwaitSleepers counts those that went to
 * sleep after the latest move. The caller's mutex is taken before mu_ in WaitUntil, so Advance
 * lets go of mu_ before it locks a waiter's mutex; holding both there could deadlock.
 */
#include "support/fake_clock.h"

#include <algorithm>

namespace korva::testing {

absl::Time FakeClock::Now() {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

// Returns after a single wake-up, whether or not the deadline has been reached, so the caller has
// to look at the time and its own state again in a loop.
void FakeClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          absl::Time deadline) {
  Waiter self{&cv, lock.mutex(), 0};
  {
    std::lock_guard<std::mutex> g(mu_);
    if (now_ >= deadline) return;
    self.generation = generation_;
    waiters_.push_back(&self);
  }
  changed_.notify_all();
  // Advance takes the waiter's mutex before it notifies, and the caller
  // holds it until cv.wait releases it, so no move is missed.
  cv.wait(lock);
  std::lock_guard<std::mutex> g(mu_);
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &self));
}

void FakeClock::Advance(absl::Duration step) {
  // Copies, because each Waiter lives on the stack of its WaitUntil call and may be gone once mu_
  // is released. The thread that moves the clock must not hold a waiter's mutex, which is locked
  // below.
  std::vector<Waiter> wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += step;
    ++generation_;
    for (Waiter* w : waiters_) wake.push_back(*w);
  }
  for (const Waiter& w : wake) {
    std::lock_guard<std::mutex> lock(*w.mu);
    w.cv->notify_all();
  }
}

// The lock is released before Advance, which takes the same mutex.
void FakeClock::Set(absl::Time t) {
  absl::Duration step;
  {
    std::lock_guard<std::mutex> lock(mu_);
    step = t - now_;
  }
  Advance(step);
}

bool FakeClock::AwaitSleepers(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, limit, [&] {
    // A sleeper that was woken but has not yet left waiters_ still carries the old generation, so
    // it isn't counted. With two sleepers at generation 3, a move to 4 drops the count to 0 until
    // they wait again.
    return static_cast<size_t>(std::count_if(waiters_.begin(), waiters_.end(), [&](Waiter* w) {
             return w->generation == generation_;
           })) >= n;
  });
}

}  // namespace korva::testing

/*
 * Drives the mutex from several threads to check exclusion, waiting for a condition and giving up
 * after a time. The waiting tests share a Gate whose fields are touched only under its mutex.
 * Nothing signals a waiter by hand: changing a field and releasing the mutex is enough to have the
 * condition looked at again.
 */
#include "common/mutex.h"

#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace korva {
namespace {

// Under ThreadSanitizer this fails if the sanitizer can't see the lock:
// two threads write one map, each only while holding the mutex.
TEST(MutexTest, GuardsStateForTheSanitizer) {
  Mutex mu;
  std::map<int, int> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        MutexLock lock(&mu);
        // Thread 0 writes the even keys and thread 1 the odd ones, up to 999 * 2 + 1 = 1999, so no
        // key is written twice and 2000 remain.
        seen[i * 2 + t] = i;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  MutexLock lock(&mu);
  EXPECT_EQ(seen.size(), 2000u);
}

struct Gate {
  Mutex mu;
  bool open ABSL_GUARDED_BY(mu) = false;
  int passed ABSL_GUARDED_BY(mu) = 0;
  // Runs as a wait condition, which is evaluated with the mutex held. The 3 must match the number
  // of waiters started below.
  bool AllPassed() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) { return passed == 3; }
};

TEST(MutexTest, AwaitWakesWhenAnotherThreadChangesTheCondition) {
  Gate g;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&g] {
      MutexLock lock(&g.mu);
      // Gives up the mutex while waiting and holds it again on return, so the increment is
      // guarded. A thread that arrives after the gate has opened passes straight through, so start
      // order doesn't matter.
      g.mu.Await(Condition(&g.open));
      ++g.passed;
    });
  }
  {
    MutexLock lock(&g.mu);
    g.open = true;
  }
  {
    MutexLock lock(&g.mu);
    // The waiters need the mutex to count themselves, and this wait lets go of it for them.
    EXPECT_TRUE(g.mu.AwaitWithTimeout(Condition(&g, &Gate::AllPassed), absl::Seconds(30)));
  }
  for (std::thread& t : waiters) t.join();
}

TEST(MutexTest, AwaitWithTimeoutGivesUpAndSaysSo) {
  Gate g;
  MutexLock lock(&g.mu);
  // The mutex is held again after a timeout too, so the write on the next line is still guarded.
  EXPECT_FALSE(g.mu.AwaitWithTimeout(Condition(&g.open), absl::Milliseconds(20)));
  g.open = true;
  // With no time to wait the condition is still checked, and a true one counts as success.
  EXPECT_TRUE(g.mu.AwaitWithTimeout(Condition(&g.open), absl::ZeroDuration()));
}

}  // namespace
}  // namespace korva

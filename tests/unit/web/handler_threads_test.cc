#include "web/handler_threads.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "common/mutex.h"
#include "support/eventually.h"

namespace korva::web {
namespace {

using namespace std::chrono_literals;

using korva::testing::Eventually;

TEST(HandlerThreadsTest, ThreadsStartOnDemandUpToTheLimitAndEndWhenQuiet) {
  HandlerThreads pool(/*max_threads=*/3, /*max_queued=*/2, absl::Milliseconds(200));
  EXPECT_EQ(pool.threads(), 0u);

  korva::Notification release;
  std::atomic<int> started{0}, finished{0};
  auto blocking = [&] {
    ++started;
    release.WaitForNotification();
    ++finished;
  };
  // Released however the test ends, or the pool would wait for them.
  struct Release {
    korva::Notification& n;
    ~Release() {
      if (!n.HasBeenNotified()) n.Notify();
    }
  } release_at_end{release};
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(pool.TrySubmit(blocking));
    // Each task found no idle thread, so each got one of its own.
    ASSERT_TRUE(Eventually([&] { return started == i; }));
  }
  EXPECT_EQ(pool.threads(), 3u);
  // At the limit further tasks queue, and the queue is bounded.
  ASSERT_TRUE(pool.TrySubmit(blocking));
  ASSERT_TRUE(pool.TrySubmit(blocking));
  EXPECT_FALSE(pool.TrySubmit(blocking));
  EXPECT_EQ(pool.threads(), 3u);

  release.Notify();
  EXPECT_TRUE(Eventually([&] { return finished == 5; }));
  EXPECT_TRUE(Eventually([&] { return pool.threads() == 0; }));

  // A quiet pool starts again for the next task.
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.TrySubmit([&] { ran = true; }));
  EXPECT_TRUE(Eventually([&] { return ran.load(); }));
}

TEST(HandlerThreadsTest, AnIdleThreadTakesTheNextTaskInsteadOfANewOne) {
  HandlerThreads pool(4, 16, absl::Seconds(30));
  for (int i = 0; i < 20; ++i) {
    std::atomic<bool> ran{false};
    ASSERT_TRUE(pool.TrySubmit([&] { ran = true; }));
    ASSERT_TRUE(Eventually([&] { return ran.load(); }));
    // Let the thread get back to waiting before the next task.
    ASSERT_TRUE(Eventually([&] { return pool.threads() == 1; }));
  }
  EXPECT_EQ(pool.threads(), 1u);
}

TEST(HandlerThreadsTest, DestructionRunsWhatIsQueued) {
  std::atomic<int> ran{0};
  {
    HandlerThreads pool(1, 8, absl::Seconds(30));
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(pool.TrySubmit([&] {
        std::this_thread::sleep_for(1ms);
        ++ran;
      }));
    }
  }
  EXPECT_EQ(ran, 8);
}

}  // namespace
}  // namespace korva::web

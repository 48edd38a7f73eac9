// The message processor over its worker pool, with a handler the test
// holds: the order and overlap of messages, when queuing blocks, and what
// happens to messages nobody handles.
#include "maintenance/processor.h"

#include <algorithm>
#include <any>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "absl/time/time.h"
#include "common/mutex.h"
#include "support/log_capture.h"

namespace korva::services {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

constexpr DispatchType kHeld = 5;

// A handler whose messages (int values) each wait until the test releases
// them.
class HeldHandler {
 public:
  processFunc Func() {
    return [this](const std::any& v) { return Handle(std::any_cast<int>(v)); };
  }

  // Waits until `n` messages have started; false after 10 s.
  bool AwaitStarted(size_t n) {
    korva::MutexLock lock(&mu_);
    auto enough = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return started_.size() >= n; };
    return mu_.AwaitWithTimeout(korva::Condition(&enough), absl::Seconds(10));
  }
  bool AwaitDone(size_t n) {
    korva::MutexLock lock(&mu_);
    auto enough = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return done_.size() >= n; };
    return mu_.AwaitWithTimeout(korva::Condition(&enough), absl::Seconds(10));
  }
  void Release(int id) {
    korva::MutexLock lock(&mu_);
    released_.insert(id);
  }
  void ReleaseAll() {
    korva::MutexLock lock(&mu_);
    all_ = true;
  }
  std::vector<int> Started() {
    korva::MutexLock lock(&mu_);
    return started_;
  }
  std::vector<int> Done() {
    korva::MutexLock lock(&mu_);
    return done_;
  }
  int MostAtOnce() {
    korva::MutexLock lock(&mu_);
    return most_;
  }

 private:
  Status Handle(int id) {
    korva::MutexLock lock(&mu_);
    started_.push_back(id);
    most_ = std::max(most_, ++running_);
    auto go = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return all_ || released_.count(id) > 0; };
    mu_.Await(korva::Condition(&go));
    --running_;
    done_.push_back(id);
    return OkStatus();
  }

  korva::Mutex mu_;
  std::vector<int> started_ ABSL_GUARDED_BY(mu_);
  std::vector<int> done_ ABSL_GUARDED_BY(mu_);
  std::set<int> released_ ABSL_GUARDED_BY(mu_);
  bool all_ ABSL_GUARDED_BY(mu_) = false;
  int running_ ABSL_GUARDED_BY(mu_) = 0;
  int most_ ABSL_GUARDED_BY(mu_) = 0;
};

// Queues a message on a thread of its own and tells when it got in.
class Adder {
 public:
  Adder(ProcessorService& p, int id)
      : thread_([this, &p, id] {
          p.AddDispatcher(kHeld, id);
          added_.Notify();
        }) {}
  ~Adder() { thread_.join(); }
  // Whether the message got in within `limit`.
  bool Added(absl::Duration limit) { return added_.WaitForNotificationWithTimeout(limit); }

 private:
  korva::Notification added_;
  std::thread thread_;
};

// Waits until the dispatcher has taken every queued message; false after
// 10 s.
bool AwaitQueueEmpty(const ProcessorServiceImpl& p) {
  for (int i = 0; i < 10000 && p.Queued() > 0; ++i) std::this_thread::sleep_for(1ms);
  return p.Queued() == 0;
}

TEST(ProcessorTest, OneWorkerRunsMessagesInOrderAndQueuingBlocksOnlyWhenFull) {
  HeldHandler h;
  ProcessorServiceImpl p(/*worker=*/1, /*job=*/2);
  p.Regist(kHeld, h.Func());

  p.AddDispatcher(kHeld, 1);
  ASSERT_TRUE(h.AwaitStarted(1));
  // The dispatcher takes the next message and holds it for the busy worker.
  p.AddDispatcher(kHeld, 2);
  ASSERT_TRUE(AwaitQueueEmpty(p));
  // Two more fill the queue; a third doesn't fit.
  EXPECT_TRUE(p.TryAddDispatcher(kHeld, 3));
  EXPECT_TRUE(p.TryAddDispatcher(kHeld, 4));
  EXPECT_FALSE(p.TryAddDispatcher(kHeld, 99));
  {
    Adder fifth(p, 5);
    EXPECT_FALSE(fifth.Added(absl::Milliseconds(200))) << "queued beyond the capacity";
    EXPECT_THAT(h.Started(), ElementsAre(1));
    // The worker takes the held message, the dispatcher the next one from
    // the queue: that makes room.
    h.Release(1);
    EXPECT_TRUE(fifth.Added(absl::Seconds(10)));
  }
  h.ReleaseAll();
  ASSERT_TRUE(h.AwaitDone(5));
  EXPECT_THAT(h.Done(), ElementsAre(1, 2, 3, 4, 5));
  EXPECT_EQ(h.MostAtOnce(), 1);
}

TEST(ProcessorTest, FourWorkersRunFourAtOnceAndQueuingDoesNotWaitForThem) {
  HeldHandler h;
  ProcessorServiceImpl p(/*worker=*/4, /*job=*/2);
  p.Regist(kHeld, h.Func());
  for (int id = 1; id <= 4; ++id) p.AddDispatcher(kHeld, id);
  ASSERT_TRUE(h.AwaitStarted(4));

  // Every further message goes to a waiting thread of its own: far more
  // than the queue holds get in while all workers are busy.
  std::vector<std::unique_ptr<Adder>> more;
  for (int id = 5; id <= 14; ++id) more.push_back(std::make_unique<Adder>(p, id));
  for (auto& a : more) EXPECT_TRUE(a->Added(absl::Seconds(10)));
  EXPECT_EQ(h.Started().size(), 4u);

  h.ReleaseAll();
  ASSERT_TRUE(h.AwaitDone(14));
  std::vector<int> all;
  for (int id = 1; id <= 14; ++id) all.push_back(id);
  EXPECT_THAT(h.Done(), UnorderedElementsAreArray(all));
  EXPECT_EQ(h.MostAtOnce(), 4);
}

TEST(ProcessorTest, OutOfThreadsMessagesWaitForAWorkerInstead) {
  // Every second thread for a waiting message can't be made, as when the
  // process has run out of them.
  std::atomic<int> asked{0};
  pool::Spawn scarce = [&asked](std::function<void()> work) {
    if (asked++ % 2 == 0) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    pool::SpawnDetached(std::move(work));
  };
  HeldHandler h;
  ProcessorServiceImpl p(/*worker=*/2, /*job=*/2, scarce);
  p.Regist(kHeld, h.Func());
  for (int id = 1; id <= 2; ++id) p.AddDispatcher(kHeld, id);
  ASSERT_TRUE(h.AwaitStarted(2));
  // Both workers are busy: the dispatcher itself waits with the message it
  // couldn't hand to a thread, and the queue fills behind it.
  for (int id = 3; id <= 4; ++id) p.AddDispatcher(kHeld, id);
  h.ReleaseAll();
  for (int id = 5; id <= 8; ++id) p.AddDispatcher(kHeld, id);
  ASSERT_TRUE(h.AwaitDone(8));
  EXPECT_THAT(h.Done(), UnorderedElementsAreArray({1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_GT(asked.load(), 2);
}

TEST(ProcessorTest, HandlerMsg) {
  ProcessorServiceImpl p(1, 1);
  p.Regist(3, [](const std::any&) -> Status { return FromError("boom"); });
  int called = 0;
  p.Regist(4, [&](const std::any& v) -> Status {
    called = std::any_cast<int>(v);
    return OkStatus();
  });
  struct Case {
    const char* name;
    std::any payload;
    const char* error;  // empty: success
    const char* log;    // empty: no line at all
  } cases[] = {
      {"not a message", std::any(7), "pool dispatcher job not exist",
       "failed pool dispatcher job not exist"},
      {"no handler", std::any(handleProcessor{2, 7}), "", ""},
      {"failing handler", std::any(handleProcessor{3, 7}), "",
       "failed pool dispatcher handler job-id:3 error:boom"},
      {"handled", std::any(handleProcessor{4, 7}), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    korva::testing::LogCapture log;
    Status s = p.handlerMsg(pool::Job{c.payload});
    EXPECT_EQ(s.ok() ? "" : s.error().Errmsg, c.error);
    if (*c.log != '\0') {
      EXPECT_THAT(log.All(), HasSubstr(c.log));
    } else {
      EXPECT_EQ(log.All(), "");
    }
  }
  EXPECT_EQ(called, 7);
}

TEST(ProcessorTest, CountsFromTheConfiguration) {
  ProcessorServiceImpl defaults(0, 0);
  EXPECT_EQ(defaults.workers(), 1);
  EXPECT_EQ(defaults.jobs(), std::max(1u, std::thread::hardware_concurrency()));
  ProcessorServiceImpl set(3, 5);
  EXPECT_EQ(set.workers(), 3);
  EXPECT_EQ(set.jobs(), 5);
}

}  // namespace
}  // namespace korva::services

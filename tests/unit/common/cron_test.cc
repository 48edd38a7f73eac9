/*
 * Tests cron in two layers: the parser and its next-activation arithmetic as pure functions over
 * tables of texts, then the scheduler that runs callbacks at those times. The scheduler tests
 * drive a fake clock, so hours pass at once, but callbacks run on real threads and are awaited
 * through a mutex-guarded counter. The usual order is to add entries, move the clock, wait for the
 * expected runs and then look at the entries. Where a test asserts that no further run happened or
 * a callback may outlive its count, it stops the scheduler first.
 */
#include "common/cron.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "absl/time/time.h"
#include "common/cron_schedule.h"
#include "support/fake_clock.h"

namespace korva::cron {
namespace {

// Uses EXPECT because ASSERT needs a function returning void. With an unknown name the test is
// marked failed but goes on with the zone LoadTimeZone leaves behind, which is UTC.
absl::TimeZone Zone(const std::string& name) {
  absl::TimeZone tz;
  EXPECT_TRUE(absl::LoadTimeZone(name, &tz)) << name;
  return tz;
}

// A text that doesn't parse marks the test failed and execution goes on, so look for that message
// before trusting later mismatches.
absl::Time T(const std::string& rfc3339) {
  absl::Time t;
  std::string err;
  EXPECT_TRUE(absl::ParseTime(absl::RFC3339_full, rfc3339, &t, &err)) << rfc3339 << ": " << err;
  return t;
}

// Infinite future is how Next says that no activation exists, as for 30 February. The %E*S part
// prints fractions only when there are any, so a result that isn't on a whole second shows up as a
// mismatch.
std::string Show(absl::Time t) {
  if (t == absl::InfiniteFuture()) return "never";
  return absl::FormatTime("%Y-%m-%dT%H:%M:%E*SZ", t, absl::UTCTimeZone());
}

struct NextCase {
  std::string expr;
  std::string local;  // zone of texts without a prefix
  std::string from;
  std::string want;  // UTC, or "never"
};

TEST(CronSchedule, NextActivation) {
  const NextCase cases[] = {
      // Strictly after the given instant, whole seconds.
      {"0 0 * * * *", "UTC", "2024-05-10T10:00:00Z", "2024-05-10T11:00:00Z"},
      {"* * * * * *", "UTC", "2024-05-10T10:00:00.5Z", "2024-05-10T10:00:01Z"},
      // Five fields: the second is 0.
      {"30 * * * *", "UTC", "2024-05-10T10:31:00Z", "2024-05-10T11:30:00Z"},
      {"0 0 0 1 1 *", "UTC", "2024-05-10T00:00:00Z", "2025-01-01T00:00:00Z"},
      // 2024-05-11 is a Saturday.
      {"0 0 12 * * MON-FRI", "UTC", "2024-05-11T00:00:00Z", "2024-05-13T12:00:00Z"},
      {"0 0 0 * * 7", "UTC", "2024-05-10T00:00:00Z", "2024-05-12T00:00:00Z"},
      {"0 0 0 * * 5-7", "UTC", "2024-05-11T00:00:00Z", "2024-05-12T00:00:00Z"},
      // Both days restricted: the 13th (a Sunday) fires though it's no Friday.
      {"0 0 0 13 * FRI", "UTC", "2024-10-11T00:00:00Z", "2024-10-13T00:00:00Z"},
      {"0 0 0 13 * FRI", "UTC", "2024-10-13T00:00:00Z", "2024-10-18T00:00:00Z"},
      // One of them "*" or "?": both must match.
      {"0 0 0 13 * ?", "UTC", "2024-10-11T00:00:00Z", "2024-10-13T00:00:00Z"},
      {"0 0 0 * * FRI", "UTC", "2024-10-11T00:00:00Z", "2024-10-18T00:00:00Z"},
      {"0 0 0 */10 * *", "UTC", "2024-01-21T00:00:00Z", "2024-01-31T00:00:00Z"},
      {"0 0 0 */10 * *", "UTC", "2024-01-31T00:00:00Z", "2024-02-01T00:00:00Z"},
      {"0 0 0 1 JAN,jul ?", "UTC", "2024-02-01T00:00:00Z", "2024-07-01T00:00:00Z"},
      {"0 5/15 * * * *", "UTC", "2024-05-10T10:20:00Z", "2024-05-10T10:35:00Z"},
      {"0 0-10/5,30 3 * * *", "UTC", "2024-05-10T03:05:00Z", "2024-05-10T03:10:00Z"},
      {"0 0-10/5,30 3 * * *", "UTC", "2024-05-10T03:10:00Z", "2024-05-10T03:30:00Z"},
      {"0 0 0 29 2 *", "UTC", "2025-01-01T00:00:00Z", "2028-02-29T00:00:00Z"},
      {"0 0 0 30 2 *", "UTC", "2025-01-01T00:00:00Z", "never"},
      // Descriptors (2024-05-10 is a Friday).
      {"@hourly", "UTC", "2024-05-10T10:30:00Z", "2024-05-10T11:00:00Z"},
      {"@daily", "UTC", "2024-05-10T10:30:00Z", "2024-05-11T00:00:00Z"},
      {"@midnight", "UTC", "2024-05-10T10:30:00Z", "2024-05-11T00:00:00Z"},
      {"@weekly", "UTC", "2024-05-10T10:30:00Z", "2024-05-12T00:00:00Z"},
      {"@monthly", "UTC", "2024-05-10T10:30:00Z", "2024-06-01T00:00:00Z"},
      {"@yearly", "UTC", "2024-05-10T10:30:00Z", "2025-01-01T00:00:00Z"},
      {"@annually", "UTC", "2024-05-10T10:30:00Z", "2025-01-01T00:00:00Z"},
      {"@every 90s", "UTC", "2024-05-10T10:00:00Z", "2024-05-10T10:01:30Z"},
      {"@every 1h30m", "UTC", "2024-05-10T10:00:00Z", "2024-05-10T11:30:00Z"},
      {"@every 30m", "UTC", "2024-05-10T10:00:07Z", "2024-05-10T10:30:07Z"},
      {"@every 1500ms", "UTC", "2024-05-10T10:00:00Z", "2024-05-10T10:00:01Z"},
      // Zones: the local one, or the prefix.
      {"0 0 9 * * *", "Europe/Berlin", "2024-05-10T00:00:00Z", "2024-05-10T07:00:00Z"},
      {"TZ=UTC 0 0 9 * * *", "Europe/Berlin", "2024-05-10T00:00:00Z", "2024-05-10T09:00:00Z"},
      {"CRON_TZ=America/New_York 0 0 9 * * *", "UTC", "2024-05-10T00:00:00Z",
       "2024-05-10T13:00:00Z"},
      {"TZ=Europe/Berlin @daily", "UTC", "2024-05-10T10:00:00Z", "2024-05-10T22:00:00Z"},
      // Berlin skips 02:00-03:00 on 2024-03-31: a skipped time fires at the
      // jump, once however many skipped times match.
      {"TZ=Europe/Berlin 0 30 2 * * *", "UTC", "2024-03-30T23:00:00Z", "2024-03-31T01:00:00Z"},
      {"TZ=Europe/Berlin 0 30 2 * * *", "UTC", "2024-03-31T01:00:00Z", "2024-04-01T00:30:00Z"},
      {"TZ=Europe/Berlin 0 */15 2 * * *", "UTC", "2024-03-31T00:50:00Z", "2024-03-31T01:00:00Z"},
      {"TZ=Europe/Berlin 0 */15 2 * * *", "UTC", "2024-03-31T01:00:00Z", "2024-04-01T00:00:00Z"},
      {"TZ=Europe/Berlin 0 0 * * * *", "UTC", "2024-03-31T00:30:00Z", "2024-03-31T01:00:00Z"},
      {"TZ=Europe/Berlin 0 0 * * * *", "UTC", "2024-03-31T01:00:00Z", "2024-03-31T02:00:00Z"},
      // Berlin repeats 02:00-03:00 on 2024-10-27: each wall clock time fires
      // once, at its first occurrence.
      {"TZ=Europe/Berlin 0 30 2 * * *", "UTC", "2024-10-27T00:00:00Z", "2024-10-27T00:30:00Z"},
      {"TZ=Europe/Berlin 0 30 2 * * *", "UTC", "2024-10-27T00:30:00Z", "2024-10-28T01:30:00Z"},
      {"TZ=Europe/Berlin 0 */20 * * * *", "UTC", "2024-10-27T00:40:00Z", "2024-10-27T02:00:00Z"},
      {"TZ=Europe/Berlin 0 */20 * * * *", "UTC", "2024-10-27T01:05:00Z", "2024-10-27T02:00:00Z"},
      // New York skips 02:00-03:00 on 2024-03-10.
      {"TZ=America/New_York 0 30 2 * * *", "UTC", "2024-03-10T05:00:00Z", "2024-03-10T07:00:00Z"},
      {"0 30 2 * * *", "America/New_York", "2024-03-10T07:00:00Z", "2024-03-11T06:30:00Z"},
  };
  for (const NextCase& c : cases) {
    SCOPED_TRACE(c.expr + " after " + c.from);
    Result<Schedule> s = Parse(c.expr, Zone(c.local));
    // Must stop the test on failure, since the next line dereferences the result.
    ASSERT_TRUE(s.ok()) << s.error().Errmsg;
    EXPECT_EQ(Show(s->Next(T(c.from))), c.want);
  }
}

// The texts break one rule each: number of fields, value ranges, range and step syntax, names,
// descriptors and zones. The limits differ by field: day and month start at 1, and the weekday
// ends at 7, which the table above accepts as Sunday, so 8 is the first value refused.
TEST(CronSchedule, RejectsTextsThatAreNoSchedule) {
  const char* bad[] = {
      "",
      "   ",
      "1 2 3",
      "* * * * * * *",
      "60 * * * * *",
      "* 60 * * *",
      "* * 24 * * *",
      "* * * 0 * *",
      "* * * 32 * *",
      "* * * * 13 *",
      "* * * * 0 *",
      "* * * * * 8",
      "5-1 * * * * *",
      "*/0 * * * * *",
      "1-2-3 * * * * *",
      "1/2/3 * * * * *",
      "a * * * * *",
      "1,,2 * * * * *",
      "* * * * foo *",
      "-1 * * * * *",
      "@every",
      "@every 0s",
      "@every -5m",
      "@every abc",
      "@every 1h extra",
      "@fortnightly",
      "@daily extra",
      "TZ=Nowhere/City * * * * *",
      "TZ= * * * * *",
      "TZ=UTC",
      // Zones are names, never files.
      "TZ=/usr/share/zoneinfo/UTC * * * * *",
      "TZ=../zoneinfo/UTC * * * * *",
      "TZ=file:/usr/share/zoneinfo/UTC * * * * *",
  };
  for (const char* expr : bad) {
    Result<Schedule> s = Parse(expr, absl::UTCTimeZone());
    EXPECT_FALSE(s.ok()) << "accepted \"" << expr << "\"";
    if (!s.ok()) {
      // The message has to quote the whole text, so that someone with several schedules can tell
      // which one was refused.
      EXPECT_NE(s.error().Errmsg.find(expr), std::string::npos) << s.error().Errmsg;
    }
  }
  Result<Schedule> three = Parse("1 2 3", absl::UTCTimeZone());
  ASSERT_FALSE(three.ok());
  EXPECT_NE(three.error().Errmsg.find("expected 5 or 6 fields, found 3"), std::string::npos)
      << three.error().Errmsg;
}

// Counts runs and lets the test wait for a number of them.
class Runs {
 public:
  // Called on the scheduler's threads. Notifying while the lock is held keeps a waiter from seeing
  // the new count and destroying the condition variable before the notification is done.
  void Hit() {
    std::lock_guard<std::mutex> lock(mu_);
    ++count_;
    cv_.notify_all();
  }
  // Runs counted before the call are included, and more than n also satisfies it, so an exact
  // number needs a separate check of count(). The ten seconds are real time, not the fake clock's:
  // they bound a failing test and cost a passing one nothing.
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ >= n; });
  }
  int count() {
    std::lock_guard<std::mutex> lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// Member order matters: the clock is built from t0_ and the scheduler from the clock, and
// destruction goes in reverse, so the clock outlives the scheduler that uses it.
class SchedulerTest : public ::testing::Test {
 protected:
  const absl::Time t0_ = T("2024-05-10T10:20:00Z");
  testing::FakeClock clock_{t0_};
  Scheduler scheduler_{clock_, absl::UTCTimeZone()};

  // The scheduler is already running when a test body begins, so entries are added to a live
  // scheduler.
  void SetUp() override { ASSERT_TRUE(scheduler_.Start().ok()); }

  // Moves the clock and waits until the scheduler has looked at the new
  // time and gone back to sleep.
  void Advance(absl::Duration d) {
    clock_.Advance(d);
    ASSERT_TRUE(clock_.AwaitSleepers(1));
  }
};

TEST_F(SchedulerTest, EveryRunsOnePeriodAfterAddingAndDoesNotDrift) {
  Runs runs;
  Result<EntryID> id = scheduler_.AddFunc("@every 1h", [&] { runs.Hit(); });
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, 1);

  // One second short of the period. An infinite past in prev marks an entry that has not run yet.
  Advance(absl::Minutes(59) + absl::Seconds(59));
  EXPECT_EQ(scheduler_.Entries().at(0).prev, absl::InfinitePast());
  EXPECT_EQ(runs.count(), 0);

  // The scheduler wakes late; the next run keeps the hour's phase.
  Advance(absl::Seconds(31));
  ASSERT_TRUE(runs.WaitFor(1));
  // The clock reads 11:20:30, but prev holds the planned 11:20:00 and next is 12:20:00. Counting
  // from the actual wake-up would give 12:20:30 and drift a little further with each late run.
  EXPECT_EQ(scheduler_.Entries().at(0).prev, t0_ + absl::Hours(1));
  EXPECT_EQ(scheduler_.Entries().at(0).next, t0_ + absl::Hours(2));

  // Exactly on the planned time, which would be too early for a run that had drifted by the 30
  // seconds.
  clock_.Set(t0_ + absl::Hours(2));
  ASSERT_TRUE(runs.WaitFor(2));
}

TEST_F(SchedulerTest, CronEntryRunsAtItsTimesInTheGivenZone) {
  Runs runs;
  ASSERT_TRUE(scheduler_.AddFunc("0 0 * * * *", [&] { runs.Hit(); }).ok());
  ASSERT_TRUE(scheduler_.AddFunc("TZ=Europe/Berlin 0 0 13 * * *", [&] { runs.Hit(); }).ok());
  std::vector<EntryInfo> entries = scheduler_.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].next, T("2024-05-10T11:00:00Z"));
  EXPECT_EQ(entries[1].next, T("2024-05-10T11:00:00Z"));  // 13:00 CEST
  // 10:20 plus 40 minutes is 11:00Z, when both entries are due together. Afterwards the hourly one
  // moves on by an hour and the Berlin one by a day.
  Advance(absl::Minutes(40));
  ASSERT_TRUE(runs.WaitFor(2));
  entries = scheduler_.Entries();
  EXPECT_EQ(entries[0].next, T("2024-05-10T12:00:00Z"));
  EXPECT_EQ(entries[1].next, T("2024-05-11T11:00:00Z"));
}

TEST_F(SchedulerTest, InvalidTextAddsNothing) {
  Result<EntryID> id = scheduler_.AddFunc("1 2 3", [] {});
  ASSERT_FALSE(id.ok());
  EXPECT_TRUE(scheduler_.Entries().empty());
  // Ids are not spent on rejected texts.
  Result<EntryID> good = scheduler_.AddFunc("@hourly", [] {});
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 1);
}

TEST_F(SchedulerTest, RemovedEntryNeverRunsAgain) {
  Runs kept, removed;
  ASSERT_TRUE(scheduler_.AddFunc("@every 1m", [&] { kept.Hit(); }).ok());
  Result<EntryID> gone = scheduler_.AddFunc("@every 1m", [&] { removed.Hit(); });
  ASSERT_TRUE(gone.ok());
  scheduler_.Remove(*gone);
  scheduler_.Remove(12345);  // unknown: ignored
  // Two steps of a minute, not one of two: missed runs are not made up, so a single jump would
  // yield one run and the wait for two would fail.
  Advance(absl::Minutes(1));
  Advance(absl::Minutes(1));
  ASSERT_TRUE(kept.WaitFor(2));
  EXPECT_EQ(removed.count(), 0);
  EXPECT_EQ(scheduler_.Entries().size(), 1u);
}

TEST_F(SchedulerTest, EntryMayRemoveItself) {
  Runs runs;
  // The callback needs an id that exists only once AddFunc has returned. It is atomic because the
  // callback reads it on another thread, and the clock stands still until it is set, so the
  // callback can't see the 0.
  std::atomic<EntryID> self{0};
  Result<EntryID> id = scheduler_.AddFunc("@every 1m", [&] {
    // Remove is called from inside the running entry, so it must not wait for that entry to
    // finish; it would wait for itself.
    scheduler_.Remove(self.load());
    runs.Hit();
  });
  ASSERT_TRUE(id.ok());
  self = *id;
  Advance(absl::Minutes(1));
  ASSERT_TRUE(runs.WaitFor(1));
  Advance(absl::Minutes(5));
  EXPECT_TRUE(scheduler_.Entries().empty());
  // Stopping before the exact count ensures that no run is still on its way when it is read.
  scheduler_.Stop();
  EXPECT_EQ(runs.count(), 1);
}

TEST_F(SchedulerTest, DueEntriesRunOnThreadsOfTheirOwn) {
  // The first entry waits for the second: run one after the other they
  // would never both finish.
  std::mutex mu;
  std::condition_variable cv;
  bool second_ran = false, first_saw_second = false;
  Runs done;
  ASSERT_TRUE(scheduler_
                  .AddFunc("@every 1m",
                           [&] {
                             std::unique_lock<std::mutex> lock(mu);
                             // The predicate is tested before waiting, so it makes no difference
                             // which entry starts first. If entries ran one after the other with
                             // this one in front, the wait would time out and leave the flag false
                             // instead of hanging the test.
                             first_saw_second = cv.wait_for(lock, std::chrono::seconds(10),
                                                            [&] { return second_ran; });
                             done.Hit();
                           })
                  .ok());
  ASSERT_TRUE(scheduler_
                  .AddFunc("@every 1m",
                           [&] {
                             {
                               // The inner block releases the mutex before notifying, so the woken
                               // entry can take it at once.
                               std::lock_guard<std::mutex> lock(mu);
                               second_ran = true;
                             }
                             cv.notify_all();
                             done.Hit();
                           })
                  .ok());
  clock_.Advance(absl::Minutes(1));
  ASSERT_TRUE(done.WaitFor(2));
  // The first entry counts its run while still holding this mutex. Taking it here waits until that
  // entry has let go, and makes reading its flag free of a race.
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_TRUE(first_saw_second);
}

TEST_F(SchedulerTest, MissedRunsAreNotReplayed) {
  Runs runs;
  ASSERT_TRUE(scheduler_.AddFunc("@every 1h", [&] { runs.Hit(); }).ok());
  // The clock jumps from 10:20 to 15:30, past five planned times from 11:20 to 15:20. They
  // collapse into one run, and the next time must lie after 15:30.
  Advance(absl::Hours(5) + absl::Minutes(10));  // e.g. the machine slept
  ASSERT_TRUE(runs.WaitFor(1));
  scheduler_.Stop();
  EXPECT_EQ(runs.count(), 1);
  EXPECT_GT(scheduler_.Entries().at(0).next, t0_ + absl::Hours(5) + absl::Minutes(10));
}

TEST_F(SchedulerTest, AThrowingEntryDoesNotStopTheScheduler) {
  Runs runs;
  std::atomic<bool> thrown{false};
  ASSERT_TRUE(scheduler_
                  .AddFunc("@every 1m",
                           [&] {
                             runs.Hit();
                             // exchange returns the old value, so only the first run throws. The
                             // run is counted before the throw, which lets the test see it and
                             // then check that a second one follows.
                             if (!thrown.exchange(true)) throw std::runtime_error("boom");
                           })
                  .ok());
  clock_.Advance(absl::Minutes(1));
  ASSERT_TRUE(runs.WaitFor(1));
  clock_.Advance(absl::Minutes(1));
  ASSERT_TRUE(runs.WaitFor(2));
  // The entry still touches `thrown` after it counts its run: it must be
  // done before the test's locals go.
  scheduler_.Stop();
}

TEST(Scheduler, EntriesAddedBeforeStartRunAfterIt) {
  testing::FakeClock clock(T("2024-05-10T10:20:00Z"));
  Scheduler s(clock, absl::UTCTimeZone());
  Runs runs;
  ASSERT_TRUE(s.AddFunc("@every 10s", [&] { runs.Hit(); }).ok());
  // The entry comes due at 10:20:10, before the scheduler is started, and the clock doesn't move
  // again. The run therefore shows that the period counts from AddFunc: counted from Start it
  // would be due at 10:20:20 and the wait would time out.
  clock.Advance(absl::Seconds(10));
  ASSERT_TRUE(s.Start().ok());
  ASSERT_TRUE(runs.WaitFor(1));
}

}  // namespace
}  // namespace korva::cron

#include "common/ticker.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace korva {
namespace {

using namespace std::chrono_literals;

TEST(Ticker, TicksUntilStoppedAndNeverAfter) {
  std::atomic<int> ticks{0};
  Ticker t(1ms, [&] { ++ticks; });
  for (int i = 0; i < 10000 && ticks < 3; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_GE(ticks.load(), 3);
  t.Stop();
  const int at_stop = ticks.load();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ticks.load(), at_stop);
  t.Stop();  // again: nothing to do
}

TEST(Ticker, StopWaitsForATickUnderWayAndEndsALongPeriodAtOnce) {
  std::atomic<bool> in_tick{false}, tick_done{false};
  {
    Ticker t(1ms, [&] {
      if (tick_done) return;
      in_tick = true;
      std::this_thread::sleep_for(50ms);
      tick_done = true;
    });
    for (int i = 0; i < 10000 && !in_tick; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(in_tick);
  }  // the destructor stops
  EXPECT_TRUE(tick_done);

  // A period of an hour doesn't hold up the stop.
  std::atomic<int> ticks{0};
  Ticker hourly(std::chrono::hours(1), [&] { ++ticks; });
  hourly.Stop();
  EXPECT_EQ(ticks.load(), 0);
}

}  // namespace
}  // namespace korva

// A thread that calls a function every period until stopped.
//
//   Ticker t(std::chrono::seconds(1), [&] { LookAtProgress(); });
//   ...
//   t.Stop();  // no tick runs after this returns
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "common/mutex.h"

namespace korva {

class Ticker {
 public:
  // Starts the thread; the first tick comes one period after the start.
  // Ticks never overlap: a slow tick delays the next one.
  Ticker(std::chrono::milliseconds period, std::function<void()> tick);
  ~Ticker();  // Stop
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Ends the ticks and joins the thread; a tick under way finishes first.
  // Idempotent; called by the owner only, never from a tick.
  void Stop();

 private:
  void Loop();

  const std::chrono::milliseconds period_;
  const std::function<void()> tick_;
  korva::Mutex mu_;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace korva

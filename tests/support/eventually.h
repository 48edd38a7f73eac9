// Waiting in tests for what other threads or processes bring about.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace korva::testing {

// Polls `done` until it holds or `limit` has passed; answers the last look.
// A wait that succeeds ends at once, so the limit is generous: it only
// bounds how long a failing test takes to say so.
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::minutes(2),
                       std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace korva::testing

#include "common/ticker.h"

#include "absl/time/time.h"

namespace korva {

Ticker::Ticker(std::chrono::milliseconds period, std::function<void()> tick)
    : period_(period), tick_(std::move(tick)), thread_([this] { Loop(); }) {}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  {
    korva::MutexLock lock(&mu_);
    stopping_ = true;
  }
  if (thread_.joinable()) thread_.join();
}

void Ticker::Loop() {
  for (;;) {
    {
      korva::MutexLock lock(&mu_);
      // Returns early only when stopped, so a spurious wake-up can't make a
      // tick come early.
      if (mu_.AwaitWithTimeout(korva::Condition(&stopping_), absl::FromChrono(period_))) return;
    }
    tick_();
  }
}

}  // namespace korva

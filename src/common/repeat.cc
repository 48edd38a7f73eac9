/*
 * Calls an operation on the caller's own thread until a stop is requested, logs each failure, and
 * picks the pause after each run from that run's status.
 */
#include "common/repeat.h"

#include <condition_variable>
#include <mutex>

#include <glog/logging.h>

#include "absl/time/clock.h"
#include "common/time.h"

namespace korva {

void VariableRepeat(const std::string& name, const std::function<Status()>& op,
                    std::chrono::milliseconds good, std::chrono::milliseconds bad,
                    std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    Status s = op();
    std::chrono::milliseconds period = s.ok() ? good : bad;
    std::string wake =
        Time{absl::Now() + absl::FromChrono(period), Time::Now().offset_seconds}.ToConfigForm();
    if (!s.ok()) {
      LOG(ERROR) << "[ VariableRepeat " << name << " ] error: " << s.error().Errmsg;
      VLOG(6) << "[ VariableRepeat ] sleep to " << wake;
    } else {
      VLOG(6) << "[ VariableRepeat " << name << " ] sleep to " << wake;
    }
    std::unique_lock lock(mu);
    // The predicate stays false, so a spurious wake-up can't cut the pause short; only the
    // period's end or a stop request ends it, and the loop condition tells which.
    cv.wait_for(lock, stop, period, [] { return false; });
  }
}

}  // namespace korva

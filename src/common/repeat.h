// A loop that runs an operation forever, sleeping one period after success
// and another after failure.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "common/error.h"

namespace korva {

// Runs `op` until `stop` is requested (never, for the agent's own loops):
// after a failure it logs the error and sleeps `bad`, after success `good`.
void VariableRepeat(const std::string& name, const std::function<Status()>& op,
                    std::chrono::milliseconds good, std::chrono::milliseconds bad,
                    std::stop_token stop = {});

}  // namespace korva

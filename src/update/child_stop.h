// Ending the programs the agent runs (restic, database dump tools) before
// the agent itself ends for an update: a child left running would keep its
// repository locks, and nobody would report its task.
//
// The children are those the agent started through process:: and has not
// reaped, still its children in its own session (read from /proc). An
// upgrader runs in a session of its own and is never one of them.
//
// Thread-safety: any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <vector>

namespace korva::services {

// The agent's running children in its own session (ended ones waiting to
// be reaped aside).
std::vector<pid_t> RunningChildren();

// Interrupts every running child (SIGINT), waits up to `grace` for them to
// end, kills (SIGKILL) those left and waits up to `kill_wait` more.
// Children that start meanwhile are stopped the same way. Returns the
// number of children stopped.
int StopRunningChildren(std::chrono::milliseconds grace, std::chrono::milliseconds kill_wait);

}  // namespace korva::services

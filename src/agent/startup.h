// Start-up steps of the agent that come before any service: the
// single-instance lock, the upgrade hand-over and the autostart entry.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/autostart.h"

namespace korva::agent {

// Makes writes to a socket or pipe whose reader went away fail with EPIPE
// instead of ending the process (libcurl runs without signals, hiredis and
// the logs write with write(2)). Programs the agent starts get the default
// action back.
void IgnoreBrokenPipes();

// The lock file: "korvanst.lock" in TMPDIR, or /tmp when it is unset or
// empty.
std::string LockDir();
std::string LockPath();

// Takes the single-instance lock on a thread that holds it for the life of
// the process. Ends the process with status 1 when the lock can't be had
// within `wait`, or when the lock file is refused (not a regular file, a
// symbolic link, not writable).
void tryLock(std::chrono::milliseconds wait = std::chrono::seconds(2));

// For an executable named "korvanest-upgrade" (or ".exe"): the names to
// rename from and to, and the executable to start. Nothing otherwise.
struct HandOver {
  std::string old_name;
  std::string new_name;
  std::string new_path;
};
std::optional<HandOver> PlanHandOver(const std::string& exe_path);

// Renames an executable started as "korvanest-upgrade" over "korvanest",
// starts that and ends this process with its effective group id. Returns
// when there is nothing to do or the start failed.
void tryReplaceUpgradeFile(std::chrono::milliseconds settle = std::chrono::seconds(1));

// The agent's own autostart entry for an executable path.
autostart::App AgentApp(const std::string& exe_path);

// Writes the autostart entry when missing, unless a service manager runs
// the agent (services/upgrader_unit.h). Ends the process with status 2
// when the executable's path can't be found.
void tryAutoStartApp();

// Sleeps until the process is ended from outside.
[[noreturn]] void WaitForever();

}  // namespace korva::agent

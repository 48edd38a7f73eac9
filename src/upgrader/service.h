// Starting the agent when a service manager runs it. The agent is then the
// main process of its unit: starting it by hand would put it outside the
// unit, so the upgrader asks the manager to restart the unit instead. The
// agent names its unit in the upgrader's environment when it hands over.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvuprade {

// Names the agent's unit; set by the agent that hands over.
inline constexpr char kUnitEnv[] = "KORVANEST_SYSTEMD_UNIT";
// Set by the service manager in every process it starts.
inline constexpr char kInvocationEnv[] = "INVOCATION_ID";
// Names the descriptor on which the agent that started this program waits
// until it listens.
inline constexpr char kReadyFdEnv[] = "KORVUPRADE_READY_FD";
// The service manager's socket for readiness messages (a unit of
// Type=notify).
inline constexpr char kNotifySocketEnv[] = "NOTIFY_SOCKET";

// Tells whoever started this program that it holds its port, so the agent
// may end: one byte on the descriptor kReadyFdEnv names, and "READY=1" to
// the service manager's kNotifySocketEnv. Removes both variables, so the
// agent started later doesn't take them for its own; call it before any
// other thread runs. Returns what failed, for the log (empty when all
// went, or nobody waits).
std::string NotifyReady();

// A service unit name: letters, digits and ":_.\@-", not starting with a
// dash, ending in ".service".
bool ValidUnitName(std::string_view unit);

// The unit to restart: the value of kUnitEnv when the service manager
// started this process (kInvocationEnv set), else empty. `env` looks a
// variable up (null when unset). An invalid name is returned as is: the
// caller refuses it through UnitRestartCommand.
std::string AgentUnit(const char* (*env)(const char* name));

// The command that restarts `unit` and waits until its main process runs:
// "restart" rather than "start", because the manager may not yet have seen
// the old agent end, and a start of a unit it still takes for running
// would do nothing. Empty when `unit` is not a valid unit name.
std::vector<std::string> UnitRestartCommand(std::string_view unit);

}  // namespace korvuprade

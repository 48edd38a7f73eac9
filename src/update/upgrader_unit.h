// Starting the upgrader for a hand-over, and knowing that it holds its port.
//
// The agent may end only once the upgrader runs and holds its port: an
// upgrader that can't take it ends at once, and nothing would start the
// agent again. So the upgrader signals when it is listening, and the agent
// waits for that signal (at most kUpgraderReadyLimit) before it ends:
//   - as the agent's child, over an inherited pipe: the upgrader writes
//     one byte to the descriptor that kReadyFdEnv names;
//   - under a service manager, as its unit's readiness (Type=notify).
//
// Under a service manager the agent is the main process of its unit, and
// when it ends the manager stops everything left in the unit: an upgrader
// started as the agent's child would die with it. So the agent starts the
// upgrader in a unit of its own (systemd-run) and names its own unit to it;
// the upgrader restarts that unit once the new files are in place. The
// agent's unit sets KORVANEST_SYSTEMD_UNIT (see
// packaging/korvanest.service.in).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/secrets.h"

namespace korva::services {

inline constexpr char kSystemdUnitEnv[] = "KORVANEST_SYSTEMD_UNIT";
// Set by the service manager in every process it starts.
inline constexpr char kInvocationIdEnv[] = "INVOCATION_ID";
// Names the descriptor on which the upgrader signals that it listens.
inline constexpr char kReadyFdEnv[] = "KORVUPRADE_READY_FD";
// How long an upgrader may take to listen on its port.
inline constexpr std::chrono::seconds kUpgraderReadyLimit{30};

// The agent's unit: the value of kSystemdUnitEnv when the service manager
// started this process (kInvocationIdEnv set), else empty.
std::string AgentSystemdUnit(const config::EnvLookup& env = config::GetEnv);

// A service unit name: letters, digits and ":_.\@-", not starting with a
// dash, ending in ".service".
bool ValidServiceUnitName(std::string_view unit);

struct UpgraderUnit {
  std::string agent_unit;  // restarted by the upgrader
  std::string upgrader;    // absolute path of korvuprade
  std::string dir;         // absolute path of the installation
  std::string tmpdir;      // the agent's TMPDIR (where its lock is), or empty
  int agent_pid = 0;       // names the upgrader's unit
};

// The systemd-run command (program name first) that starts the upgrader in
// a transient unit, "korvuprade-<pid>.service", and returns once the
// upgrader has signalled that it listens (the unit is started), or failed
// when it ended first or didn't within kUpgraderReadyLimit. Empty when the
// agent's unit name is not valid.
std::vector<std::string> UpgraderUnitCommand(const UpgraderUnit& u);

// Starts the upgrader `upgrader` for the installation `dir` in its unit,
// for the agent's unit `agent_unit`, and waits (at most a minute) until it
// listens. An error when it doesn't: the agent must then keep running.
Status StartUpgraderUnit(const std::string& agent_unit, const std::string& upgrader,
                         const std::string& dir);

// Starts the upgrader `upgrader` as a child in a session of its own, in
// `dir` (the agent's own directory when "."), its standard input on the
// null device and its other streams the agent's, and waits at most `limit`
// until it signals that it listens. An error when it ended first (its
// port was taken, say) or didn't signal in time (it is then killed): the
// agent must keep running. The child is reaped in the background.
Status StartUpgraderProcess(const std::string& upgrader, const std::string& dir,
                            std::chrono::milliseconds limit = kUpgraderReadyLimit);

}  // namespace korva::services

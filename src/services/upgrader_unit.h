// Handing over to the upgrader when a service manager runs the agent.
//
// The agent is then the main process of its unit, and when it ends the
// manager stops everything left in the unit: an upgrader started as the
// agent's child would die with it. So the agent starts the upgrader in a
// unit of its own (systemd-run) and names its own unit to it; the upgrader
// restarts that unit once the new files are in place. The agent's unit
// sets KORVANEST_SYSTEMD_UNIT (see packaging/korvanest.service.in).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/secrets.h"

namespace korva::services {

inline constexpr char kSystemdUnitEnv[] = "KORVANEST_SYSTEMD_UNIT";
// Set by the service manager in every process it starts.
inline constexpr char kInvocationIdEnv[] = "INVOCATION_ID";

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
// a transient unit, "korvuprade-<pid>.service", and returns once it runs.
// Empty when the agent's unit name is not valid.
std::vector<std::string> UpgraderUnitCommand(const UpgraderUnit& u);

// Starts the upgrader `upgrader` for the installation `dir` in its unit,
// for the agent's unit `agent_unit`, and waits (at most a minute) until it
// runs. An error when it doesn't: the agent must then keep running.
Status StartUpgraderUnit(const std::string& agent_unit, const std::string& upgrader,
                         const std::string& dir);

}  // namespace korva::services

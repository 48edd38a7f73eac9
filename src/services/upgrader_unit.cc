#include "services/upgrader_unit.h"

namespace korva::services {

std::string AgentSystemdUnit(const config::EnvLookup& env) {
  std::optional<std::string> invocation = env(kInvocationIdEnv);
  if (!invocation || invocation->empty()) return "";
  return env(kSystemdUnitEnv).value_or("");
}

bool ValidServiceUnitName(std::string_view unit) {
  constexpr std::string_view kSuffix = ".service";
  if (unit.size() <= kSuffix.size() || unit.size() > 255 || unit.front() == '-') return false;
  if (!unit.ends_with(kSuffix)) return false;
  for (char c : unit) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
              c == '_' || c == '.' || c == '\\' || c == '@' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::vector<std::string> UpgraderUnitCommand(const UpgraderUnit& u) {
  if (!ValidServiceUnitName(u.agent_unit)) return {};
  std::vector<std::string> cmd = {
      "systemd-run",
      "--unit=korvuprade-" + std::to_string(u.agent_pid),
      "--description=korvanest upgrader",
      // Forgotten once it ends, failed or not, so the name can come again.
      "--collect",
      "--quiet",
      // systemd-run returns once the upgrader's program runs, so a failed
      // start is known before the agent ends.
      "--property=Type=exec",
      "--working-directory=" + u.dir,
      std::string("--setenv=") + kSystemdUnitEnv + "=" + u.agent_unit,
  };
  if (!u.tmpdir.empty()) cmd.push_back("--setenv=TMPDIR=" + u.tmpdir);
  cmd.push_back("--");
  cmd.push_back(u.upgrader);
  return cmd;
}

}  // namespace korva::services

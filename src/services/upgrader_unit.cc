/*
 * Builds and runs the systemd-run command that puts the upgrader into a unit of its own.
 * AgentSystemdUnit supplies the agent's unit name, UpgraderUnitCommand validates it and lays out
 * the arguments, and StartUpgraderUnit runs them and turns each way of failing into an error the
 * caller can act on.
 */
#include "services/upgrader_unit.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "common/process.h"

namespace korva::services {

std::string AgentSystemdUnit(const config::EnvLookup& env) {
  std::optional<std::string> invocation = env(kInvocationIdEnv);
  // The unit name counts only together with an invocation id, so setting the name by hand does not
  // select this path.
  if (!invocation || invocation->empty()) return "";
  return env(kSystemdUnitEnv).value_or("");
}

bool ValidServiceUnitName(std::string_view unit) {
  constexpr std::string_view kSuffix = ".service";
  // The suffix alone is refused, so the shortest name is one like "a.service"; a leading dash
  // could be taken for an option.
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
  // A transient unit does not inherit the agent's environment, so TMPDIR has to be handed over
  // explicitly.
  if (!u.tmpdir.empty()) cmd.push_back("--setenv=TMPDIR=" + u.tmpdir);
  // Ends systemd-run's own options; what follows is the program to run.
  cmd.push_back("--");
  cmd.push_back(u.upgrader);
  return cmd;
}

Status StartUpgraderUnit(const std::string& agent_unit, const std::string& upgrader,
                         const std::string& dir) {
  namespace fs = std::filesystem;
  // Paths are made absolute here because the new unit does not start in the agent's working
  // directory.
  std::vector<std::string> cmd = UpgraderUnitCommand(
      {agent_unit, fs::absolute(upgrader).string(), fs::absolute(dir).string(),
       config::GetEnv("TMPDIR").value_or(""), static_cast<int>(::getpid())});
  // Must come before cmd[0] is used: an invalid unit name gives an empty command.
  if (cmd.empty()) {
    return Error(code::kInternal, std::string("invalid unit name in ") + kSystemdUnitEnv + ": " + agent_unit);
  }
  Result<std::string> program = process::LookPath(cmd[0]);
  if (!program.ok()) return program.error();
  process::Options o;
  o.program = *program;
  o.args.assign(cmd.begin() + 1, cmd.end());
  o.stdout_mode = process::Stream::kNull;
  o.stderr_mode = process::Stream::kCollect;
  Result<std::unique_ptr<process::Child>> child = process::Start(o);
  if (!child.ok()) return child.error();
  // This waits for systemd-run, not for the upgrader, which goes on in its own unit.
  if (!(*child)->WaitFor(std::chrono::minutes(1))) {
    (void)(*child)->Kill();
    return Error(code::kInternal, cmd[0] + " did not end within a minute");
  }
  Result<process::ExitStatus> st = (*child)->Wait();
  if (!st.ok()) return st.error();
  if (!st->success()) {
    // Trailing newlines and spaces are trimmed so that the message ends cleanly in the log.
    std::string err = (*child)->Stderr().Tail();
    while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
    return Error(code::kInternal, cmd[0] + ": " + st->Describe() + (err.empty() ? "" : ": " + err));
  }
  return OkStatus();
}

}  // namespace korva::services

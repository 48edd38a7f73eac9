#include "update/upgrader_unit.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include <glog/logging.h>

#include "common/process.h"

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
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == ':' || c == '_' || c == '.' || c == '\\' || c == '@' || c == '-';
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
      // systemd-run returns once the upgrader says it listens on its port
      // (or has failed), so a failed start is known before the agent ends.
      "--property=Type=notify",
      "--property=TimeoutStartSec=" + std::to_string(kUpgraderReadyLimit.count()),
      "--working-directory=" + u.dir,
      std::string("--setenv=") + kSystemdUnitEnv + "=" + u.agent_unit,
  };
  if (!u.tmpdir.empty()) cmd.push_back("--setenv=TMPDIR=" + u.tmpdir);
  cmd.push_back("--");
  cmd.push_back(u.upgrader);
  return cmd;
}

Status StartUpgraderUnit(const std::string& agent_unit, const std::string& upgrader,
                         const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path upgrader_path = fs::absolute(upgrader, ec);
  if (ec) return FromError("path of " + upgrader + ": " + ec.message());
  const fs::path dir_path = fs::absolute(dir, ec);
  if (ec) return FromError("path of " + dir + ": " + ec.message());
  std::vector<std::string> cmd =
      UpgraderUnitCommand({agent_unit, upgrader_path.string(), dir_path.string(),
                           config::GetEnv("TMPDIR").value_or(""), static_cast<int>(::getpid())});
  if (cmd.empty()) {
    return Error(code::kInternal,
                 std::string("invalid unit name in ") + kSystemdUnitEnv + ": " + agent_unit);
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
  if (!(*child)->WaitFor(std::chrono::minutes(1))) {
    (void)(*child)->Kill();
    return Error(code::kInternal, cmd[0] + " did not end within a minute");
  }
  Result<process::ExitStatus> st = (*child)->Wait();
  if (!st.ok()) return st.error();
  if (!st->success()) {
    std::string err = (*child)->Stderr().Tail();
    while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
    return Error(code::kInternal, cmd[0] + ": " + st->Describe() + (err.empty() ? "" : ": " + err));
  }
  return OkStatus();
}

namespace {

constexpr int kReadyFd = 3;

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reaps `pid` on a thread of its own once it ends; true when one runs.
bool ReapLater(pid_t pid) {
  try {
    std::thread([pid] {
      int ignored;
      while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    LOG(WARNING) << "[ update ] no reaper for the upgrader " << pid << ": " << e.what();
    return false;
  }
}

// How `pid`, which has closed its end of the pipe or is past its time,
// ended: it gets a few seconds to end, then is killed.
std::string HowItEnded(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int status = 0;
  for (;;) {
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return "it can't be waited for";
    if (got == pid) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
      }
      if (got != pid) return "it was killed";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFEXITED(status)) return "it ended with exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "it ended by signal " + std::to_string(WTERMSIG(status));
  return "it ended";
}

// Starts `upgrader` in `dir` in a session of its own, `write_end` becoming
// its descriptor kReadyFd; posix_spawn's error number (0: started, `pid`
// set).
int SpawnUpgrader(const std::string& upgrader, const std::string& dir, int write_end, pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  int rc = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The write end becomes the upgrader's descriptor 3 (dup2 clears its
  // close-on-exec); nothing else of the agent's stays open in it.
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, write_end, kReadyFd);
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, kReadyFd + 1);
  if (rc == 0 && dir != ".") rc = ::posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr, &defaults);
  // A session of its own: it outlives the agent's session and process
  // group, and isn't one of the agent's runs that end with it.
  if (rc == 0) {
    rc = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                               POSIX_SPAWN_SETSIGDEF);
  }
  std::vector<std::string> env = process::CurrentEnviron();
  const std::string ready_prefix = std::string(kReadyFdEnv) + "=";
  std::erase_if(env, [&](const std::string& e) { return e.starts_with(ready_prefix); });
  env.push_back(ready_prefix + std::to_string(kReadyFd));
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = upgrader;
  char* argv[] = {program.data(), nullptr};
  if (rc == 0) rc = ::posix_spawn(pid, program.c_str(), &actions, &attr, argv, envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  return rc;
}

// Waits at most `limit` for the started upgrader `pid` to signal on
// `read_end` (closed here) that it listens.
Status AwaitReady(const std::string& upgrader, pid_t pid, int read_end,
                  std::chrono::milliseconds limit) {
  // One byte once it listens; the end of the pipe when it ends first.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string why;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{read_end, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::string("poll: ") + std::strerror(errno);
      break;
    }
    if (n == 0) {
      why = "it did not listen within " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
            " seconds";
      break;
    }
    char byte;
    ssize_t got = ::read(read_end, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got == 1) {
      CloseFd(read_end);
      ReapLater(pid);
      return OkStatus();
    }
    CloseFd(read_end);
    return FromError(upgrader + " did not take its port: " + HowItEnded(pid));
  }
  CloseFd(read_end);
  ::kill(pid, SIGKILL);
  return FromError(upgrader + " did not take its port: " + why + "; " + HowItEnded(pid));
}

}  // namespace

Status StartUpgraderProcess(const std::string& upgrader, const std::string& dir,
                            std::chrono::milliseconds limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return FromError(std::string("start ") + upgrader + ": pipe: " + std::strerror(errno));
  }
  int read_end = fds[0], write_end = fds[1];
  pid_t pid = -1;
  const int rc = SpawnUpgrader(upgrader, dir, write_end, &pid);
  CloseFd(write_end);
  if (rc != 0) {
    CloseFd(read_end);
    return FromError("fork/exec " + upgrader + ": " + std::strerror(rc));
  }
  return AwaitReady(upgrader, pid, read_end, limit);
}

}  // namespace korva::services

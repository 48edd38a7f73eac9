// korvuprade: unpacks the upgrade package "korvanest-upgrade.up" over the
// installation (the working directory), deletes it and starts the agent
// again. It takes the port first, so a second upgrader ends before touching
// anything, and tells the agent that handed over that it holds it (only
// then does the agent end: upgrader/service.h); then waits until that
// agent has ended; reads
// and checks the whole package into a staging directory; and only then
// moves the files into place. Any failure from there on puts the old
// installation back, starts the agent that is installed and ends with 1.
// Under a service manager "starting the agent" is a restart of its unit
// (upgrader/service.h), so the agent runs inside its unit again.
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "upgrader/install.h"
#include "upgrader/listener.h"
#include "upgrader/service.h"

extern char** environ;

namespace korvuprade {
namespace {

constexpr int kDefaultPort = 58869;
constexpr char kPackage[] = "korvanest-upgrade.up";
constexpr char kVersionMarker[] = "korvanest-upgrade.version";
constexpr char kFailedMarker[] = "korvanest-upgrade.failed";
// How long the agent that handed over may take to end.
constexpr auto kAgentEndLimit = std::chrono::seconds(60);
// How long the service manager may take to restart the agent's unit: the
// processes the old agent left in it get their stop time (90 s by default)
// first.
constexpr auto kUnitStartLimit = std::chrono::seconds(150);

// One line on standard error, after the date and time.
void Log(const std::string& message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

[[noreturn]] void End(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

// This program's directory, found at start: once this program has been
// replaced, its path names the file kept aside.
std::string SelfDir() {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    Log(std::string("fail to executable path :") + std::strerror(errno));
    return "";
  }
  std::string exe(self, static_cast<size_t>(n));
  return exe.substr(0, exe.rfind('/') + 1);
}
const std::string& OwnDir() {
  static const std::string dir = SelfDir();
  return dir;
}

// `name` in an absolute directory of the search path; empty when absent.
std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return "";
  std::string dirs = path;
  size_t i = 0;
  while (i <= dirs.size()) {
    size_t j = dirs.find(':', i);
    if (j == std::string::npos) j = dirs.size();
    std::string dir = dirs.substr(i, j - i);
    i = j + 1;
    if (dir.empty() || dir[0] != '/') continue;  // never the working directory
    std::string candidate = dir + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

// The agent's program: "korvanest" on the search path, else beside this
// program.
std::string AgentPath() {
  std::string found = FindOnPath("korvanest");
  return found.empty() ? OwnDir() + "korvanest" : found;
}

// Restarts the agent's unit through the service manager and waits for the
// outcome, at most kUnitStartLimit.
bool RestartUnit(const std::string& unit, std::string* error) {
  std::vector<std::string> command = UnitRestartCommand(unit);
  if (command.empty()) {
    *error = "invalid unit name [" + unit + "] in " + kUnitEnv;
    return false;
  }
  std::string program = FindOnPath(command[0]);
  if (program.empty()) {
    *error = command[0] + " not found on the search path";
    return false;
  }
  std::vector<char*> argv;
  for (std::string& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    *error = "fork/exec " + program + ": " + std::strerror(rc);
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + kUnitStartLimit;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
      *error = program + " restart " + unit + " failed with status " +
               std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
      return false;
    }
    if (done < 0 && errno != EINTR) {
      *error = std::string("wait for ") + program + ": " + std::strerror(errno);
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      *error = program + " restart " + unit + " did not end within " +
               std::to_string(kUnitStartLimit.count()) + " seconds";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Starts the agent with no arguments in the working directory, its standard
// streams on the null device, in a session of its own. Not waited for.
// Under a service manager, restarts the agent's unit instead.
bool StartAgent(std::string* error) {
  static const std::string unit = AgentUnit([](const char* name) -> const char* { return std::getenv(name); });
  if (!unit.empty()) return RestartUnit(unit, error);
  std::string program = AgentPath();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    *error = "fork/exec " + program + ": " + std::strerror(rc);
    return false;
  }
  return true;
}

// Waits until the agent that handed over has ended: it holds its lock file
// while it runs. Returns the descriptor holding the lock (-1 when there is
// no lock file to take), or -2 with `error` set when the agent still runs
// at the limit.
int WaitForAgent(std::string* error) {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/korvanst.lock";
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;  // no agent could hold it
  auto deadline = std::chrono::steady_clock::now() + kAgentEndLimit;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      ::close(fd);
      return -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      *error = "korvanest is still running: its lock [" + path + "] was held for " +
               std::to_string(kAgentEndLimit.count()) + " seconds";
      return -2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Names the version that failed for the agent: the marker it left becomes
// "korvanest-upgrade.failed".
void MarkFailed(int root) {
  if (::renameat(root, kVersionMarker, root, kFailedMarker) == 0 || errno != ENOENT) return;
  int fd = ::openat(root, kFailedMarker, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  static constexpr char kUnknown[] = "unknown\n";
  if (::write(fd, kUnknown, sizeof kUnknown - 1) < 0) Log(std::string("fail to write marker: ") + std::strerror(errno));
  ::close(fd);
}

struct Run {
  int root = -1;
  int lock = -1;
  Installation* installation = nullptr;

  // Puts the old installation back, starts the installed agent, ends with 1.
  [[noreturn]] void Fail(const std::string& message) {
    Log(message);
    if (installation != nullptr) {
      std::vector<std::string> kept = installation->Rollback();
      for (const std::string& k : kept) Log("fail to restore [" + k + "]");
      if (kept.empty()) installation->RemoveStage();
    }
    if (root >= 0) MarkFailed(root);
    if (lock >= 0) ::close(lock);
    std::string error;
    if (!StartAgent(&error)) Log("fail to start korvanest process: " + error);
    End(1);
  }
};

std::string FailureMessage(const PackageFailure& f) {
  switch (f.kind) {
    case PackageFailure::kGzip:
      return "fail to gzip decompressor: " + f.message;
    case PackageFailure::kTar:
      return "fail to tar decompressor: " + f.message;
    case PackageFailure::kRefused:
      return "refused entry [" + f.entry + "]: " + f.message;
    case PackageFailure::kSink:
      break;
  }
  return f.message;
}

[[noreturn]] void Upgrade() {
  Run run;
  run.root = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (run.root < 0) run.Fail(std::string("fail to open [.]: ") + std::strerror(errno));

  std::string error;
  run.lock = WaitForAgent(&error);
  if (run.lock == -2) run.Fail(error);

  int package = ::openat(run.root, kPackage, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (package < 0) {
    run.Fail(std::string("fail to open [") + kPackage + "]: open " + kPackage + ": " + std::strerror(errno));
  }
  Installation installation(run.root, ".korvuprade-" + std::to_string(::getpid()));
  error = installation.Prepare();
  if (!error.empty()) run.Fail(error);
  run.installation = &installation;
  if (std::optional<PackageFailure> f = ReadPackage(package, installation)) run.Fail(FailureMessage(*f));
  ::close(package);

  error = installation.Install();
  if (!error.empty()) run.Fail(error);
  if (::unlinkat(run.root, kPackage, 0) != 0) {
    run.Fail(std::string("fail to remove file [") + kPackage + "]: " + std::strerror(errno));
  }
  if (run.lock >= 0) ::close(run.lock);
  run.lock = -1;
  if (!StartAgent(&error)) run.Fail("fail to start korvanest process: " + error);
  installation.RemoveStage();
  End(static_cast<int>(::getegid()));
}

}  // namespace
}  // namespace korvuprade

int main(int argc, char** argv) {
  (void)argv;
  if (argc > 1) {
    std::fprintf(stderr, "usage: korvuprade (no arguments; run in the installation directory)\n");
    return 2;
  }
  int port = korvuprade::kDefaultPort;
  // Tests run the upgrader on a port of their own.
  if (const char* p = std::getenv("KORVUPRADE_PORT"); p != nullptr && *p != '\0') {
    char* end = nullptr;
    long v = std::strtol(p, &end, 10);
    if (*end != '\0' || v < 1 || v > 65535) {
      std::fprintf(stderr, "korvuprade: invalid KORVUPRADE_PORT %s\n", p);
      return 2;
    }
    port = static_cast<int>(v);
  }
  std::string error;
  int listener = korvuprade::Listen(port, &error);
  if (listener < 0) {
    korvuprade::Log("ListenAndServe: " + error);
    korvuprade::End(1);
  }
  // The agent that handed over ends once it hears this, not before: had
  // the port been taken, it would keep running.
  if (std::string e = korvuprade::NotifyReady(); !e.empty()) korvuprade::Log("fail to signal readiness: " + e);
  korvuprade::OwnDir();
  std::thread(korvuprade::Serve, listener).detach();
  korvuprade::Upgrade();
}

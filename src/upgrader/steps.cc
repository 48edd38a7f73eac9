#include "upgrader/steps.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "upgrader/listener.h"
#include "upgrader/service.h"
#include "upgrader/spawn.h"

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

// The agent's program: "korvanest" on the search path, else beside this
// program.
std::string AgentPath() {
  std::string found = FindOnPath("korvanest");
  return found.empty() ? OwnDir() + "korvanest" : found;
}

// Restarts the agent's unit through the service manager and waits for the
// outcome, at most kUnitStartLimit.
std::string RestartUnit(const std::string& unit) {
  std::vector<std::string> command = UnitRestartCommand(unit);
  if (command.empty()) return "invalid unit name [" + unit + "] in " + kUnitEnv;
  Spawn restart{FindOnPath(command[0]), command};
  if (restart.program.empty()) return command[0] + " not found on the search path";
  restart.wait = kUnitStartLimit;
  return SpawnAndWait(restart);
}

// Starts the agent with no arguments in the working directory, its standard
// streams on the null device, in a session of its own. Not waited for.
// Under a service manager, restarts the agent's unit instead. Returns what
// failed; empty when it started.
std::string StartKorvanestProcess() {
  static const std::string unit =
      AgentUnit([](const char* name) -> const char* { return std::getenv(name); });
  if (!unit.empty()) return RestartUnit(unit);
  std::string program = AgentPath();
  Spawn agent{program, {program}};
  agent.detached = true;
  return SpawnAndWait(agent);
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
  int fd =
      ::openat(root, kFailedMarker, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  static constexpr char kUnknown[] = "unknown\n";
  if (::write(fd, kUnknown, sizeof kUnknown - 1) < 0) {
    Log(std::string("fail to write marker: ") + std::strerror(errno));
  }
  ::close(fd);
}

// How the upgrader words a package it refuses.
constexpr korva::package::FailureWords kPackageWords{
    "fail to gzip decompressor: ", "fail to tar decompressor: ", "refused entry ["};

}  // namespace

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

void End(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

std::optional<int> PortToHold() {
  const char* p = std::getenv("KORVUPRADE_PORT");
  if (p == nullptr || *p == '\0') return kDefaultPort;
  char* end = nullptr;
  long v = std::strtol(p, &end, 10);
  if (*end != '\0' || v < 1 || v > 65535) {
    std::fprintf(stderr, "korvuprade: invalid KORVUPRADE_PORT %s\n", p);
    return std::nullopt;
  }
  return static_cast<int>(v);
}

void TakePort(int port) {
  std::string error;
  int listener = Listen(port, &error);
  if (listener < 0) {
    Log("ListenAndServe: " + error);
    End(1);
  }
  // The agent that handed over ends once it hears this, not before: had
  // the port been taken, it would keep running.
  if (std::string e = NotifyReady(); !e.empty()) Log("fail to signal readiness: " + e);
  OwnDir();
  std::thread(Serve, listener).detach();
}

void Upgrade::Fail(const std::string& message) {
  Log(message);
  if (installation) {
    std::vector<std::string> kept = installation->Rollback();
    for (const std::string& k : kept) Log("fail to restore [" + k + "]");
    if (kept.empty()) installation->RemoveStage();
  }
  if (root >= 0) MarkFailed(root);
  if (lock >= 0) ::close(lock);
  if (std::string error = StartKorvanestProcess(); !error.empty()) {
    Log("fail to start korvanest process: " + error);
  }
  End(1);
}

void AwaitAgentEnd(Upgrade& run) {
  run.root = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (run.root < 0) run.Fail(std::string("fail to open [.]: ") + std::strerror(errno));
  std::string error;
  run.lock = WaitForAgent(&error);
  if (run.lock == -2) run.Fail(error);
}

void StagePackage(Upgrade& run) {
  int package = ::openat(run.root, kPackage, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (package < 0) {
    run.Fail(std::string("fail to open [") + kPackage + "]: open " + kPackage + ": " +
             std::strerror(errno));
  }
  Installation& installation =
      run.installation.emplace(run.root, ".korvuprade-" + std::to_string(::getpid()));
  if (std::string error = installation.Prepare(); !error.empty()) {
    run.installation.reset();  // no stage: nothing to put back
    run.Fail(error);
  }
  if (std::optional<PackageFailure> f = ReadPackage(package, installation)) {
    run.Fail(korva::package::Describe(*f, kPackageWords));
  }
  ::close(package);
}

void InstallPackage(Upgrade& run) {
  if (std::string error = run.installation->Install(); !error.empty()) run.Fail(error);
  if (::unlinkat(run.root, kPackage, 0) != 0) {
    run.Fail(std::string("fail to remove file [") + kPackage + "]: " + std::strerror(errno));
  }
}

void StartNewAgent(Upgrade& run) {
  if (run.lock >= 0) ::close(run.lock);
  run.lock = -1;
  if (std::string error = StartKorvanestProcess(); !error.empty()) {
    run.Fail("fail to start korvanest process: " + error);
  }
  run.installation->RemoveStage();
  End(static_cast<int>(::getegid()));
}

}  // namespace korvuprade

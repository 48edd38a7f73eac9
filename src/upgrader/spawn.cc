/*
 * Runs a program through posix_spawn, polls until it ends if a wait is set, and looks programs up
 * in PATH. SpawnAndWait builds the argument array, keeps a SpawnSetup alive for the length of the
 * spawn call and then passes the child's pid to WaitFor. Failures come back as text, so an empty
 * result means success.
 */
#include "upgrader/spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace korvuprade {
namespace {

// Owns the file actions and attributes of one posix_spawn.
class SpawnSetup {
 public:
  explicit SpawnSetup(bool detached) : detached_(detached) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_init(&attr_);
    // Without detachment the attributes stay unused: attr() gives null and the child inherits this
    // process's session and signal mask.
    if (!detached_) return;
    posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so SIGPIPE is reset explicitly. Both signal
    // sets take effect only through the flags set below.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setflags(&attr_,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  // A copy would destroy the same actions and attributes twice.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return detached_ ? &attr_ : nullptr; }

 private:
  bool detached_;
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// The program and its arguments after the first, for messages.
std::string CommandLine(const Spawn& spawn) {
  std::string line = spawn.program;
  for (size_t i = 1; i < spawn.args.size(); ++i) line += " " + spawn.args[i];
  return line;
}

// Waits until `pid` ends, at most `spawn.wait`; at the limit kills it.
std::string WaitFor(pid_t pid, const Spawn& spawn) {
  auto deadline = std::chrono::steady_clock::now() + spawn.wait;
  for (;;) {
    int status = 0;
    // Polling without blocking leaves room for the limit. The child is checked before the
    // deadline, so one that has already ended is reported by its status and not killed.
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
      // A child ended by SIGKILL, signal 9, is reported as 128 + 9 = 137, as shells do.
      return CommandLine(spawn) + " failed with status " +
             std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    if (done < 0 && errno != EINTR) {
      return std::string("wait for ") + spawn.program + ": " + std::strerror(errno);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return CommandLine(spawn) + " did not end within " + std::to_string(spawn.wait.count()) +
             " seconds";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

std::string SpawnAndWait(const Spawn& spawn) {
  // argv needs pointers to non-const characters, so they point into this copy, which must not
  // change until posix_spawn returns.
  std::vector<std::string> args = spawn.args;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc;
  {
    SpawnSetup setup(spawn.detached);
    rc = ::posix_spawn(&pid, spawn.program.c_str(), setup.actions(), setup.attr(), argv.data(),
                       environ);
  }
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return "fork/exec " + spawn.program + ": " + std::strerror(rc);
  if (spawn.wait.count() == 0) return "";
  return WaitFor(pid, spawn);
}

std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return "";
  std::string dirs = path;
  size_t i = 0;
  // For "/bin:/usr/bin", 13 characters long, i takes the values 0, 5 and 14, and 14 ends the loop.
  while (i <= dirs.size()) {
    size_t j = dirs.find(':', i);
    if (j == std::string::npos) j = dirs.size();
    std::string dir = dirs.substr(i, j - i);
    i = j + 1;
    if (dir.empty() || dir[0] != '/') continue;  // never the working directory
    std::string candidate = dir + "/" + name;
    struct stat st;
    // access alone would also accept a directory, where X_OK means search permission.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

}  // namespace korvuprade

/*
 * Runs a program for a test through fork and execve, with its output going to files under /tmp
 * instead of pipes, so a child that writes much never blocks on an unread pipe. The constructor
 * returns while the program runs; Wait polls for its end, and Stdout and Stderr read the files at
 * whatever point the test asks. The destructor ends a child that was not reaped, hands both files
 * to KeepLog and only then unlinks them.
 */
#include "support/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"
#include "support/test_logs.h"

extern char** environ;

namespace korva::testing {

std::string BuildDir() {
  const char* d = std::getenv("KORVA_BUILD_DIR");
  return d != nullptr ? d : "build";
}

Child::Child(const std::string& program, const ChildOptions& opts) {
  static int counter = 0;
  // The pid keeps test processes running side by side apart, and the counter separates the
  // children of one process: process 4321 gives its first child the base /tmp/korva-child.4321.0.
  std::string base = "/tmp/korva-child." + std::to_string(::getpid()) + "." +
                     std::to_string(counter++);
  name_ = program.substr(program.rfind('/') + 1);
  out_path_ = base + ".out";
  err_path_ = base + ".err";
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    if (opts.new_process_group) ::setpgid(0, 0);
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    for (const auto& [k, v] : opts.env) {
      if (v.empty()) {
        ::unsetenv(k.c_str());
      } else {
        ::setenv(k.c_str(), v.c_str(), 1);
      }
    }
    // Status 127 stands for a failed chdir as well as a failed execve. _exit is used because exit
    // would run the atexit handlers and flush the stdio buffers copied from the test process.
    if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) ::_exit(127);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : opts.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execve(program.c_str(), argv.data(), environ);
    ::_exit(127);
  }
}

Child::~Child() {
  if (!reaped_) {
    KillGroup();
    Wait(std::chrono::seconds(5));
  }
  KeepLog(out_path_, name_ + ".out");
  KeepLog(err_path_, name_ + ".err");
  ::unlink(out_path_.c_str());
  ::unlink(err_path_.c_str());
}

// The negative pid addresses the group that the child leads. The second kill reaches the child
// itself when it leads none, because new_process_group is off or its setpgid has not run yet.
void Child::KillGroup() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }
}

std::optional<int> Child::Wait(std::chrono::milliseconds limit) {
  if (reaped_) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // The sign tells the two endings apart: exit(3) gives 3, death by SIGKILL gives -9.
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return -WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string Child::Stdout() const { return ReadFile(out_path_); }
std::string Child::Stderr() const { return ReadFile(err_path_); }

}  // namespace korva::testing

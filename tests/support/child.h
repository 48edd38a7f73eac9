// Runs a program for a test: arguments, environment changes, working
// directory, captured output, and a bounded wait.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korva::testing {

struct ChildOptions {
  std::vector<std::string> args;           // after the program
  std::map<std::string, std::string> env;  // set (or, when empty, unset)
  std::string cwd;                         // empty: the test's own
  bool new_process_group = true;           // so the test can end it all
};

class Child {
 public:
  Child(const std::string& program, const ChildOptions& opts);
  ~Child();  // kills the process group if still running

  pid_t pid() const { return pid_; }
  // Exit status, or nullopt when it did not end within `limit` (or died by
  // a signal: then -signal).
  std::optional<int> Wait(std::chrono::milliseconds limit);
  void KillGroup();
  // Everything written so far to stdout / stderr.
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string name_;  // the program's file name
  std::string out_path_, err_path_;
};

std::string BuildDir();  // where the programs were built

}  // namespace korva::testing

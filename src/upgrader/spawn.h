// Starting the programs the upgrader hands over to: the agent itself, or the
// service manager's command that restarts the agent's unit. For example:
//
//   Spawn restart{program, {"systemctl", "restart", unit}};
//   restart.wait = std::chrono::seconds(150);
//   if (std::string error = SpawnAndWait(restart); !error.empty()) Log(error);
//
// Guarantees: the child's standard input is the null device; a child that
// is waited for is always reaped (at the limit it is killed first); a child
// that is not waited for is left to run on its own.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace korvuprade {

// How a program is started.
struct Spawn {
  std::string program;            // the file to run
  std::vector<std::string> args;  // args[0] first
  // In a session of its own, its output and errors on the null device, no
  // signal blocked and SIGPIPE at its default: for a program that outlives
  // this one. Else it shares this program's output and errors.
  bool detached = false;
  // How long it may take to end; zero: it is not waited for.
  std::chrono::seconds wait{0};
};

// Starts `spawn.program` and, with a `wait`, waits until it ends. Returns an
// empty text when it started (and, waited for, ended with status 0), else
// why not:
//   "fork/exec <program>: <reason>"
//   "<command> failed with status <n>"   (exit status, or 128 + signal)
//   "wait for <program>: <reason>"
//   "<command> did not end within <wait> seconds"
// where <command> is the program followed by args[1...], space-separated.
std::string SpawnAndWait(const Spawn& spawn);

// `name` in an absolute directory of the search path (never the working
// directory), as a regular executable file; empty when absent.
std::string FindOnPath(const std::string& name);

}  // namespace korvuprade

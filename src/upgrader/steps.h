// The upgrader's steps, in the order main takes them:
//
//   TakePort(port);            // a second upgrader ends here
//   Upgrade run;
//   AwaitAgentEnd(run);        // the agent that handed over has ended
//   StagePackage(run);         // the whole package read and checked
//   InstallPackage(run);       // its files in place, the package deleted
//   StartNewAgent(run);        // never returns
//
// Any failure from AwaitAgentEnd on puts the old installation back (what
// was already moved), marks the version as failed, starts the agent that is
// installed and ends the process with 1. Nothing here returns an error: a
// step either goes on or ends the process.
#pragma once

#include <optional>
#include <string>

#include "upgrader/install.h"

namespace korvuprade {

// One line on standard error, after the date and time.
void Log(const std::string& message);

// Flushes the standard streams and ends the process with `status`, running
// no destructors (the listener thread still serves).
[[noreturn]] void End(int status);

// The port to hold: KORVUPRADE_PORT (tests run the upgrader on one of their
// own), else the upgrader's default. Nullopt, after saying why on standard
// error, when the variable holds no port number.
std::optional<int> PortToHold();

// Listens on `port`, tells whoever started this program that it holds it,
// and answers on it from a thread of its own. Ends the process with 1 when
// the port is taken. Call it before any other thread runs.
void TakePort(int port);

// What the steps share, and what a failure puts back.
struct Upgrade {
  int root = -1;  // the installation: the working directory
  int lock = -1;  // the agent's lock file, held once the agent has ended
  // Set once its staging directory exists.
  std::optional<Installation> installation;

  // Puts the old installation back, starts the installed agent, ends with 1.
  [[noreturn]] void Fail(const std::string& message);
};

// Opens the installation and waits until the agent that handed over has
// ended.
void AwaitAgentEnd(Upgrade& run);

// Reads and checks the whole package into a staging directory.
void StagePackage(Upgrade& run);

// Moves the staged files into place and deletes the package.
void InstallPackage(Upgrade& run);

// Starts the new agent, removes the stage and ends the process.
[[noreturn]] void StartNewAgent(Upgrade& run);

}  // namespace korvuprade

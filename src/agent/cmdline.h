// The agent's command line: "config", "version" and the logger's options.
#pragma once

#include <string>
#include <vector>

namespace korva::agent {

struct ParseOutcome {
  enum Kind { kOk, kHelp, kError } kind = kOk;
  std::string error;  // for kError
};

// Parses options (one or two dashes, "=value" or the next argument, a
// boolean alone) up to the first argument that isn't one, and stores them
// in the process-wide flags.
ParseOutcome ParseCommandLine(const std::vector<std::string>& args);

// The list of options, for help and errors.
std::string Usage(const std::string& program);

// Handles the outcome: help ends with status 0, an error with status 2,
// after the list is written to standard error.
void ParseCommandLineOrExit(int argc, char** argv);

const std::string& ConfigFlag();
bool VersionFlag();

}  // namespace korva::agent

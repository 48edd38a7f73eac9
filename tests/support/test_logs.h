// Where tests leave what the programs they ran wrote (captured output, log
// files), so that a check run after every other test can search all of it
// for the secrets the run used. The place is KORVA_TEST_LOG_DIR; when it is
// unset nothing is kept.
#pragma once

#include <string>
#include <string_view>

namespace korva::testing {

// The shared log directory, or "" when logs aren't kept.
std::string TestLogDir();

// Copies the file at `path` into the log directory under a unique name
// beginning with `name`.
void KeepLog(const std::string& path, std::string_view name);

// Copies every regular file below `dir` (log files, captured output) into
// the log directory.
void KeepLogsBelow(const std::string& dir);

// Adds a secret the run used (a password, a token, a key) to the list the
// search looks for. Empty values are ignored.
void RecordSecret(std::string_view secret);

}  // namespace korva::testing

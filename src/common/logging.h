// Logger set-up and helpers that keep secrets out of log lines.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace korva::logging {

// Starts glog with the agent's line prefix:
//   I1215 14:09:43.123456   12345 file.cc:12] message
// (level letter, MMDD, time with microseconds, process id in 7 columns,
// source file base name and line).
void Init(const char* argv0);

// Flushes every log file and standard streams; safe to call from any thread.
void Flush();

// Flushes and ends the process at once with `status`.
[[noreturn]] void Exit(int status);

// The stand-in written instead of a secret: nothing of the value is shown.
std::string Mask(std::string_view secret);

// Replaces the string values of the named members (any depth, keys matched
// ignoring case) in a JSON text with the mask. Text that isn't JSON is
// returned masked whole when it contains any of the names.
std::string MaskJsonFields(std::string_view json_text,
                           std::initializer_list<std::string_view> names);

}  // namespace korva::logging

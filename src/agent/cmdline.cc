/*
 * Reads the command line into two places: the agent's own options go to variables in this file,
 * the logger's to gflags. ParseCommandLineOrExit drops the program name, hands the rest to
 * ParseCommandLine and turns the outcome into an exit or a plain return. Options are stored one by
 * one as they are read, so those before a faulty one stay set. The two variables have no lock, so
 * parsing must be over before other threads read them.
 */
#include "agent/cmdline.h"

#include <gflags/gflags.h>

#include <array>
#include <cstdlib>
#include <iostream>
#include <string_view>

namespace korva::agent {
namespace {

// Our own options live here; the logger's options are gflags flags.
std::string g_config = "conf/conf.ini";
bool g_version = false;

// The options of the set: ours and the logger's.
constexpr std::array<std::string_view, 9> kOptions = {
    "alsologtostderr", "config", "log_backtrace_at", "log_dir", "logtostderr",
    "stderrthreshold", "v",      "version",          "vmodule",
};

bool Known(std::string_view name) {
  for (auto o : kOptions) {
    if (o == name) return true;
  }
  return false;
}

// Only these exact spellings count: "yes" or "tRue" fails and leaves *out as it was. The comma
// expression assigns first and then returns true.
bool ParseBool(std::string_view v, bool* out) {
  for (auto t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return *out = true, true;
  }
  for (auto f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return *out = false, true;
  }
  return false;
}

}  // namespace

ParseOutcome ParseCommandLine(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // An empty argument, a lone "-" or a word without a dash ends the options. The arguments from
    // there on are not looked at, and the outcome is still kOk.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--" ends the options
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return {ParseOutcome::kError, "bad flag syntax: " + s};
    }
    // Steps past the option now, so that args[i] below is the argument after it.
    ++i;
    bool has_value = false;
    std::string value;
    // Splits at the first '=' only: "--vmodule=a=1" gives the name "vmodule" and the value "a=1".
    // The value is copied out before resize cuts it off.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    if (name == "h" || name == "help") return {ParseOutcome::kHelp, ""};
    if (!Known(name)) return {ParseOutcome::kError, "flag provided but not defined: -" + name};

    gflags::CommandLineFlagInfo info;
    if (name == "config") {
      info.type = "string";
    } else if (name == "version") {
      info.type = "bool";
    } else {
      // A flag that gflags doesn't have leaves the type empty; it is then read as one that takes a
      // value, and setting it ends in an error.
      gflags::GetCommandLineFlagInfo(name.c_str(), &info);
    }
    if (info.type == "bool") {
      bool b = true;
      // A boolean takes its value only after '='. "-version false" therefore sets true, and the
      // loop then stops at the word "false".
      if (has_value && !ParseBool(value, &b)) {
        return {ParseOutcome::kError, "invalid boolean value \"" + value + "\" for -" + name};
      }
      value = b ? "true" : "false";
    } else if (!has_value) {
      if (i >= args.size()) return {ParseOutcome::kError, "flag needs an argument: -" + name};
      // The next argument is taken whatever it looks like: "-config -v" makes "-v" the file name.
      value = args[i++];
    }
    if (name == "config") {
      g_config = value;
    } else if (name == "version") {
      g_version = value == "true";
    } else if (gflags::SetCommandLineOption(name.c_str(), value.c_str()).empty()) {
      return {ParseOutcome::kError, "invalid value \"" + value + "\" for flag -" + name};
    }
  }
  return {};
}

std::string Usage(const std::string& program) {
  std::string out = "Usage of " + program + ":\n";
  for (auto name : kOptions) {
    gflags::CommandLineFlagInfo info;
    if (name == "config") {
      info.name = "config", info.type = "string", info.description = "config file",
      info.default_value = "conf/conf.ini";
    } else if (name == "version") {
      info.name = "version", info.type = "bool", info.description = "query version information",
      info.default_value = "false";
    } else if (!gflags::GetCommandLineFlagInfo(std::string(name).c_str(), &info)) {
      continue;
    }
    out += "  -" + info.name;
    if (info.type != "bool") out += " " + info.type;
    out += "\n    \t" + info.description;
    // Defaults that amount to "off" are left out: "config" shows its path, "version" shows
    // nothing.
    if (!info.default_value.empty() && info.default_value != "false" && info.default_value != "0") {
      out += " (default \"" + info.default_value + "\")";
    }
    out += "\n";
  }
  return out;
}

void ParseCommandLineOrExit(int argc, char** argv) {
  // With argc 0 there is no program name to skip, and both ends of the range are argv, which gives
  // an empty list.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string program = argc > 0 ? argv[0] : "korvanest";
  ParseOutcome r = ParseCommandLine(args);
  if (r.kind == ParseOutcome::kHelp) {
    std::cerr << Usage(program);
    std::exit(0);
  }
  if (r.kind == ParseOutcome::kError) {
    std::cerr << r.error << "\n" << Usage(program);
    std::exit(2);
  }
}

const std::string& ConfigFlag() { return g_config; }
bool VersionFlag() { return g_version; }

}  // namespace korva::agent

// Desktop autostart entries ("Desktop Entry" files in the user's autostart
// directory).
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace korva::autostart {

struct App {
  std::string Name;               // file name without ".desktop"
  std::vector<std::string> Exec;  // program path, then arguments
  std::string DisplayName;
  std::string Icon;  // empty: no Icon line
};

// `XDG_CONFIG_HOME`, else `HOME`/.config, joined with "autostart".
std::string AutostartDir();

// The directory entries are written to; fixed at first use.
const std::string& autostartDir();

std::string EntryPath(const App& app, const std::string& dir = autostartDir());

// True when anything exists at the entry's path.
bool IsEnabled(const App& app, const std::string& dir = autostartDir());
Status Enable(const App& app, const std::string& dir = autostartDir());
Status Disable(const App& app, const std::string& dir = autostartDir());

// The entry file's text.
std::string EntryContent(const App& app);
// Each element in double quotes with escapes, separated by one blank.
std::string QuoteExec(const std::vector<std::string>& exec);

}  // namespace korva::autostart

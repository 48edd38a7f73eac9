// Small helpers for files the agent writes itself.
#pragma once

#include <string_view>

namespace korva::files {

// Writes all of `bytes` to the descriptor `fd`, resuming after signals and
// short writes. False on failure, with errno saying why.
bool WriteAll(int fd, std::string_view bytes);

}  // namespace korva::files

// Text that may not be UTF-8: file names are bytes, and a name the host
// holds needn't be valid text. JSON and websocket text frames must be, so
// such a name is shown with U+FFFD for each byte that isn't part of a
// valid sequence, and carried exactly as its bytes percent-encoded.
//
//   if (!utf8::Valid(path)) o["path_bytes"] = utf8::PercentBytes(path);
//   o["path"] = utf8::Display(path);
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korva::utf8 {

// The length of the well-formed sequence at `at` of `text` (1 to 4), or 0
// when the byte there begins none (or `at` is past the end).
std::size_t SequenceLength(std::string_view text, std::size_t at);

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or
// code points past U+10FFFF).
bool Valid(std::string_view text);

// `text` with each byte that starts no valid sequence replaced by U+FFFD;
// valid text comes back as it is.
std::string Display(std::string_view text);

// Every byte but the unreserved ASCII characters (letters, digits, "-._~")
// and "/" as "%XX": a form that a query parameter or JSON carries exactly.
std::string PercentBytes(std::string_view bytes);

}  // namespace korva::utf8

// Text helpers (ASCII only) for std::string_view.
//
// The Abseil on this platform has a string_view of its own that doesn't
// convert to or from std::string_view, so these forward to Abseil's
// functions and convert at the edge; callers stay on std::string_view.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/string_view.h"

namespace korva::strings {

inline absl::string_view ToAbsl(std::string_view s) { return {s.data(), s.size()}; }
inline std::string_view FromAbsl(absl::string_view s) { return {s.data(), s.size()}; }

inline bool EqualFold(std::string_view a, std::string_view b) {
  return absl::EqualsIgnoreCase(ToAbsl(a), ToAbsl(b));
}

inline std::string ToLower(std::string_view s) { return absl::AsciiStrToLower(ToAbsl(s)); }

inline std::string_view Trim(std::string_view s) {
  return FromAbsl(absl::StripAsciiWhitespace(ToAbsl(s)));
}
inline std::string_view TrimLeft(std::string_view s) {
  return FromAbsl(absl::StripLeadingAsciiWhitespace(ToAbsl(s)));
}
inline std::string_view TrimRight(std::string_view s) {
  return FromAbsl(absl::StripTrailingAsciiWhitespace(ToAbsl(s)));
}

inline bool ContainsFold(std::string_view haystack, std::string_view needle) {
  // This Abseil predates StrContainsIgnoreCase.
  return absl::StrContains(ToLower(haystack), ToLower(needle));
}

// Calls fn(key, value) for each "key=value" piece of a text such as a
// header's parameters ("a=1; b=\"2\""), with blanks trimmed and double
// quotes around the value removed. Pieces without "=" are skipped; `fn`
// returns false to stop.
template <class F>
void ForEachKeyValue(std::string_view text, char separator, F&& fn) {
  while (!text.empty()) {
    std::size_t sep = text.find(separator);
    std::string_view part = Trim(text.substr(0, sep));
    text = sep == std::string_view::npos ? std::string_view() : text.substr(sep + 1);
    std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view v = Trim(part.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (!fn(Trim(part.substr(0, eq)), v)) return;
  }
}

}  // namespace korva::strings

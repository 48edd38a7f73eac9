/*
 * Turns two version texts into lists of segments and compares them position by position. Parse
 * cuts a text into numeric release segments and pre-release identifiers, or gives nothing when a
 * part is malformed; IsVersion asks just for that verdict, while CompareVersions walks both
 * results. The pieces are views into the caller's text, so a Parsed must not outlive it.
 */
#include "update/versions.h"

#include <algorithm>
#include <vector>

namespace korva::services {
namespace {

struct Parsed {
  std::vector<std::string_view> release;  // digits only, never empty
  std::vector<std::string_view> pre;      // empty: a release
};

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IdentifierChars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Keeps empty pieces, so "1..2" gives "1", "" and "2" and the character checks then refuse it; an
// empty text gives one empty piece, never none.
std::vector<std::string_view> Split(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

std::optional<Parsed> Parse(std::string_view text) {
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  // Build metadata is cut off first because it may hold a '-' itself: in "1.0+a-b" the dash must
  // not start a pre-release.
  if (size_t plus = text.find('+'); plus != std::string_view::npos) {
    for (std::string_view id : Split(text.substr(plus + 1))) {
      if (!IdentifierChars(id)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  Parsed p;
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    p.pre = Split(text.substr(dash + 1));
    for (std::string_view id : p.pre) {
      if (!IdentifierChars(id)) return std::nullopt;
    }
    text = text.substr(0, dash);
  }
  p.release = Split(text);
  for (std::string_view seg : p.release) {
    if (!AllDigits(seg)) return std::nullopt;
  }
  return p;
}

int Sign(int v) { return (v > 0) - (v < 0); }

// Digit strings of any length, by value.
int CompareNumbers(std::string_view a, std::string_view b) {
  // Without leading zeros the longer string is the larger number, and equal lengths order like
  // text. An all-zero string becomes empty, as find_first_not_of gives npos and min cuts that to
  // the size, so "0" equals "000".
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return Sign(a.compare(b));
}

int CompareIdentifiers(std::string_view a, std::string_view b) {
  const bool an = AllDigits(a), bn = AllDigits(b);
  if (an && bn) return CompareNumbers(a, b);
  if (an != bn) return an ? -1 : 1;
  return Sign(a.compare(b));
}

}  // namespace

bool IsVersion(std::string_view text) { return Parse(text).has_value(); }

std::optional<int> CompareVersions(std::string_view a, std::string_view b) {
  std::optional<Parsed> pa = Parse(a), pb = Parse(b);
  if (!pa || !pb) return std::nullopt;
  const size_t n = std::max(pa->release.size(), pb->release.size());
  for (size_t i = 0; i < n; ++i) {
    std::string_view x = i < pa->release.size() ? pa->release[i] : "0";
    std::string_view y = i < pb->release.size() ? pb->release[i] : "0";
    if (int c = CompareNumbers(x, y); c != 0) return c;
  }
  if (pa->pre.empty() != pb->pre.empty()) return pa->pre.empty() ? 1 : -1;
  const size_t m = std::min(pa->pre.size(), pb->pre.size());
  for (size_t i = 0; i < m; ++i) {
    if (int c = CompareIdentifiers(pa->pre[i], pb->pre[i]); c != 0) return c;
  }
  // All shared identifiers are equal, so the longer list is higher: "1.0-beta" is below
  // "1.0-beta.1".
  if (pa->pre.size() != pb->pre.size()) return pa->pre.size() < pb->pre.size() ? -1 : 1;
  return 0;
}

}  // namespace korva::services

// Helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <string_view>

#include <glog/logging.h>

namespace korva::fuzz {

// Parsers log what they refuse; thousands of lines a second would only slow
// the fuzzer down. The lines are still formatted, so that code runs too.
inline void QuietLogs() { FLAGS_minloglevel = google::GLOG_FATAL; }

// Calls `feed` with consecutive pieces of `text` whose sizes vary with the
// text's length (1 to 31 bytes, then growing), as a pipe would hand them
// over.
template <class F>
void InPieces(std::string_view text, F&& feed) {
  std::size_t step = text.size() % 31 + 1;
  while (!text.empty()) {
    std::size_t n = step < text.size() ? step : text.size();
    feed(text.substr(0, n));
    text.remove_prefix(n);
    step = step * 2 + 1;
  }
}

}  // namespace korva::fuzz

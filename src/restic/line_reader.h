// Cuts restic's output into lines as it arrives, for the readers of its
// text output (output.h, find.h).
//
//   LineReader lines;
//   lines.Feed(bytes, [](std::string_view line) { use(line); });
//   lines.Finish([](std::string_view line) { use(line); });  // a last line without "\n"
//
// Lines end at a newline; a carriage return before it is dropped. Not
// thread-safe.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include <glog/logging.h>

namespace korva::restic {

// Cuts a byte stream into lines as it arrives. Only an unfinished line is
// kept between calls; a line past the limit is dropped as it streams by,
// so memory stays bounded whatever restic prints.
class LineReader {
 public:
  static constexpr size_t kMaxLine = 65536;

  template <class F>
  void Feed(std::string_view bytes, F&& on_line) {
    while (!bytes.empty()) {
      const void* hit = std::memchr(bytes.data(), '\n', bytes.size());
      if (hit == nullptr) {
        if (discarding_) return;
        if (pending_.size() + bytes.size() > kMaxLine) {
          Overlong();
          discarding_ = true;
        } else {
          pending_.append(bytes);
        }
        return;
      }
      const size_t nl = static_cast<size_t>(static_cast<const char*>(hit) - bytes.data());
      std::string_view piece = bytes.substr(0, nl);
      bytes.remove_prefix(nl + 1);
      if (discarding_) {
        discarding_ = false;
      } else if (pending_.size() + piece.size() > kMaxLine) {
        Overlong();
      } else if (pending_.empty()) {
        on_line(DropCR(piece));
      } else {
        pending_.append(piece);
        on_line(DropCR(pending_));
      }
      pending_.clear();
    }
  }

  template <class F>
  void Finish(F&& on_line) {
    if (!discarding_ && !pending_.empty()) on_line(DropCR(pending_));
    pending_.clear();
    discarding_ = false;
  }

 private:
  static std::string_view DropCR(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }
  void Overlong() {
    pending_.clear();
    pending_.shrink_to_fit();
    LOG(ERROR) << "skip a restic output line longer than " << kMaxLine << " bytes";
  }

  std::string pending_;
  bool discarding_ = false;
};

}  // namespace korva::restic

// Collects the agent's log lines while it lives, so a test can look for
// secrets or given messages in them.
#pragma once

#include <glog/logging.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace korva::testing {

class LogCapture : public google::LogSink {
 public:
  LogCapture() { google::AddLogSink(this); }
  ~LogCapture() override { google::RemoveLogSink(this); }

  void send(google::LogSeverity, const char*, const char*, int, const google::LogMessageTime&,
            const char* message, size_t len) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(message, len);
  }
  // Every line so far, each ended by "\n".
  std::string All() {
    std::lock_guard lock(mu_);
    std::string text;
    for (const std::string& l : lines_) text.append(l).append("\n");
    return text;
  }
  // How many lines so far hold `part`.
  int Count(const std::string& part) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
      return l.find(part) != std::string::npos;
    }));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace korva::testing

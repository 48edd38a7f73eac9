// Collects the agent's log lines while it lives, so a test can look for
// secrets in them.
#pragma once

#include <glog/logging.h>

#include <mutex>
#include <string>

namespace korva::testing {

class LogCapture : public google::LogSink {
 public:
  LogCapture() { google::AddLogSink(this); }
  ~LogCapture() override { google::RemoveLogSink(this); }

  void send(google::LogSeverity, const char*, const char*, int, const google::LogMessageTime&,
            const char* message, size_t len) override {
    std::lock_guard lock(mu_);
    text_.append(message, len).append("\n");
  }
  std::string All() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

}  // namespace korva::testing

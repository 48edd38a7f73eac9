// A websocket client for tests (Beast), every wait bounded.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korva::testing {

class WsClient {
 public:
  WsClient();
  ~WsClient();

  // Opens ws://127.0.0.1:port/target with extra headers. Returns the HTTP
  // status of the handshake answer (101 on success, 0 when no answer).
  int Connect(int port, const std::string& target,
              const std::vector<std::pair<std::string, std::string>>& headers);
  // One message, or nullopt when none came within `limit` or the
  // connection ended (then `closed()` is true).
  std::optional<std::string> Read(std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool Write(const std::string& text);
  bool closed() const;
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korva::testing

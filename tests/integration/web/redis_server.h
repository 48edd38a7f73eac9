// A redis-server for one test: loopback only, no persistence, on a free
// port. Stopped (and its process group killed) on destruction.
#pragma once

#include <memory>

#include "support/child.h"

namespace korva::testing {

class RedisServer {
 public:
  // Starts the server on `port` (0: a free one) and waits (bounded) until
  // it answers.
  explicit RedisServer(int port = 0);
  ~RedisServer();

  bool ready() const { return ready_; }
  int port() const { return port_; }
  void Stop();

 private:
  int port_;
  bool ready_ = false;
  std::unique_ptr<Child> child_;
};

}  // namespace korva::testing

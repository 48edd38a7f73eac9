// A stand-in for the central server's address that forwards to the real one
// or misbehaves as told: refuses, never answers, answers 500, garbage, a
// huge body, or hangs up. Each request gets a connection of its own to the
// real server (the client's connection is closed after each answer), so a
// change of mode applies to the next request.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "common/mutex.h"

namespace korva::testing {

class FaultProxy {
 public:
  enum class Mode {
    kPass,       // forward to the real server
    kReset,      // reset every connection at once, as a server that is down
    kSilent,     // read the request, never answer (until the mode changes)
    kStatus500,  // 500 with a text body
    kNotJson,    // 200 with an HTML page
    kNotUtf8,    // 200 with JSON holding bytes that aren't UTF-8
    kHuge,       // 200 with a 10 MB body
    kHangUp,     // read the request, close without a word
  };

  explicit FaultProxy(int upstream_port);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void SetMode(Mode mode) { mode_ = mode; }
  // The request lines received so far ("POST /v1/ping?device_uuid=… HTTP/1.1").
  std::vector<std::string> Requests() const;

 private:
  void Accept();
  void Serve(int client);
  bool Stopping() const { return stop_; }

  int upstream_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<Mode> mode_{Mode::kPass};
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable korva::Mutex mu_;
  std::vector<std::thread> workers_ ABSL_GUARDED_BY(mu_);
  std::vector<std::string> requests_ ABSL_GUARDED_BY(mu_);
};

}  // namespace korva::testing

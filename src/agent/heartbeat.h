// The heartbeat: tells the API server that the device is alive and learns
// whether the account may back up and how much storage it has.
//
// It pings POST <api-server>/v1/ping?device_uuid=<uuid> with its own HTTP
// client (no authorisation, no configured proxy, a time limit per request)
// and publishes what it learns through the device values of
// device/device_values.h: UserStatus ("ok", or "notok" when the server's
// error answer mentions 800), UserSize and UserUseSize.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "absl/base/thread_annotations.h"
#include "common/mutex.h"
#include "config/config.h"
#include "rest/http_client.h"

namespace korva::metrics {
class Metrics;
}

namespace korva::agent {

struct HeartbeatOptions {
  std::chrono::milliseconds ping_period{std::chrono::seconds(50)};
  std::chrono::milliseconds unbound_period{std::chrono::seconds(10)};
  // Not unbounded: a server that never answers must not hold the heartbeat.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
};

// The `api-server` address of the process-wide configuration, now.
std::string ConfiguredApiServer();

class Heartbeat {
 public:
  enum class Step {
    kNoDevice,     // no device uuid yet: nothing sent
    kNoAnswer,     // the request failed without an answer: nothing changed
    kAnswered,     // the values were updated from the answer
    kUndecodable,  // a 200 answer that isn't a JSON object: nothing changed
  };

  explicit Heartbeat(std::function<std::string()> base_url = ConfiguredApiServer,
                     HeartbeatOptions options = {});

  // One round without the sleep. On kUndecodable the line
  // "Error = <reason>" has been printed to standard output.
  Step PingOnce();

  // Pings until Stop() is called; sleeps the unbound period while there is
  // no device uuid, else the ping period. An answer that can't be decoded
  // doesn't end it: a server (or a proxy in front of it) that talks garbage
  // for a while is pinged again, as one that doesn't answer.
  void Run();

  // Makes Run return after the current round; any thread may call it.
  void Stop();

 private:
  // Waits up to `period`; false once stopped.
  bool Sleep(std::chrono::milliseconds period);

  std::function<std::string()> base_url_;
  HeartbeatOptions options_;
  rest::HttpClient client_;
  korva::Mutex mu_;
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
};

// A metrics sampler: the account's used and total bytes as the last ping
// answer gave them ("user_left_size" carries the used bytes), once both
// are known.
void SampleAccountStorage(metrics::Metrics& m);

// The heartbeat thread's body at start-up: runs the heartbeat with the
// default periods against the process-wide configuration's address. `cfg`
// is the copy taken at start; the address is read again at every ping.
void Pingserver(config::Config cfg);

}  // namespace korva::agent

// An HTTP client on libcurl that many threads use at once.
//
// Connections are kept between requests: the client holds a small pool of
// libcurl handles, each with its own connection cache and used by one
// request at a time (libcurl can't share connections between threads that
// run at once), so a thread that sends again usually gets a handle whose
// connection to that server is still open. Resolved names and TLS sessions
// are shared by all handles of one client. Each exchange is bounded as a whole (connecting,
// sending, reading the complete answer) by the client's time limit, and an
// answer body larger than the client's size limit is cut off as a failure
// instead of filling memory.
//
// Routing: the client sends through a fixed proxy, directly, or as the
// environment says (http_proxy, https_proxy, all_proxy, no_proxy). The
// routing can be changed at any time; a request keeps the routing it was
// started under.
//
// Thread-safety: every member function may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "common/error.h"
#include "common/mutex.h"
#include "rest/download.h"

namespace korva::rest {

struct Routing {
  enum class Kind {
    kEnvironment,  // the platform default: the usual proxy variables
    kFixed,        // every request through `proxy`, whatever the target
    kDirect,       // never through a proxy
  };
  Kind kind = Kind::kEnvironment;
  std::string proxy;  // only for kFixed
};

struct ClientOptions {
  std::chrono::milliseconds timeout{30000};
  std::size_t max_body_bytes = 64u << 20;
  Routing routing;
};

struct HttpRequest {
  std::string method;  // "GET", "POST", "PUT" or "DELETE"
  std::string url;
  // Sent in this order. A header whose value is empty is sent as "Name:"
  // and so suppresses a header the library would add by itself.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // none: no body at all
};

// What came back. `curl_code` 0 means a complete answer was read.
struct HttpExchange {
  int curl_code = 0;
  std::string error_text;    // curl's description of the failure
  bool got_headers = false;  // the answer's status line had arrived
  bool body_too_large = false;
  long status = 0;   // HTTP status when got_headers
  std::string body;  // the body as far as it was read
};

class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});
  virtual ~HttpClient();  // closes the kept connections; no request may be running
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and waits for the whole answer, at most the time
  // limit. Never throws. Virtual so that a stand-in can answer in process
  // (fuzzing the decoders of the answers).
  virtual HttpExchange Send(const HttpRequest& request) const;

  // Streams the body of GET `url` into the sinks (see rest/download.h),
  // routed like the other requests, on a connection of its own. Never
  // throws.
  DownloadResult Download(const std::string& url, const DownloadOptions& options,
                          const LengthSink& on_length, const ChunkSink& on_chunk) const;

  // Routes later requests through `proxy` (an absolute URL), or through the
  // platform default when nullopt. A proxy that doesn't parse as a URL
  // leaves the routing as it was and is returned as an error.
  Status SetProxy(const std::optional<std::string>& proxy);
  void SetRouting(Routing routing);
  Routing routing() const;

  std::chrono::milliseconds timeout() const { return options_.timeout; }

 private:
  struct Share;
  class Handles;
  ClientOptions options_;
  std::unique_ptr<Share> share_;
  std::unique_ptr<Handles> handles_;  // destroyed before share_
  mutable korva::Mutex routing_mu_;
  // Replaced whole, never changed: a request keeps the one it started with.
  std::shared_ptr<const Routing> routing_ ABSL_GUARDED_BY(routing_mu_);
};

// The process-wide client of the API-server calls and the update download:
// 30-second limit, platform-default routing until SetProxy. Created on first
// use; never destroyed.
HttpClient& SharedClient();

// Routes the shared client (see HttpClient::SetProxy).
Status SetProxy(const std::optional<std::string>& proxy);

}  // namespace korva::rest

// A minimal HTTP/1.1 client over a raw loopback socket, so tests can send
// exactly the bytes they mean (malformed ones included).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korva::testing {

struct HttpResponse {
  int status = 0;  // 0: no parsable reply
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(std::string_view name) const;
  int CountHeader(std::string_view name) const;
};

// A blocking socket connected to 127.0.0.1:port (the caller closes it), or
// -1.
int Connect(int port);

// Connects to 127.0.0.1:port, sends `bytes`, and reads until the server
// closes or `limit` passes. Returns everything read.
std::string RawExchange(int port, std::string_view bytes,
                        std::chrono::milliseconds limit = std::chrono::seconds(10));

// Like RawExchange, but stops as soon as `done(read so far)` holds.
std::string RawExchangeUntil(int port, std::string_view bytes,
                             const std::function<bool(std::string_view)>& done,
                             std::chrono::milliseconds limit = std::chrono::seconds(10));

// A conversation in steps: each step's bytes are sent once the previous
// step's `done` held (or the connection ended). Returns all that was read.
struct RawStep {
  std::string bytes;
  std::function<bool(std::string_view)> done;
};
std::string RawConversation(int port, const std::vector<RawStep>& steps,
                            std::chrono::milliseconds limit = std::chrono::seconds(10));

// Parses the first response in `raw`; `rest` (when given) gets what follows.
HttpResponse ParseResponse(std::string_view raw, std::string* rest = nullptr);

// One request with "Connection: close" (Host and Content-Length added).
HttpResponse Fetch(int port, std::string_view method, std::string_view target,
                   std::vector<std::pair<std::string, std::string>> headers = {},
                   std::string_view body = {});

// A port nothing listens on right now.
int FreePort();

}  // namespace korva::testing

// Streaming a large file (the client package) over HTTP: the body goes to
// the caller chunk by chunk instead of into memory, and there is no limit
// on the whole exchange, only on silence: the download fails when no byte
// has arrived for `stall`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korva::rest {

struct DownloadOptions {
  // Fails when the connection can't be made within this, or when nothing
  // arrives for `stall` once it is (libcurl counts whole seconds).
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  std::chrono::milliseconds stall{std::chrono::seconds(30)};
  // Only https addresses (redirects included); http too when false.
  bool https_only = true;
};

// How a download went. It succeeded when `complete`: a 2xx answer whose
// body arrived whole (as long as its Content-Length said, when it said)
// and that the sink took.
struct DownloadResult {
  bool complete = false;
  bool got_headers = false;                     // the server answered (any status)
  long status = 0;                              // HTTP status when got_headers
  std::optional<std::uint64_t> content_length;  // as announced
  std::uint64_t received = 0;                   // body bytes handed to the sink
  std::string error;                            // why not complete, for the log
};

// Receives the announced length (nothing when the answer gave none) once,
// before the first chunk of a 2xx answer.
using LengthSink = std::function<void(std::optional<std::uint64_t>)>;
// Receives each chunk of a 2xx answer's body; false stops the download.
using ChunkSink = std::function<bool(std::string_view)>;

}  // namespace korva::rest

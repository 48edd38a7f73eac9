// The console's HTTP/1.1 server (keep-alive, plain HTTP).
//
// A network thread (or a few) reads and writes; each complete request is handed to
// a bounded pool of worker threads that runs the router, so a handler that
// blocks holds up neither the network threads nor other connections. The
// number of connections, header and body sizes and the time a client may
// take or stay idle are all bounded; a request over a limit gets a plain
// HTTP error and its connection is closed. A request whose handler asked
// for a websocket is handed to the websocket code after the handler ran.
//
// Thread-safety: `Listen` and `Run` are called from one thread; `Stop` and
// `port` from any.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/error.h"
#include "web/identity.h"
#include "web/router.h"

namespace korva::web {

struct ServerOptions {
  // One network thread serves a console's load best: with more, every
  // read and write pays for strands and for locks shared between them.
  std::size_t io_threads = 1;
  // Workers for handlers that may block, started as requests need them
  // and ended after `worker_idle` without work.
  std::size_t workers = 32;
  std::chrono::milliseconds worker_idle{30'000};
  std::size_t max_queued = 1024;  // requests waiting for a worker
  // Workers of the slow routes (Lane::kSlow), apart from the others: slow
  // requests in any number never hold the workers of the rest.
  std::size_t slow_workers = 8;
  // HTTP and websocket together. At the limit a new connection takes the
  // slot of the connection that has waited longest for a request to begin
  // (never one in the middle of a request); with none such it is closed.
  std::size_t max_connections = 1024;
  std::uint32_t header_limit = 64 * 1024;
  std::uint64_t body_limit = 1024 * 1024;
  // Longest wait for the first byte of a request (on a new or an idle
  // keep-alive connection) and then for the rest of its head.
  std::chrono::milliseconds head_timeout{10'000};
  // Longest wait for a request's body.
  std::chrono::milliseconds read_timeout{60'000};
  std::chrono::milliseconds write_timeout{60'000};
  // Production: when a handler fails, close its connection without a reply
  // (in debug mode the recovery middleware answers 500 instead).
  bool close_on_failure = false;
  // Largest websocket message the server reads.
  std::size_t ws_max_message = 64 * 1024;
  // A websocket that has been silent for half of this gets a ping; one from
  // which nothing, not even the answer, arrives for the whole of it is
  // closed, which frees its connection slot and unregisters it from the
  // hub. A browser answers pings by itself.
  std::chrono::milliseconds ws_idle_timeout{300'000};
};

class Server {
 public:
  // `router` and `env` must outlive the server.
  Server(const Router& router, const ServerEnv& env, ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds "host:port" (an empty host means every interface; port 0 picks a
  // free port).
  Status Listen(std::string_view address);
  // The bound port (0 before Listen).
  int port() const;
  // Serves until Stop() (then OK) or until accepting fails (its error).
  Status Run();
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace korva::web

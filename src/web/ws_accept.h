// Hand-over from the HTTP server to the websocket code (internal to the
// server; kept apart so the HTTP and websocket code compile separately).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "web/context.h"

namespace korva::web {

struct WsLimits {
  std::size_t max_message;                 // largest message read
  std::chrono::milliseconds idle_timeout;  // see ServerOptions::ws_idle_timeout
};

// Completes the websocket handshake for `req` on `socket` and then calls
// `on_open` with the connection. `keep_alive` is held as long as the
// connection lives (the server counts connections with it).
void AcceptWebsocket(boost::asio::ip::tcp::socket socket,
                     boost::beast::http::request<boost::beast::http::string_body> req,
                     std::string remote_addr, std::shared_ptr<void> keep_alive, WsLimits limits,
                     UpgradeFunc on_open);

}  // namespace korva::web

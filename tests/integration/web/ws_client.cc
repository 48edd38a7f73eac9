#include "ws_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace korva::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

struct WsClient::Impl {
  net::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer buf;
  bool closed = false;
  bool reading = false;  // a read is still pending from an earlier call
  beast::error_code read_ec;
  bool read_done = false;

  // Runs the io_context until `done` or the limit.
  template <class Pred>
  bool RunUntil(Pred done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      // An io_context that ran out of work stays stopped, and without restart the next run would
      // return 0 at once.
      ioc.restart();
      // Zero handlers run can mean no work as well as a timeout, so the clock decides whether to
      // give up.
      if (ioc.run_one_until(deadline) == 0 && std::chrono::steady_clock::now() >= deadline) {
        return done();
      }
    }
    return true;
  }
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}
WsClient::~WsClient() { Close(); }

int WsClient::Connect(int port, const std::string& target,
                      const std::vector<std::pair<std::string, std::string>>& headers) {
  beast::error_code ec;
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  beast::get_lowest_layer(impl_->ws).connect(ep, ec);
  if (ec) return 0;
  websocket::response_type res;
  bool done = false;
  // Must be set before the handshake, which sends these headers. With set, a repeated name keeps
  // the last value.
  impl_->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& r) {
    for (const auto& [k, v] : headers) r.set(k, v);
  }));
  impl_->ws.async_handshake(res, "127.0.0.1:" + std::to_string(port), target,
                            [&](beast::error_code e) {
                              ec = e;
                              done = true;
                            });
  if (!impl_->RunUntil([&] { return done; }, std::chrono::seconds(10))) {
    Close();
    return 0;
  }
  if (ec) impl_->closed = true;
  // An accepted upgrade yields 101; a refusal such as 403 sets ec, so the client is marked closed
  // but the status is still returned.
  return static_cast<int>(res.result_int());
}

std::optional<std::string> WsClient::Read(std::chrono::milliseconds limit) {
  if (impl_->closed) return std::nullopt;
  // After a timeout the earlier async_read is still outstanding, and a stream allows one read at a
  // time, so this call just resumes waiting for it.
  if (!impl_->reading) {
    impl_->reading = true;
    impl_->read_done = false;
    impl_->ws.async_read(impl_->buf, [this](beast::error_code e, std::size_t) {
      impl_->read_ec = e;
      impl_->read_done = true;
    });
  }
  if (!impl_->RunUntil([&] { return impl_->read_done; }, limit)) return std::nullopt;
  impl_->reading = false;
  if (impl_->read_ec) {
    impl_->closed = true;
    return std::nullopt;
  }
  std::string out = beast::buffers_to_string(impl_->buf.data());
  // Empties the buffer, since the next read appends to it.
  impl_->buf.consume(impl_->buf.size());
  return out;
}

bool WsClient::Write(const std::string& text) {
  if (impl_->closed) return false;
  beast::error_code ec;
  bool done = false;
  impl_->ws.text(true);
  impl_->ws.async_write(net::buffer(text), [&](beast::error_code e, std::size_t) {
    ec = e;
    done = true;
  });
  if (!impl_->RunUntil([&] { return done; }, std::chrono::seconds(10))) return false;
  return !ec;
}

bool WsClient::closed() const { return impl_->closed; }

void WsClient::Close() {
  beast::error_code ec;
  auto& s = beast::get_lowest_layer(impl_->ws);
  if (s.is_open()) {
    // Ends the TCP connection without a WebSocket close frame; errors go to ec and are ignored.
    s.shutdown(tcp::socket::shutdown_both, ec);
    s.close(ec);
  }
  impl_->closed = true;
}

}  // namespace korva::testing

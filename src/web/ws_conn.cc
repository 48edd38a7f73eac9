// The websocket side of the server: handshake and the connection the hub
// writes to. Every operation on the stream runs on the connection's strand.
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <glog/logging.h>

#include "absl/base/thread_annotations.h"
#include "absl/time/time.h"
#include "common/mutex.h"
#include "web/ws_accept.h"
#include "web/ws_conn.h"

namespace korva::web {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// Each pending operation's handler holds a shared_ptr to the connection, so the object lives until
// the last of them has run. It must be created through make_shared, as shared_from_this needs an
// owner. `closed_` and `read_buf_` have no lock; they rely on the stream's executor running one
// handler at a time.
class BeastWsConn : public WsConn, public std::enable_shared_from_this<BeastWsConn> {
 public:
  BeastWsConn(tcp::socket socket, std::string remote, std::shared_ptr<void> keep_alive)
      : ws_(std::move(socket)), remote_(std::move(remote)), keep_alive_(std::move(keep_alive)) {}

  void Accept(beast::http::request<beast::http::string_body> req, WsLimits limits,
              UpgradeFunc on_open) {
    // Pings keep an answering browser's connection; a peer that vanished
    // without a close (network gone, process frozen) fails its pending
    // read with a timeout, and the hub drops it.
    auto t = websocket::stream_base::timeout::suggested(beast::role_type::server);
    t.idle_timeout = limits.idle_timeout;
    t.keep_alive_pings = true;
    ws_.set_option(t);
    ws_.read_message_max(limits.max_message);
    // Each message goes out as a single frame.
    ws_.auto_fragment(false);
    // The handler's copy of this pointer keeps the request alive until the handshake has ended.
    auto request = std::make_shared<beast::http::request<beast::http::string_body>>(std::move(req));
    ws_.async_accept(*request, [self = shared_from_this(), request,
                                on_open = std::move(on_open)](beast::error_code ec) {
      if (ec) {
        LOG(ERROR) << "fail  to upgrade to ws: " << ec.message();
        return self->CloseNow();
      }
      // An exception that left this handler would reach the network thread's run loop, so it ends
      // just this connection.
      try {
        on_open(self);
      } catch (const std::exception& e) {
        LOG(ERROR) << "[ ws ] registration failed: " << e.what();
        self->CloseNow();
      }
    });
  }

  // Waits for one message and throws its content away; the caller learns only that the peer spoke
  // or that the connection ended. Beast answers pings and notices a close only while a read is
  // pending, so callers start the next read from `done`, and not before it, since a stream allows
  // one read at a time.
  void AsyncReadOne(std::function<void(Status)> done) override {
    net::post(ws_.get_executor(), [self = shared_from_this(), done = std::move(done)]() mutable {
      if (self->closed_) return done(Error(code::kInternal, "websocket closed"));
      self->ws_.async_read(self->read_buf_,
                           [self, done = std::move(done)](beast::error_code ec, std::size_t) {
                             self->read_buf_.clear();
                             done(ec ? Status(Error(code::kInternal, ec.message())) : OkStatus());
                           });
    });
  }

  // Blocks the calling thread until the strand reports the outcome. Called on the strand itself it
  // would hold up the very write it waits for. Beast allows one write at a time and nothing here
  // queues them, so callers must not overlap their calls.
  Status Write(std::string_view text, std::chrono::milliseconds limit) override {
    struct State {
      korva::Mutex mu;
      bool done ABSL_GUARDED_BY(mu) = false;
      beast::error_code ec ABSL_GUARDED_BY(mu);
    };
    // State and text are on the heap because this call may give up and return while the write is
    // still pending; the late handler then still has valid memory to use.
    auto st = std::make_shared<State>();
    auto msg = std::make_shared<std::string>(text);
    auto finish = [st](beast::error_code ec) {
      korva::MutexLock lock(&st->mu);
      if (st->done) return;
      st->done = true;
      st->ec = ec;
    };
    net::post(ws_.get_executor(), [self = shared_from_this(), msg, limit, finish] {
      if (self->closed_) return finish(net::error::not_connected);
      auto timer = std::make_shared<net::steady_timer>(self->ws_.get_executor(), limit);
      // The timer may expire just before the write ends, with its handler already queued, and
      // cancel() can't take that back. The flag keeps such a handler from closing a connection
      // whose write succeeded.
      auto written = std::make_shared<bool>(false);
      timer->async_wait([self, written](beast::error_code ec) {
        // Expired before the write ended: the peer stopped reading.
        if (!ec && !*written) self->CloseNow();
      });
      self->ws_.text(true);
      self->ws_.async_write(net::buffer(*msg),
                            [self, msg, timer, written, finish](beast::error_code ec, std::size_t) {
                              *written = true;
                              timer->cancel();
                              finish(ec);
                            });
    });
    // With a limit of 10 s the timer closes the socket after 10 s, and this wait gives up after 15
    // s.
    bool done;
    beast::error_code ec;
    {
      korva::MutexLock lock(&st->mu);
      // The timer closes the socket, which ends the write; the extra margin
      // only guards against a stalled network thread.
      done = st->mu.AwaitWithTimeout(korva::Condition(&st->done),
                                     absl::FromChrono(limit + std::chrono::seconds(5)));
      ec = st->ec;
    }
    if (!done) {
      // This thread isn't on the strand, so the close is posted there instead of touching the
      // socket directly.
      Close();
      return Error(code::kInternal, "websocket write timed out");
    }
    if (ec) {
      // The timer's close and any other local close both end the write with operation_aborted, so
      // the message names both causes.
      std::string why = ec == net::error::operation_aborted || ec == beast::error::timeout
                            ? "write timed out or connection closed"
                            : ec.message();
      return Error(code::kInternal, why);
    }
    return OkStatus();
  }

  void Close() override {
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->CloseNow(); });
  }

  const std::string& RemoteAddr() const override { return remote_; }

 private:
  // Drops the TCP connection without a websocket close frame, which a peer that stopped reading
  // could hold up. Pending reads and writes then end with an error. Repeated calls do nothing, and
  // socket errors are ignored because the peer may be gone already.
  void CloseNow() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws_);
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer read_buf_;
  bool closed_ = false;  // only touched on the strand
  std::string remote_;
  // Released with the object, which may be somewhat after the socket closed if handlers or the hub
  // still hold the connection.
  std::shared_ptr<void> keep_alive_;
};

}  // namespace

// Returns before the handshake is done. The local pointer goes away here, and the pending accept
// handler alone keeps the connection until `on_open` receives it; when the handshake fails, the
// connection is freed with that handler.
void AcceptWebsocket(tcp::socket socket, beast::http::request<beast::http::string_body> req,
                     std::string remote_addr, std::shared_ptr<void> keep_alive, WsLimits limits,
                     UpgradeFunc on_open) {
  auto conn = std::make_shared<BeastWsConn>(std::move(socket), std::move(remote_addr),
                                            std::move(keep_alive));
  conn->Accept(std::move(req), limits, std::move(on_open));
}

}  // namespace korva::web

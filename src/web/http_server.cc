#include "web/http_server.h"

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <glog/logging.h>

#include "absl/base/thread_annotations.h"
#include "absl/strings/escaping.h"
#include "common/mutex.h"
#include "web/handler_threads.h"
#include "web/ws_accept.h"

namespace korva::web {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

using BeastRequest = http::request<http::string_body>;

// Splits "host:port", "[v6]:port" or ":port".
bool SplitHostPort(std::string_view addr, std::string* host, std::string* port) {
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = addr.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  *host = std::string(h);
  *port = std::string(addr.substr(colon + 1));
  return !port->empty();
}

// The status line and fields of a reply, ready to write. Beast's
// serializer walks a chain of buffer views per field; a reply with a small
// body goes out far faster as two plain buffers. A field whose name or
// value holds a line break is left out, or it would begin a field (or a
// reply) of its own.
std::string ResponseHead(unsigned version, int status, const std::vector<KeyValue>& fields,
                         bool keep_alive, std::optional<std::uint64_t> content_length) {
  std::string head;
  head.reserve(128 + fields.size() * 48);
  head += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  head += std::to_string(status);
  head += ' ';
  std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
  head += reason;
  head += "\r\n";
  for (const auto& [name, value] : fields) {
    if (name.find_first_of("\r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      LOG(ERROR) << "[ http ] reply field \"" << absl::CEscape(name) << "\" left out: line break";
      continue;
    }
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (version >= 11 && !keep_alive) head += "Connection: close\r\n";
  if (version == 10 && keep_alive) head += "Connection: keep-alive\r\n";
  if (content_length) {
    head += "Content-Length: ";
    head += std::to_string(*content_length);
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

}  // namespace

namespace {
class HttpSession;
}  // namespace

struct Server::Impl {
  Impl(const Router& r, const ServerEnv& e, ServerOptions o)
      : router(r),
        env(e),
        opts(std::move(o)),
        ioc(static_cast<int>(opts.io_threads)),
        // Accepting, its retries and Stop's close run on one strand: the
        // network threads would otherwise touch the acceptor at once.
        acceptor(NewExecutor()),
        retry_timer(acceptor.get_executor()),
        handler_threads(opts.workers, opts.max_queued, absl::FromChrono(opts.worker_idle)),
        slow_threads(opts.slow_workers, opts.max_queued, absl::FromChrono(opts.worker_idle)) {}

  // An executor for one connection (or the acceptor): a strand when
  // several network threads could run its handlers at once.
  net::any_io_executor NewExecutor() {
    if (opts.io_threads <= 1) return ioc.get_executor();
    return net::make_strand(ioc);
  }

  void DoAccept();
  void OnAccept(beast::error_code ec, tcp::socket socket);

  // Connections waiting for the first byte of a request, by the order in
  // which they began to wait (the key a session keeps to leave).
  korva::Mutex idle_mu;
  std::map<std::uint64_t, std::weak_ptr<HttpSession>> idle ABSL_GUARDED_BY(idle_mu);
  std::uint64_t idle_keys ABSL_GUARDED_BY(idle_mu) = 0;
  // Closes the longest idle connection; false when there is none.
  bool EvictIdlest();

  const Router& router;
  const ServerEnv& env;
  const ServerOptions opts;
  std::atomic<std::size_t> connections{0};
  std::atomic<int> port{0};
  korva::Mutex mu;
  std::optional<Error> failure ABSL_GUARDED_BY(mu);  // what ended serving
  // Declared after what the sessions touch, so pending sessions are
  // destroyed (with the io_context) before those members go away.
  net::io_context ioc;
  tcp::acceptor acceptor;
  net::steady_timer retry_timer;
  HandlerThreads handler_threads;
  HandlerThreads slow_threads;  // of the slow routes
};

namespace {

// Decrements the connection count when the last holder lets go.
struct ConnectionSlot {
  explicit ConnectionSlot(std::atomic<std::size_t>& c) : count(c) {}
  ~ConnectionSlot() { count.fetch_sub(1); }
  std::atomic<std::size_t>& count;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  // What the first read of a request asks for: a whole small request.
  static constexpr std::size_t kFirstRead = 4096;

  HttpSession(tcp::socket socket, Server::Impl& server, std::shared_ptr<ConnectionSlot> slot)
      : stream_(std::move(socket)), server_(server), slot_(std::move(slot)) {
    beast::error_code ec;
    tcp::endpoint ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      remote_ = ep.address().is_v6() ? "[" + ep.address().to_string() + "]"
                                     : ep.address().to_string();
      remote_ += ":" + std::to_string(ep.port());
    }
  }

  ~HttpSession() { Unidle(); }

  void Start() { DoRead(); }

  // Called by the acceptor's strand: ends this idle connection on its own
  // strand.
  void Evict() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      // A request may have begun meanwhile: it is never cut off.
      if (self->idle_key_ == 0) return;
      LOG(WARNING) << "[ http ] connection limit: closing idle " << self->remote_;
      self->Close();
    });
  }

 private:
  void DoRead() {
    parser_.emplace();
    parser_->header_limit(server_.opts.header_limit);
    parser_->body_limit(server_.opts.body_limit);
    if (buffer_.size() > 0) return ReadHeader();  // the next request is here already
    // Waiting for a request to begin: the connection may be given up for a
    // newer one at the connection limit, and waits the short head limit.
    {
      korva::MutexLock lock(&server_.idle_mu);
      idle_key_ = ++server_.idle_keys;
      server_.idle.emplace(idle_key_, weak_from_this());
    }
    // Reading (rather than waiting to be able to read) lets the socket
    // try at once and keeps it registered as it is: a wait costs a system
    // call to change the registration on every request.
    stream_.expires_after(server_.opts.head_timeout);
    stream_.async_read_some(buffer_.prepare(kFirstRead),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->Unidle();
                              if (ec || n == 0) return self->Close();
                              self->buffer_.commit(n);
                              self->ReadHeader();
                            });
  }

  void Unidle() {
    if (idle_key_ == 0) return;
    korva::MutexLock lock(&server_.idle_mu);
    server_.idle.erase(idle_key_);  // gone already when it was evicted
    idle_key_ = 0;
  }

  void ReadHeader() {
    stream_.expires_after(server_.opts.head_timeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return OnReadError(ec);
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue") &&
        !parser_->is_done()) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                     parser_->get().version());
      stream_.expires_after(server_.opts.write_timeout);
      http::async_write(stream_, *cont,
                        [self = shared_from_this(), cont](beast::error_code ec2, std::size_t) {
                          if (ec2) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    // Nothing more to read (a request without a body): no need to go
    // through the socket again.
    if (parser_->is_done()) return OnRead({});
    stream_.expires_after(server_.opts.read_timeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
  }

  void OnReadError(beast::error_code ec) {
    if (ec.category() != http::make_error_code(http::error::end_of_stream).category() ||
        ec == http::error::end_of_stream || ec == http::error::partial_message) {
      // Closed, reset or timed out: nothing to answer.
      return Close();
    }
    http::status status = http::status::bad_request;
    if (ec == http::error::header_limit) status = http::status::request_header_fields_too_large;
    if (ec == http::error::body_limit) status = http::status::payload_too_large;
    auto res = std::make_shared<http::response<http::string_body>>(status, 11);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->set(http::field::connection, "close");
    res->body() = std::to_string(static_cast<int>(status)) + " " +
                  std::string(http::obsolete_reason(status));
    res->keep_alive(false);
    res->prepare_payload();
    Send(std::move(res), /*close=*/true, /*linger=*/true);
  }

  void OnRead(beast::error_code ec) {
    if (ec) return OnReadError(ec);
    // The parser's verdict weighs every Connection field (and the
    // version); the message's own keep_alive() reads only the first field.
    bool keep_alive = parser_->keep_alive();
    auto breq = std::make_shared<BeastRequest>(parser_->release());
    auto req = std::make_shared<Request>();
    req->method = std::string(breq->method_string());
    req->SetTarget(std::string(breq->target()));
    for (const auto& f : *breq) {
      req->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    req->body = std::move(breq->body());
    req->remote_addr = remote_;
    // Only routed handlers may block; what the global middleware alone
    // answers (static files, OPTIONS, 404) and quick routes are served
    // right here.
    const Router::Placement placement = server_.router.PlacementFor(*req);
    if (placement == Router::Placement::kInline) {
      return Handle(breq, req, keep_alive, /*on_worker=*/false);
    }
    HandlerThreads& workers = placement == Router::Placement::kSlowWorker
                                  ? server_.slow_threads
                                  : server_.handler_threads;
    bool queued = workers.TrySubmit([self = shared_from_this(), breq, req, keep_alive] {
      self->Handle(breq, req, keep_alive, /*on_worker=*/true);
    });
    if (!queued) {
      auto res = std::make_shared<http::response<http::string_body>>(
          http::status::service_unavailable, breq->version());
      res->set(http::field::content_type, "text/plain; charset=utf-8");
      res->body() = "503 Service Unavailable";
      res->keep_alive(false);
      res->prepare_payload();
      Send(std::move(res), /*close=*/true, /*linger=*/false);
    }
  }

  // Runs the router, on a worker thread or on the connection's strand.
  void Handle(const std::shared_ptr<BeastRequest>& breq, const std::shared_ptr<Request>& req,
              bool keep_alive, bool on_worker) {
    auto reply = std::make_shared<Reply>();
    auto upgrade = std::make_shared<UpgradeFunc>();
    bool failed = false;
    try {
      Context c(*req, *reply);
      c.set_env(&server_.env);
      server_.router.Serve(c);
      if (c.upgrade() && !reply->written) *upgrade = std::move(c.upgrade());
    } catch (const std::exception& e) {
      LOG(ERROR) << "[ http ] handler failed: " << e.what();
      failed = true;
    } catch (...) {
      LOG(ERROR) << "[ http ] handler failed";
      failed = true;
    }
    if (!on_worker) {
      return Respond(*breq, *req, *reply, std::move(*upgrade), keep_alive, failed);
    }
    net::post(stream_.get_executor(),
              [self = shared_from_this(), breq, req, reply, upgrade, keep_alive, failed] {
                self->Respond(*breq, *req, *reply, std::move(*upgrade), keep_alive, failed);
              });
  }

  // Back on the connection's strand.
  void Respond(BeastRequest& breq, const Request& req, Reply& reply, UpgradeFunc upgrade,
               bool request_keep_alive, bool failed) {
    if (failed && server_.opts.close_on_failure) return Close();
    if (failed) {
      reply = Reply{};
      reply.status = 500;
      reply.close = true;
    }
    if (upgrade && buffer_.size() != 0) {
      // The client sent data before the handshake's answer, which it must
      // not do; that data would be lost to the websocket.
      reply = Reply{};
      reply.status = 400;
      reply.body = "400 Bad Request";
      reply.close = true;
      upgrade = nullptr;
    }
    if (upgrade) {
      stream_.expires_never();
      AcceptWebsocket(stream_.release_socket(), std::move(breq), remote_, slot_,
                      WsLimits{server_.opts.ws_max_message, server_.opts.ws_idle_timeout},
                      std::move(upgrade));
      return;
    }
    bool keep_alive = request_keep_alive && !reply.close;
    unsigned version = breq.version();
    auto status = static_cast<http::status>(reply.status);
    const bool no_body = req.method == "HEAD" || reply.status == 204 || reply.status == 304;
    if (reply.file.valid() && !no_body) {
      auto res = std::make_shared<http::response<http::file_body>>(status, version);
      for (const auto& [k, v] : reply.headers) res->insert(k, v);
      res->keep_alive(keep_alive);
      beast::file f;
      f.native_handle(reply.file.release());
      beast::error_code ec;
      res->body().reset(std::move(f), ec);
      if (ec) return Close();
      res->prepare_payload();
      return Send(std::move(res), !keep_alive);
    }
    const bool unknown_length = reply.source && reply.source->size() == BodySource::kUnknownSize;
    // A body of unknown length goes out in chunks; an HTTP/1.0 client,
    // which knows no chunks, reads it to the connection's end.
    const bool chunked = unknown_length && !no_body && version >= 11;
    if (unknown_length && !no_body && !chunked) keep_alive = false;
    if (chunked) reply.SetHeader("Transfer-Encoding", "chunked");
    std::optional<std::uint64_t> length;
    if (reply.status != 204 && reply.status != 304 && !unknown_length) {
      length = reply.file.valid() ? reply.file.size()
               : reply.source     ? reply.source->size()
                                  : reply.body.size();
    }
    std::string head = ResponseHead(version, reply.status, reply.headers, keep_alive, length);
    if (reply.source && !no_body) {
      auto out = std::make_shared<Streaming>();
      out->source = std::move(reply.source);
      out->chunked = chunked;
      out->sized = !unknown_length;
      out->left = out->source->size();
      out->piece = std::move(head);
      replying_ = true;
      return Pump(std::move(out), !keep_alive);
    }
    auto out = std::make_shared<Outgoing>();
    out->head = std::move(head);
    if (!no_body) out->body = std::move(reply.body);
    SendRaw(std::move(out), !keep_alive);
  }

  // A body made while it is sent: one piece at a time is held.
  struct Streaming {
    std::shared_ptr<BodySource> source;
    bool chunked = false;    // each piece framed as a chunk
    bool sized = true;       // `left` counts down the announced length
    std::uint64_t left = 0;  // bytes of the body still to send
    bool ended = false;      // the source has given everything
    std::string piece;       // what the next write sends
  };
  static constexpr std::size_t kPiece = 64 * 1024;

  // Writes the next piece (`out->piece` may hold the reply's head already)
  // and comes back for the one after, until the body is complete. A source
  // with nothing ready is waited for without holding the thread.
  void Pump(std::shared_ptr<Streaming> out, bool close) {
    if (gone_) return;  // the client left: the body (and its source) goes
    const std::size_t head = out->piece.size();
    bool idle = false;
    try {
      while (!out->ended && out->piece.size() - head < kPiece) {
        const std::size_t before = out->piece.size();
        if (!out->source->Next(out->piece)) {
          out->ended = true;
        } else if (out->piece.size() == before) {
          idle = true;
          break;
        }
      }
    } catch (const std::exception& e) {
      LOG(ERROR) << "[ http ] reply body failed: " << e.what();
      return Abort();
    } catch (...) {
      LOG(ERROR) << "[ http ] reply body failed";
      return Abort();
    }
    if (out->ended && out->source->Failed()) {
      // Ending the body would pass a broken one off as whole.
      LOG(WARNING) << "[ http ] reply body to " << remote_ << " broke off";
      return Abort();
    }
    const std::uint64_t made = out->piece.size() - head;
    if (out->sized && (made > out->left || (out->ended && made != out->left))) {
      // The length announced in the head can't be kept.
      LOG(ERROR) << "[ http ] reply body of " << out->source->size()
                 << " bytes came out a different length";
      return Abort();
    }
    if (out->sized) out->left -= made;
    if (idle && out->piece.empty()) return AwaitSource(std::move(out), close);
    if (out->chunked) {
      if (made > 0) {
        char size[24];
        const int n =
            std::snprintf(size, sizeof size, "%llx\r\n", static_cast<unsigned long long>(made));
        out->piece.insert(head, size, static_cast<std::size_t>(n));
        out->piece += "\r\n";
      }
      if (out->ended) out->piece += "0\r\n\r\n";
    }
    if (out->ended) out->source.reset();  // its memory goes before the write
    stream_.expires_after(server_.opts.write_timeout);
    net::async_write(stream_, net::buffer(out->piece),
                     [self = shared_from_this(), out, close](beast::error_code ec, std::size_t) {
                       if (ec) return self->Close();
                       if (out->ended) {
                         self->replying_ = false;
                         if (close) return self->Close();
                         return self->DoRead();
                       }
                       out->piece.clear();
                       self->Pump(out, close);
                     });
  }

  // Waits for the source to have more. The pending wait holds the session
  // (and with it the source); the source's wake ends the wait from
  // whatever thread it runs on. A session that is gone by then is left
  // alone.
  void AwaitSource(std::shared_ptr<Streaming> out, bool close) {
    std::weak_ptr<HttpSession> weak = weak_from_this();
    const bool waiting = out->source->Waiting([weak] {
      if (std::shared_ptr<HttpSession> self = weak.lock()) {
        net::post(self->stream_.get_executor(), [self] { self->source_wait_.cancel(); });
      }
    });
    if (!waiting) {
      net::post(stream_.get_executor(),
                [self = shared_from_this(), out, close] { self->Pump(out, close); });
      return;
    }
    source_wait_.expires_at(net::steady_timer::time_point::max());
    source_wait_.async_wait(
        [self = shared_from_this(), out, close](beast::error_code) { self->Pump(out, close); });
    WatchPeer();
  }

  // Nothing reads the socket while a body waits for its source: a client
  // that resets the connection meanwhile is noticed here, and its source
  // goes at once (a download stops instead of running on until its next
  // write fails). A client that only ended its sending (a half-close)
  // still reads the reply: it is no leaving. Bytes of a next request are
  // moved to where the reading after the reply takes them (up to the head
  // limit), and watching goes on.
  void WatchPeer() {
    if (watching_ || peer_shut_) return;
    watching_ = true;
    stream_.socket().async_wait(tcp::socket::wait_read,
                                [self = shared_from_this()](beast::error_code ec) {
                                  self->watching_ = false;
                                  // After the reply, reading is the parser's.
                                  if (ec || self->gone_ || !self->replying_) return;
                                  self->OnPeerReadable();
                                });
  }

  void OnPeerReadable() {
    if (buffer_.size() >= server_.opts.header_limit) return;  // enough waits: watching stops
    const net::mutable_buffer room = buffer_.prepare(kFirstRead);
    const ssize_t n =
        ::recv(stream_.socket().native_handle(), room.data(), room.size(), MSG_DONTWAIT);
    if (n > 0) {
      buffer_.commit(static_cast<std::size_t>(n));
      return WatchPeer();
    }
    if (n == 0) {
      peer_shut_ = true;  // a half-close: nothing more comes, the reply still goes
      return;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return WatchPeer();
    // Reset: the waiting body is dropped.
    gone_ = true;
    source_wait_.cancel();
    Close();
  }

  // A reply already laid out as bytes.
  struct Outgoing {
    std::string head;
    std::string body;
  };

  void SendRaw(std::shared_ptr<Outgoing> out, bool close) {
    stream_.expires_after(server_.opts.write_timeout);
    std::array<net::const_buffer, 2> buffers{net::buffer(out->head), net::buffer(out->body)};
    net::async_write(stream_, buffers,
                     [self = shared_from_this(), out, close](beast::error_code ec, std::size_t) {
                       if (ec || close) return self->Close();
                       self->DoRead();
                     });
  }

  // `linger`: the request was refused part-way, so unread input may be
  // waiting; read and drop it for a while before closing, or the peer's
  // stack would answer our close with a reset and lose the reply.
  template <class Body>
  void Send(std::shared_ptr<http::response<Body>> res, bool close, bool linger = false) {
    stream_.expires_after(server_.opts.write_timeout);
    http::async_write(
        stream_, *res,
        [self = shared_from_this(), res, close, linger](beast::error_code ec, std::size_t) {
          if (ec) return self->Close();
          if (close && linger) return self->Linger();
          if (close) return self->Close();
          self->DoRead();
        });
  }

  void Linger() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(std::chrono::seconds(2));
    drained_ = 0;
    Drain();
  }

  void Drain() {
    drain_buf_.resize(16 * 1024);
    stream_.async_read_some(net::buffer(drain_buf_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > 4 * 1024 * 1024) return self->Close();
                              self->Drain();
                            });
  }

  void Close() {
    Unidle();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
  }

  // Ends a reply whose body broke off with a reset rather than an orderly
  // close: a client that reads the body to the close (HTTP/1.0, no length)
  // would take the part it got for the whole.
  void Abort() {
    Unidle();
    beast::error_code ec;
    stream_.socket().set_option(net::socket_base::linger(true, 0), ec);
    stream_.close();
  }

  beast::tcp_stream stream_;
  // Where a reply body waits for its source (see AwaitSource).
  net::steady_timer source_wait_{stream_.get_executor()};
  bool watching_ = false;   // WatchPeer's wait is pending
  bool replying_ = false;   // a streamed body is being sent
  bool peer_shut_ = false;  // the client ended its sending (read 0)
  bool gone_ = false;       // the client reset while a body waited
  // Its key in the server's idle connections while it waits for a request
  // to begin, else 0. Touched on the session's strand only.
  std::uint64_t idle_key_ = 0;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Server::Impl& server_;
  std::shared_ptr<ConnectionSlot> slot_;
  std::string remote_;
  std::vector<char> drain_buf_;
  std::size_t drained_ = 0;
};

}  // namespace

void Server::Impl::DoAccept() {
  acceptor.async_accept(
      NewExecutor(), [this](beast::error_code ec, tcp::socket s) { OnAccept(ec, std::move(s)); });
}

void Server::Impl::OnAccept(beast::error_code ec, tcp::socket socket) {
  if (ec == net::error::operation_aborted) return;
  if (ec) {
    // Running out of descriptors or a connection reset before it was
    // accepted passes; anything else ends serving.
    if (ec == net::error::no_descriptors || ec == net::error::connection_aborted ||
        ec == net::error::no_buffer_space || ec == net::error::no_memory ||
        ec == boost::system::errc::too_many_files_open_in_system ||
        ec == boost::system::errc::protocol_error) {
      LOG(WARNING) << "[ http ] accept: " << ec.message();
      retry_timer.expires_after(std::chrono::milliseconds(100));
      retry_timer.async_wait([this](beast::error_code e) {
        if (!e) DoAccept();
      });
      return;
    }
    {
      korva::MutexLock lock(&mu);
      failure = Error(code::kInternal, "accept: " + ec.message());
    }
    ioc.stop();
    return;
  }
  if (connections.fetch_add(1) >= opts.max_connections && !EvictIdlest()) {
    connections.fetch_sub(1);
    beast::error_code ignored;
    socket.close(ignored);
  } else {
    // A reply goes out in more than one write (head, then body): without
    // this the body waits for the peer's delayed acknowledgement, some
    // 40 ms on every answer.
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto slot = std::make_shared<ConnectionSlot>(connections);
    std::make_shared<HttpSession>(std::move(socket), *this, std::move(slot))->Start();
  }
  DoAccept();
}

bool Server::Impl::EvictIdlest() {
  std::shared_ptr<HttpSession> oldest;
  {
    korva::MutexLock lock(&idle_mu);
    // Taken out at once, so two new connections never pick the same one;
    // a session already on its way out is skipped.
    while (!idle.empty() && oldest == nullptr) {
      oldest = idle.begin()->second.lock();
      idle.erase(idle.begin());
    }
  }
  if (oldest == nullptr) return false;
  // The new connection counts from now; the old one gives its slot back
  // when it has closed, moments later.
  oldest->Evict();
  return true;
}

Server::Server(const Router& router, const ServerEnv& env, ServerOptions opts)
    : impl_(std::make_unique<Impl>(router, env, std::move(opts))) {}

Server::~Server() { Stop(); }

Status Server::Listen(std::string_view address) {
  std::string host, port;
  if (!SplitHostPort(address, &host, &port)) {
    return Error(code::kInternal, "listen: bad address \"" + std::string(address) + "\"");
  }
  try {
    tcp::resolver resolver(impl_->ioc);
    beast::error_code ec;
    auto results = host.empty() ? resolver.resolve(tcp::v4(), "0.0.0.0", port, ec)
                                : resolver.resolve(host, port, tcp::resolver::passive, ec);
    if (ec || results.empty()) {
      return Error(code::kInternal,
                   "listen " + std::string(address) + ": " + (ec ? ec.message() : "no address"));
    }
    tcp::endpoint ep = results.begin()->endpoint();
    tcp::acceptor& a = impl_->acceptor;
    a.open(ep.protocol(), ec);
    if (!ec) a.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      a.close();
      return Error(code::kInternal, "listen " + std::string(address) + ": " + ec.message());
    }
    impl_->port = a.local_endpoint().port();
  } catch (const std::exception& e) {
    return Error(code::kInternal, "listen " + std::string(address) + ": " + e.what());
  }
  return OkStatus();
}

int Server::port() const { return impl_->port; }

Status Server::Run() {
  if (!impl_->acceptor.is_open()) return Error(code::kInternal, "serve: not listening");
  impl_->DoAccept();
  auto run = [this] {
    try {
      impl_->ioc.run();
    } catch (const std::exception& e) {
      LOG(ERROR) << "[ http ] network thread failed: " << e.what();
      korva::MutexLock lock(&impl_->mu);
      if (!impl_->failure) impl_->failure = Error(code::kInternal, e.what());
      impl_->ioc.stop();
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < impl_->opts.io_threads; ++i) threads.emplace_back(run);
  run();
  for (auto& t : threads) t.join();
  korva::MutexLock lock(&impl_->mu);
  if (impl_->failure) return *impl_->failure;
  return OkStatus();
}

void Server::Stop() {
  net::post(impl_->acceptor.get_executor(), [impl = impl_.get()] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    impl->ioc.stop();
  });
}

}  // namespace korva::web

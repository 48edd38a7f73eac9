// One request's view of the console: the parsed request, the reply being
// built, and the handler chain that runs over them.
//
// Handlers are plain functions of a `Context`; nothing here knows about
// sockets, so middleware and handlers can be tested by building a `Request`
// and calling `Router::Serve`.
//
// The chain works like this: each handler runs in turn; a middleware may
// call `Next()` to run the rest of the chain inside itself (to do something
// afterwards), and `Abort()` stops every later handler. A `Context` belongs
// to one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "common/response.h"

namespace korva::web {

class Context;
class Session;
struct ServerEnv;
class WsConn;

using HandlerFunc = std::function<void(Context&)>;
using HandlersChain = std::vector<HandlerFunc>;

using KeyValue = std::pair<std::string, std::string>;

struct Request {
  std::string method;     // "GET", "POST", ...
  std::string target;     // as sent: path and query, still encoded
  std::string path;       // percent-decoded path, no query
  std::string raw_query;  // after "?", still encoded
  std::vector<KeyValue> headers;
  std::string body;
  std::string remote_addr;  // "ip:port"

  // First header with this name (case-insensitive); empty when absent.
  std::string_view Header(std::string_view name) const;

  // Splits `target` into `path` (decoded) and `raw_query`. A path whose
  // encoding is broken is kept as sent.
  void SetTarget(std::string target_text);
};

// An open file whose contents make the reply's body (closed on destruction).
class FileBody {
 public:
  FileBody() = default;
  FileBody(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  FileBody(FileBody&& o) noexcept : fd_(std::exchange(o.fd_, -1)), size_(o.size_) {}
  FileBody& operator=(FileBody&& o) noexcept;
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  ~FileBody();

  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  std::uint64_t size() const { return size_; }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// A reply's body made piece by piece while it is sent, rather than held
// whole in memory. Used on the connection's network thread once the
// handler has returned: keep each call quick.
//
// A source whose pieces come from elsewhere (a child's output, say) never
// makes the network thread wait for them: its Next appends nothing while
// nothing is ready, and Waiting then hands it a `wake` to call once there
// is. A source of unknown length is sent in chunks (HTTP/1.1), so a
// body cut short by a failure is seen as broken.
class BodySource {
 public:
  // size() of a body whose length is not known before its end.
  static constexpr std::uint64_t kUnknownSize = ~std::uint64_t{0};

  virtual ~BodySource() = default;
  virtual std::uint64_t size() const = 0;
  // Appends more of the body to `out`, or nothing when nothing is ready
  // yet; false (and nothing appended) once the whole body has been given.
  virtual bool Next(std::string& out) = 0;
  // Called when Next appended nothing. True: nothing is ready, and `wake`
  // will be called once (from any thread) when something is, or when the
  // body has ended. False: call Next again now (`wake` is dropped).
  virtual bool Waiting(std::function<void()> wake) {
    (void)wake;
    return false;
  }
  // True once the body can't be completed (its maker failed): the
  // connection is closed without ending the body.
  virtual bool Failed() const { return false; }
};

struct Reply {
  int status = 200;
  std::vector<KeyValue> headers;
  std::string body;
  FileBody file;                       // when valid, sent instead of `body`
  std::shared_ptr<BodySource> source;  // when set, sent instead of `body`
  bool written = false;                // something answered the request
  bool status_fixed = false;           // a strict binding failure fixed it at 400
  bool close = false;                  // close the connection after this reply

  void SetHeader(std::string_view name, std::string value);
  void AddHeader(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
  }
  std::string_view Header(std::string_view name) const;
};

// Called with the websocket once the upgrade is done (on a network thread;
// it must not block).
using UpgradeFunc = std::function<void(std::shared_ptr<WsConn>)>;

class Context {
 public:
  Context(const Request& req, Reply& reply) : req_(req), reply_(reply) {}

  const Request& request() const { return req_; }
  Reply& reply() { return reply_; }

  // --- chain ---
  void Next();
  void Abort() { index_ = kAbortIndex; }
  bool IsAborted() const { return index_ >= kAbortIndex; }
  // Used by the router: the handlers to run and the path parameters.
  void Start(const HandlersChain* chain, std::vector<KeyValue> params);

  // --- request ---
  std::string_view GetHeader(std::string_view name) const { return req_.Header(name); }
  // Path parameter ":name"; empty when the route has none.
  std::string_view Param(std::string_view name) const;
  // First value of a query parameter (decoded); nullopt when absent.
  std::optional<std::string> Query(std::string_view name) const;
  // Query parameter or "".
  std::string DefaultQuery(std::string_view name, std::string def = {}) const;
  // True when a pair of the query has a malformed escape ("%zz"): such a
  // pair is left out of what Query reads.
  bool QueryMalformed() const;

  // --- reply ---
  void SetHeader(std::string_view name, std::string value) {
    reply_.SetHeader(name, std::move(value));
  }
  // Sets the status unless a strict binding failure fixed it.
  void Status(int status);
  void String(int status, std::string_view text);
  void Json(int status, std::string body);
  // Answers a body that is made while it is sent.
  void Stream(int status, std::string content_type, std::shared_ptr<BodySource> body);
  void AbortWithStatus(int status);

  // --- console state (set by the server and the session middleware) ---
  const ServerEnv* env() const { return env_; }
  void set_env(const ServerEnv* env) { env_ = env; }
  Session* session() const { return session_.get(); }
  void set_session(std::shared_ptr<Session> s) { session_ = std::move(s); }

  // Asks the server to turn the connection into a websocket after this
  // request; the handler must not write a reply then.
  void Upgrade(UpgradeFunc on_open) { upgrade_ = std::move(on_open); }
  UpgradeFunc& upgrade() { return upgrade_; }

 private:
  static constexpr std::size_t kAbortIndex = static_cast<std::size_t>(-1) / 2;

  const Request& req_;
  Reply& reply_;
  const HandlersChain* chain_ = nullptr;
  std::size_t index_ = static_cast<std::size_t>(-1);
  std::vector<KeyValue> params_;
  void ParseQueryOnce() const;
  mutable std::optional<std::vector<KeyValue>> query_;  // parsed on first use
  mutable bool query_malformed_ = false;
  const ServerEnv* env_ = nullptr;
  std::shared_ptr<Session> session_;
  UpgradeFunc upgrade_;
};

// Writes the envelope as JSON with the status its code chooses and stops the
// chain.
void OutToHttp(const Response& response, Context& c);

// Decodes "%xx" escapes (and "+" as a blank when `plus_is_space`); nullopt
// when an escape is malformed.
std::optional<std::string> PercentDecode(std::string_view in, bool plus_is_space);

// Parses "a=1&b=2" into decoded pairs, in order; a pair with a malformed
// escape is skipped (and `*malformed` set, when given), the others kept.
// (The URL library's query parser would refuse the whole query for one bad
// escape, and characters such as "|" or "{" that browsers send unescaped.)
std::vector<KeyValue> ParseQuery(std::string_view raw, bool* malformed = nullptr);

}  // namespace korva::web

// The console's HTTP side against a running server on loopback.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <optional>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "console_fixture.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "web/middleware.h"

namespace korva::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

// Signs claims with a free choice of expiry, issue time and key, so that tests can make tokens the
// console must refuse as well as good ones.
std::string SignedToken(web::UserInfo user, std::int64_t exp, std::int64_t iat = 0,
                        std::string_view key = kJwtSecret) {
  web::UserTokenInfo t;
  t.User = std::move(user);
  t.ExpiresAt = exp;
  t.IssuedAt = iat;
  return *web::SignToken(t, key);
}

std::int64_t Now() { return static_cast<std::int64_t>(::time(nullptr)); }

// Its session key differs from the "sk-" plus name that a login gives, so a reply shows whether
// the token or the session was used.
const web::UserInfo kUser{1, 2, "api-token", "sk-token"};

// Logs in and returns the "session=..." cookie pair.
std::string LoginCookie(int port, const std::string& user = "alice") {
  HttpResponse r = Fetch(port, "POST", "/v1/login", {{"Content-Type", "application/json"}},
                         R"({"username":")" + user + R"(","password":"pw"})");
  EXPECT_EQ(r.status, 200) << r.body;
  std::string set = r.Header("Set-Cookie");
  // Cuts the attributes off: "session=abc; Path=/" gives "session=abc".
  return set.substr(0, set.find(';'));
}

TEST(ConsoleServer, CorsStaticAndNotFound) {
  TestConsole con;
  int port = con.port();

  // OPTIONS on any path, routed or not, and without credentials.
  for (const char* path : {"/v1/jobs", "/nothing/here", "/"}) {
    HttpResponse r = Fetch(port, "OPTIONS", path);
    // None of these requests has credentials, and one path has no route, so the 204 must come
    // before both routing and authorization.
    EXPECT_EQ(r.status, 204) << path;
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.Header("Access-Control-Allow-Headers"), "*");
    EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "*");
  }

  HttpResponse index = Fetch(port, "GET", "/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<html>console</html>");
  EXPECT_EQ(index.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(index.Header("Access-Control-Allow-Origin"), "*");

  // A directory without index.html is not listed and falls through.
  con.dir().Write("static/assets/app.js", "let x = 1;");
  // Writing app.js created the directory, so this 404 is about the missing index.html and not a
  // missing path.
  HttpResponse dir = Fetch(port, "GET", "/assets/");
  EXPECT_EQ(dir.status, 404);
  EXPECT_EQ(dir.body, "404 page not found");
  EXPECT_EQ(Fetch(port, "GET", "/assets/app.js").body, "let x = 1;");

  // A file wins over a route with the same path.
  con.dir().Write("static/v1/device/status", "file");
  // The request has no credentials, so the route itself would answer 401. Getting the file shows
  // that static files are tried before routes and their guards.
  EXPECT_EQ(Fetch(port, "GET", "/v1/device/status").body, "file");
}

// Only the static directory is served. The secrets lie beside it, and the test tries to reach them
// through dots, escaped dots and slashes, and symbolic links.
TEST(ConsoleServer, StaticFilesStayInsideTheirDirectory) {
  TestConsole con;
  int port = con.port();
  con.dir().Write("secret.txt", "top secret");
  con.dir().Write("outside/inner.txt", "also secret");
  // A link to a file and a link to a directory, both sitting inside static but ending outside it.
  ASSERT_EQ(
      ::symlink(con.dir().Join("secret.txt").c_str(), con.dir().Join("static/link.txt").c_str()),
      0);
  ASSERT_EQ(::symlink(con.dir().Join("outside").c_str(), con.dir().Join("static/out").c_str()), 0);
  con.dir().Write("static/sub/ok.txt", "fine");
  // This link ends inside static and has to work. What counts is where a link leads, not that it
  // is one.
  ASSERT_EQ(::symlink("sub/ok.txt", con.dir().Join("static/inner-link.txt").c_str()), 0);

  for (const char* target :
       {"/../secret.txt", "/%2e%2e/secret.txt", "/%2E%2E%2Fsecret.txt", "/sub/../../secret.txt",
        "/link.txt", "/out/inner.txt", "/out/", "/..%2fsecret.txt", "/%252e%252e/secret.txt",
        "/sub%2f..%2f..%2fsecret.txt"}) {
    // Sent raw so that the dots and escapes reach the server exactly as written.
    std::string raw =
        RawExchange(port, "GET " + std::string(target) +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    HttpResponse r = ParseResponse(raw);
    EXPECT_NE(r.status, 200) << target;
    // Searches the head as well as the body. Several targets contain the word themselves, so an
    // error reply must not echo the path either.
    EXPECT_EQ(raw.find("secret"), std::string::npos) << target;
  }
  EXPECT_EQ(Fetch(port, "GET", "/inner-link.txt").body, "fine");
  EXPECT_EQ(Fetch(port, "GET", "/sub/./ok.txt").body, "fine");
}

TEST(ConsoleServer, AuthorizeWithTokensAndSessions) {
  TestConsole con;
  int port = con.port();

  HttpResponse none = Fetch(port, "GET", "/v1/device/status");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.body, R"({"errcode":100401,"errmsg":"Unauthorized"})");

  // Valid for an hour. The bad tokens below each change one thing about such a token.
  std::string valid = SignedToken(kUser, Now() + 3600, Now());
  // The prefix is optional, but signature, key, expiry, issue time and user id all have to hold.
  // An expiry 10 seconds in the past is already too old. The last token ends in a dot, with no
  // signature behind it.
  struct Case {
    const char* name;
    std::string authorization;
    int status;
  } cases[] = {
      {"bearer", "Bearer " + valid, 200},
      {"without prefix", valid, 200},
      {"truncated", "Bearer " + valid.substr(0, valid.size() - 5), 401},
      {"other key", "Bearer " + SignedToken(kUser, Now() + 3600, 0, "another-key"), 401},
      {"expired", "Bearer " + SignedToken(kUser, Now() - 10), 401},
      {"issued in the future", "Bearer " + SignedToken(kUser, 0, Now() + 3600), 401},
      {"no user id", "Bearer " + SignedToken({1, 0, "t", "k"}, Now() + 60), 401},
      {"garbage", "Bearer !!!.???.###", 401},
      {"alg none", "Bearer eyJhbGciOiJub25lIiwidHlwIjoiSldUIn0.eyJUZW5hbnRJRCI6MSwiVXNlcklEIjoyfQ.",
       401},
  };
  for (const Case& c : cases) {
    HttpResponse r = Fetch(port, "GET", "/v1/device/status", {{"Authorization", c.authorization}});
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 200) {
      // The key from kUser, so the identity really came out of the token.
      EXPECT_EQ(boost::json::parse(r.body).at("data").at("session_key"), "sk-token") << c.name;
    }
  }

  // A session from login authenticates; a bad token beats a good session.
  std::string cookie = LoginCookie(port);
  // Searching backwards from position 0 can only match there, so this is a prefix test.
  ASSERT_EQ(cookie.rfind("session=", 0), 0u) << cookie;
  HttpResponse by_session = Fetch(port, "GET", "/v1/device/status", {{"Cookie", cookie}});
  EXPECT_EQ(by_session.status, 200);
  EXPECT_EQ(boost::json::parse(by_session.body).at("data").at("session_key"), "sk-alice");
  // The cookie alone gave 200 just above. A token that fails is final: the console does not fall
  // back to the session.
  HttpResponse forged =
      Fetch(port, "GET", "/v1/device/status",
            {{"Cookie", cookie}, {"Authorization", "Bearer " + SignedToken(kUser, 0, 0, "other")}});
  EXPECT_EQ(forged.status, 401);

  // Cookies that don't verify are no session.
  std::string altered = cookie;
  // "session=" takes positions 0 to 7, so position 10 is the third character of the value.
  // Swapping between two letters makes sure that it changes whatever it was.
  altered[10] = altered[10] == 'a' ? 'b' : 'a';
  // Changed, nonsense, empty, very long, cut short, and behind another cookie: each must give a
  // plain 401, not an error or a crash.
  for (const std::string& bad :
       {altered, std::string("session=garbage"), std::string("session="),
        std::string("session=") + std::string(5000, 'x'), cookie.substr(0, cookie.size() - 3),
        std::string("other=1; session=.")}) {
    EXPECT_EQ(Fetch(port, "GET", "/v1/device/status", {{"Cookie", bad}}).status, 401) << bad;
  }
}

TEST(ConsoleServer, LoginCookieAndToken) {
  TestConsole con;
  HttpResponse r = Fetch(con.port(), "POST", "/v1/login", {{"Content-Type", "application/json"}},
                         R"({"username":"bob","password":"pw"})");
  ASSERT_EQ(r.status, 200);
  std::string set = r.Header("Set-Cookie");
  EXPECT_NE(set.find("; Path=/"), std::string::npos) << set;
  // The session's age in seconds, one hour.
  EXPECT_NE(set.find("; Max-Age=3600"), std::string::npos) << set;
  EXPECT_EQ(set.find("HttpOnly"), std::string::npos) << set;
  std::string token(boost::json::parse(r.body).at("data").at("token").as_string());
  // Checks the token without asking the server: the key is enough, and the session key travels
  // inside the claims.
  Result<web::UserInfo> user = web::ParseTokenText(token, kJwtSecret, Now());
  ASSERT_TRUE(user.ok());
  EXPECT_EQ(user->SessionKey, "sk-bob");
}

// The session cookie rides on every request a browser sends to the
// console, whoever's page sent it; and a site can make its own name point
// at 127.0.0.1.
TEST(ConsoleServer, OtherSitesCantWriteWithTheCookieOrReachItByAnotherName) {
  web::ConsoleOptions o;
  // A write route that needs a signed-in user. WhoAmI changes nothing, so a 200 only means that
  // the request was let through.
  o.routes.push_back({"POST", "/v1/device/init", web::Guard::kSignedIn, WhoAmI});
  TestConsole con(std::move(o));
  int port = con.port();
  // The origin a browser sends for the console's own pages: scheme, host and port.
  const std::string self = "http://127.0.0.1:" + std::to_string(port);
  const std::string login = R"({"username":"bob","password":"pw"})";
  const std::pair<std::string, std::string> json = {"Content-Type", "application/json"};

  HttpResponse first = Fetch(port, "POST", "/v1/login", {json}, login);
  EXPECT_NE(first.Header("Set-Cookie").find("; SameSite=Strict"), std::string::npos)
      << first.Header("Set-Cookie");
  const std::string cookie = LoginCookie(port);
  const std::string token = "Bearer " + SignedToken(kUser, Now() + 3600, Now());

  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"login from another site",
       "POST",
       "/v1/login",
       {json, {"Origin", "http://evil.example"}},
       403},
      {"login from the console", "POST", "/v1/login", {json, {"Origin", self}}, 200},
      {"login without origin", "POST", "/v1/login", {json}, 200},
      {"cookie write from another site",
       "POST",
       "/v1/device/init",
       {json, {"Cookie", cookie}, {"Origin", "http://127.0.0.1:1"}},
       403},
      {"cookie write from the console",
       "POST",
       "/v1/device/init",
       {json, {"Cookie", cookie}, {"Origin", self}},
       200},
      {"token write from another site",
       "POST",
       "/v1/device/init",
       {json, {"Authorization", token}, {"Origin", "http://evil.example"}},
       200},
      {"cookie read from another site",
       "GET",
       "/v1/device/status",
       {{"Cookie", cookie}, {"Origin", "http://evil.example"}},
       200},
  };
  for (const Case& c : cases) {
    // The login route needs the credentials as its body; the others get an empty object.
    HttpResponse r =
        Fetch(port, c.method, c.path, c.headers,
              c.method == std::string("POST") && c.path == std::string("/v1/login") ? login : "{}");
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 403) {
      EXPECT_EQ(r.body, R"({"errcode":100403,"errmsg":"跨站请求被拒绝"})") << c.name;
      // A refused login must not leave a session behind in the browser.
      EXPECT_TRUE(r.Header("Set-Cookie").empty()) << c.name;
    }
  }

  // The host has to be a loopback name as a whole, with or without a port. Names that only begin
  // like one, such as 127.0.0.1.attacker.example, get 421, so a prefix comparison would not do.
  // The short form 127.1 is refused as well.
  for (const auto& [host, status] :
       std::vector<std::pair<std::string, int>>{{"evil.example:" + std::to_string(port), 421},
                                                {"evil.example", 421},
                                                {"127.0.0.1.attacker.example", 421},
                                                {"127.evil.example:" + std::to_string(port), 421},
                                                {"localhost.evil.example", 421},
                                                {"[::1].evil.example", 421},
                                                {"127.1", 421},
                                                {"localhost:" + std::to_string(port), 200},
                                                {"127.0.0.1", 200},
                                                {"[::1]:" + std::to_string(port), 200}}) {
    // Written by hand to control the Host header while the connection itself still goes to
    // loopback.
    HttpResponse r = ParseResponse(
        RawExchange(port, "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(r.status, status) << host;
  }
}

// A connection to the console that the test holds open.
class OpenConnection {
 public:
  // Connects at once. Success means that the system has queued the connection, not that the server
  // has read anything from it.
  explicit OpenConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~OpenConnection() {
    // Reset leaves -1 here, so the descriptor is not closed a second time.
    if (fd_ >= 0) ::close(fd_);
  }
  void Send(std::string_view bytes) {
    // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE and
    // end the whole test program.
    EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Ends the sending side only: the reply can still be read.
  void HalfClose() { EXPECT_EQ(::shutdown(fd_, SHUT_WR), 0); }
  // Closes with a reset, as a client that gives up does.
  void Reset() {
    // Lingering switched on with zero seconds makes close send a reset and drop unsent data, where
    // a normal close ends the stream in order.
    const linger now{1, 0};
    EXPECT_EQ(::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now), 0);
    ::close(std::exchange(fd_, -1));
  }
  // True when the last ReadToEnd ended on a reset rather than an orderly
  // close.
  bool was_reset() const { return was_reset_; }
  // Everything until the server closes, at most `limit`; nullopt when it
  // didn't close by then.
  std::optional<std::string> ReadToEnd(std::chrono::milliseconds limit) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      // Waits in steps of 50 ms so that the deadline is checked again even when nothing arrives.
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        // recv gives 0 for an orderly close and a negative value for an error. Either way the
        // bytes read so far are returned, and only ECONNRESET counts as a reset.
        was_reset_ = n < 0 && errno == ECONNRESET;
        return out;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return std::nullopt;
  }

 private:
  int fd_;
  // Changed only when a read reaches the end; one that runs out of time leaves it as it was.
  bool was_reset_ = false;
};

// A reply body whose pieces another thread makes, one at a time: the
// server must wait for them without holding its thread, and the test
// feeds a piece only once the server has asked to be woken.
class FedBody : public web::BodySource {
 public:
  // Kept apart from the body because the test must still read it after the server has destroyed
  // the body. The mutex guards all the fields.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> ready;
    bool ended = false, failed = false, destroyed = false;
    // The server's callback, set by Waiting and used at most once; empty while nobody waits.
    std::function<void()> wake;
    int waits = 0;  // times the server asked to be woken

    // Waits (bounded) until the server has asked to be woken `n` times.
    bool AwaitWait(int n) {
      std::unique_lock lock(mu);
      // The count runs from the start of the body, so callers ask for 1, then 2, and so on. A
      // destroyed body ends the wait at once with false, and 10 seconds without a change do too.
      return cv.wait_for(lock, 10s, [&] { return waits >= n || destroyed; }) && !destroyed;
    }
    // Hands over a piece, or ends the body, and wakes the server.
    void Feed(std::optional<std::string> piece, bool fail = false) {
      std::function<void()> w;
      {
        std::lock_guard lock(mu);
        if (piece) ready.push_back(std::move(*piece));
        // No piece means the end: failed if the caller asks for that, ended otherwise.
        if (!piece) (fail ? failed : ended) = true;
        // Taking the callback out under the lock makes sure that each request to be woken is
        // answered only once.
        w = std::exchange(wake, nullptr);
      }
      // Called after the lock is released. The callback may lead the server straight back into
      // Next or Waiting, which take the same mutex and would deadlock.
      if (w) w();
    }
  };

  explicit FedBody(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  ~FedBody() override {
    // Dropping the callback keeps a later Feed from waking a connection that is gone, and the
    // notification frees a test blocked in AwaitWait. The state outlives this lock because s_ is
    // released only after the destructor's body.
    std::lock_guard lock(s_->mu);
    s_->destroyed = true;
    s_->wake = nullptr;
    s_->cv.notify_all();
  }
  // With no length to announce, the server has to use chunks or let the connection's end mark the
  // body's end.
  std::uint64_t size() const override { return kUnknownSize; }
  bool Next(std::string& out) override {
    std::lock_guard lock(s_->mu);
    // True without adding anything means "nothing yet"; false means that no more will come. Pieces
    // still queued are handed out first, so an end or a failure never overtakes them.
    if (s_->ready.empty()) return !(s_->ended || s_->failed);
    out += s_->ready.front();
    s_->ready.pop_front();
    return true;
  }
  bool Waiting(std::function<void()> wake) override {
    std::lock_guard lock(s_->mu);
    // A piece may have been fed between Next and this call. Refusing to wait then sends the server
    // back to Next, where otherwise it would sleep through a wake-up that had already passed.
    if (!s_->ready.empty() || s_->ended || s_->failed) return false;
    s_->wake = std::move(wake);
    // Counted only when the server really waits, which is what lets a test feed in step with it.
    ++s_->waits;
    s_->cv.notify_all();
    return true;
  }
  bool Failed() const override {
    // The server needs this to tell a broken body from a finished one, since Next returns false
    // for both.
    std::lock_guard lock(s_->mu);
    return s_->failed;
  }

 private:
  std::shared_ptr<Shared> s_;
};

// A console whose GET /fed answers a FedBody; the test reaches the
// body's state through `shared`.
struct FedConsole {
  // Created before the constructor's body runs, so the route can copy the pointer.
  std::shared_ptr<FedBody::Shared> shared = std::make_shared<FedBody::Shared>();
  std::unique_ptr<TestConsole> con;
  FedConsole() {
    web::ConsoleOptions o;
    // Each request gets a new body over the same shared state, so a FedConsole is good for one
    // /fed request.
    o.routes.push_back({"GET", "/fed", web::Guard::kOpen, [s = shared](web::Context& c) {
                          c.Stream(200, "application/octet-stream", std::make_shared<FedBody>(s));
                        }});
    con = std::make_unique<TestConsole>(std::move(o));
  }
};

// The body after the head of a raw reply.
std::string_view BodyOf(std::string_view raw) {
  // Returns a view into the reply, which must outlive it. The chunk framing is kept, and a reply
  // without a complete head gives an empty view.
  std::size_t end = raw.find("\r\n\r\n");
  return end == std::string_view::npos ? std::string_view() : raw.substr(end + 4);
}

TEST(ConsoleServer, ABodyOfUnknownLengthIsWaitedForAndSentInChunks) {
  struct Case {
    const char* name;
    const char* version;
    bool fail;         // the source fails after its pieces
    const char* body;  // as it goes over the wire
    bool chunked;
  };
  const Case cases[] = {
      {"whole", "HTTP/1.1", false, "5\r\nalpha\r\n4\r\nbeta\r\n0\r\n\r\n", true},
      // No closing chunk: the client sees the body as broken.
      {"failed", "HTTP/1.1", true, "5\r\nalpha\r\n4\r\nbeta\r\n", true},
      // No chunks in HTTP/1.0: the body runs to the connection's end.
      {"old client", "HTTP/1.0", false, "alphabeta", false},
      // There only a reset tells the body broke off.
      {"old client, failed", "HTTP/1.0", true, "alphabeta", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FedConsole fed;
    OpenConnection conn(fed.con->port());
    // Asks for the connection to close after the reply, since ReadToEnd waits for that.
    conn.Send(std::string("GET /fed ") + k.version +
              "\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    // Feeds each piece only after the server has run dry: alpha after its first wait, beta after
    // its second. This keeps the pieces in separate chunks, "5" for the five letters of alpha and
    // "4" for beta.
    for (int i = 1; const char* piece : {"alpha", "beta"}) {
      ASSERT_TRUE(fed.shared->AwaitWait(i++));
      fed.shared->Feed(piece);
    }
    // The third wait shows that beta has been taken, so the end or the failure comes strictly
    // after both pieces.
    ASSERT_TRUE(fed.shared->AwaitWait(3));
    fed.shared->Feed(std::nullopt, k.fail);
    const std::optional<std::string> got = conn.ReadToEnd(10s);
    ASSERT_TRUE(got);
    HttpResponse r = ParseResponse(*got);
    // The status is 200 even when the source fails, because the head went out long before.
    EXPECT_EQ(r.status, 200) << *got;
    EXPECT_EQ(r.Header("Transfer-Encoding"), k.chunked ? "chunked" : "");
    EXPECT_EQ(r.Header("Content-Length"), "");
    EXPECT_EQ(BodyOf(*got), k.body);
    // A failed body ends in a reset with either version, and a complete one in an orderly close.
    EXPECT_EQ(conn.was_reset(), k.fail);
  }
}

TEST(ConsoleServer, AClientGoneMidBodyDestroysItsSource) {
  FedConsole fed;
  {
    OpenConnection conn(fed.con->port());
    conn.Send("GET /fed HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(fed.shared->AwaitWait(1));
    // Gets the reply under way, so that the client leaves in the middle of the body.
    fed.shared->Feed(std::string(1000, 'x'));
  }
  // The server learns the client has gone when a write fails; the source
  // goes with the connection.
  std::jthread feeder([s = fed.shared] {
    // Starts at 2 because the first wait was used above. The pieces are large so that a write soon
    // fails; once the body is destroyed AwaitWait gives false and the loop ends.
    for (int i = 2; s->AwaitWait(i); ++i) s->Feed(std::string(64 * 1024, 'y'));
  });
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(fed.shared->mu);
    return fed.shared->destroyed;
  }));
  feeder.join();
}

TEST(ConsoleServer, AClientGoneWhileTheBodyWaitsDestroysItsSource) {
  FedConsole fed;
  {
    OpenConnection conn(fed.con->port());
    conn.Send("GET /fed HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Makes sure that the server is already waiting on the body when the client closes at the end
    // of this block.
    ASSERT_TRUE(fed.shared->AwaitWait(1));
  }
  // Nothing more is fed: only the close itself can tell the server.
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(fed.shared->mu);
    return fed.shared->destroyed;
  }));
}

// A client that ends its sending after its request (a half-close) still
// reads the whole reply, however long the body waits; a reset while it
// waits drops the body, also once bytes of a next request have come, which
// are then served after the reply.
TEST(ConsoleServer, AHalfCloseIsNoLeavingButAResetIs) {
  {
    FedConsole fed;
    OpenConnection conn(fed.con->port());
    conn.Send("GET /fed HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Sent before any piece is fed, so the server sees the end of the client's stream while it has
    // nothing to write.
    conn.HalfClose();
    ASSERT_TRUE(fed.shared->AwaitWait(1));
    fed.shared->Feed("slow");
    ASSERT_TRUE(fed.shared->AwaitWait(2));
    fed.shared->Feed(std::nullopt);
    const std::optional<std::string> got = conn.ReadToEnd(10s);
    ASSERT_TRUE(got);
    // One chunk of four bytes, then the closing chunk: the reply is complete although the client
    // had stopped sending.
    EXPECT_EQ(BodyOf(*got), "4\r\nslow\r\n0\r\n\r\n");
    EXPECT_FALSE(conn.was_reset());
  }
  {
    // Pipelined: the next request waits behind the body, then is served.
    FedConsole fed;
    OpenConnection conn(fed.con->port());
    conn.Send("GET /fed HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // The second request must arrive while the first body is waiting, so it is sent only after
    // this.
    ASSERT_TRUE(fed.shared->AwaitWait(1));
    conn.Send("GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    conn.HalfClose();
    // Ends the body without a single piece, so the closing chunk is all there is of it.
    fed.shared->Feed(std::nullopt);
    const std::optional<std::string> got = conn.ReadToEnd(10s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *got;
    // The second reply starts right behind the closing chunk of the first: the replies keep the
    // order of the requests and do not mix.
    EXPECT_NE(got->find("0\r\n\r\nHTTP/1.1 404 Not Found\r\n"), std::string::npos) << *got;
  }
  {
    FedConsole fed;
    OpenConnection conn(fed.con->port());
    conn.Send("GET /fed HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(fed.shared->AwaitWait(1));
    // These bytes lie unread in front of the reset, and the server has to notice the reset all the
    // same.
    conn.Send("GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    conn.Reset();
    EXPECT_TRUE(Eventually([&] {
      std::lock_guard lock(fed.shared->mu);
      return fed.shared->destroyed;
    }));
  }
}

// Connections that never begin a request can't shut others out: at the
// limit the one idle longest gives way, one in the middle of a request
// never does, and an idle one ends at the head limit.
TEST(ConsoleServer, IdleConnectionsGiveWayAtTheLimit) {
  web::ConsoleOptions o;
  // Two slots, so that the third connection has to push one out.
  o.server.max_connections = 2;
  TestConsole con(std::move(o));
  int port = con.port();

  // Both slots taken: the older connection begins no request, the newer
  // one has begun.
  OpenConnection idle(port);
  // Opened second on purpose: the older connection is the one idle longest and has to be the one
  // that goes.
  OpenConnection begun(port);
  // The blank line that ends a head is missing, so this request counts as begun but not as
  // complete.
  begun.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  EXPECT_EQ(Fetch(port, "GET", "/").status, 200);  // takes the idle one's slot
  EXPECT_EQ(idle.ReadToEnd(10s), "");              // closed without a word
  // Completes the head. The 200 below proves that this connection kept its slot.
  begun.Send("Connection: close\r\n\r\n");
  std::optional<std::string> answer = begun.ReadToEnd(10s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(ParseResponse(*answer).status, 200);
}

TEST(ConsoleServer, AConnectionThatBeginsNoRequestEndsAtTheHeadLimit) {
  web::ConsoleOptions o;
  // Short enough for a quick test, and far below the 10 seconds the reads allow, so a connection
  // that is not closed fails the test.
  o.server.head_timeout = 300ms;
  TestConsole con(std::move(o));
  OpenConnection silent(con.port());
  EXPECT_EQ(silent.ReadToEnd(10s), "");
  OpenConnection slow(con.port());
  slow.Send("GET / HTTP/1.1\r\n");  // the head never ends
  // Half a head gets no error reply either; the connection just ends.
  EXPECT_EQ(slow.ReadToEnd(10s), "");
}

// One field each of text, number and list, so that the cases below can try every kind of
// conversion.
struct JobRequest {
  std::string JobType;
  std::int64_t ReserveDay = 0;
  std::vector<std::string> Source;
  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v("job_type", s.JobType);
    v("reserve_day", s.ReserveDay);
    v("source", s.Source);
  }
};

TEST(ConsoleServer, BindingStrictAndLenient) {
  web::ConsoleOptions o;
  // Lenient: the handler answers the binding failure itself.
  o.routes.push_back(
      {"POST", "/v1/job", web::Guard::kSignedIn, [](web::Context& c) {
         // Only job_type and source are required, so reserve_day keeps its 0 when the request
         // leaves it out.
         JobRequest req;
         if (Status s = web::Bind(c, req, web::BindMode::kLenient, {"job_type", "source"});
             !s.ok()) {
           return web::OutToHttp(Response::FromError(Error(code::kBadRequest, s.error().Errmsg)),
                                 c);
         }
         boost::json::object d;
         d["job_type"] = req.JobType;
         d["reserve_day"] = req.ReserveDay;
         d["sources"] = req.Source.size();
         web::OutToHttp(Response::Success(std::move(d)), c);
       }});
  // Strict: the status is fixed at 400 before the handler's envelope.
  o.routes.push_back(
      {"PUT", "/v1/job/:id", web::Guard::kSignedIn, [](web::Context& c) {
         JobRequest req;
         // The envelope below has errcode 0, yet the test expects status 400: what the handler
         // writes after a strict failure can't turn it back into a 200.
         if (!web::Bind(c, req, web::BindMode::kStrict, {"job_type"}).ok()) {
           return web::OutToHttp(Response{0, "handler answered", std::nullopt, 0}, c);
         }
         web::OutToHttp(Response::Success(boost::json::string(c.Param("id"))), c);
       }});
  o.routes.push_back({"GET", "/v1/jobs", web::Guard::kSignedIn, [](web::Context& c) {
                        Result<PagiNator> p = web::BindPaging(c);
                        if (!p.ok()) return web::OutToHttp(Response::FromError(p.error()), c);
                        boost::json::object d;
                        d["offset"] = p->Offset;
                        d["limit"] = p->Limit;
                        web::OutToHttp(Response::Success(std::move(d)), c);
                      }});
  TestConsole con(std::move(o));
  int port = con.port();
  // Sent without the Bearer prefix, which the console accepts too.
  Headers auth = {{"Authorization", SignedToken(kUser, Now() + 60)}};
  // Adds headers to a copy, so the shared credentials stay unchanged.
  auto with = [&](Headers extra) {
    Headers h = auth;
    for (auto& kv : extra) h.push_back(kv);
    return h;
  };
  Headers json = with({{"Content-Type", "application/json"}});

  // The same request in three encodings, then ways to get it wrong. JSON names match in any case,
  // as JOB_TYPE shows, but JSON types are strict: "3" and 1.5 are no integers. A form has only
  // text, so its numbers are parsed: %2B4 decodes to "+4" and gives 4. A repeated form field fills
  // the list.
  struct Case {
    const char* name;
    Headers headers;
    std::string body;
    int status;
    std::string contains;
  } lenient[] = {
      {"json", json, R"({"JOB_TYPE":"file","reserve_day":3,"source":["/a","/b"]})", 200,
       R"("reserve_day":3,"sources":2)"},
      {"form", with({{"Content-Type", "application/x-www-form-urlencoded"}}),
       "job_type=file&source=%2Fa&source=%2Fb&reserve_day=%2B4", 200, R"("reserve_day":4)"},
      {"multipart", with({{"Content-Type", "multipart/form-data; boundary=XX"}}),
       "--XX\r\nContent-Disposition: form-data; name=\"job_type\"\r\n\r\nfile\r\n"
       "--XX\r\nContent-Disposition: form-data; name=\"source\"\r\n\r\n/a\r\n--XX--\r\n",
       200, R"("sources":1)"},
      {"not json", json, "{not json", 400, R"("errcode":100400)"},
      {"empty json", json, "", 400, R"("errcode":100400)"},
      {"array body", json, "[1,2]", 400, R"("errcode":100400)"},
      {"wrong type", json, R"({"job_type":"file","source":["/a"],"reserve_day":"3"})", 400,
       "reserve_day"},
      {"float for integer", json, R"({"job_type":"file","source":["/a"],"reserve_day":1.5})", 400,
       "reserve_day"},
      {"missing required", json, R"({"job_type":"file"})", 400, "source"},
      {"form not integer", with({{"Content-Type", "application/x-www-form-urlencoded"}}),
       "job_type=file&source=a&reserve_day=x", 400, "reserve_day"},
  };
  for (const Case& c : lenient) {
    HttpResponse r = Fetch(port, "POST", "/v1/job", c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // For the failures this looks for the field's name, so the message has to say what was wrong.
    EXPECT_NE(r.body.find(c.contains), std::string::npos) << c.name << ": " << r.body;
  }

  HttpResponse strict_bad = Fetch(port, "PUT", "/v1/job/7", json, R"({"job_type":5})");
  EXPECT_EQ(strict_bad.status, 400);
  // The envelope comes from the handler and the 400 from the binding.
  EXPECT_EQ(strict_bad.body, R"({"errcode":0,"errmsg":"handler answered"})");
  HttpResponse strict_ok = Fetch(port, "PUT", "/v1/job/7", json, R"({"job_type":"db"})");
  EXPECT_EQ(strict_ok.status, 200);
  EXPECT_NE(strict_ok.body.find(R"("data":"7")"), std::string::npos);

  // The offset counts the entries before the page: page 3 with 10 per page skips two pages, so 20.
  EXPECT_NE(Fetch(port, "GET", "/v1/jobs?page=3&per_page=10", auth)
                .body.find(R"("offset":20,"limit":10)"),
            std::string::npos);
  // Without parameters the first page of 20 entries is meant.
  EXPECT_NE(Fetch(port, "GET", "/v1/jobs", auth).body.find(R"("offset":0,"limit":20)"),
            std::string::npos);
  HttpResponse bad_page = Fetch(port, "GET", "/v1/jobs?page=x", auth);
  EXPECT_EQ(bad_page.status, 400);
  EXPECT_EQ(bad_page.body, R"({"errcode":100400,"errmsg":"分页参数错误"})");
}

TEST(ConsoleServer, BadRequestsGetCleanErrorsAndTheServerGoesOn) {
  web::ConsoleOptions o;
  // Stands for any handler that throws. This console runs as "debug", where the failure becomes a
  // 500.
  o.routes.push_back({"GET", "/v1/info", web::Guard::kSignedIn,
                      [](web::Context&) { throw std::runtime_error("boom"); }});
  TestConsole con(std::move(o));
  int port = con.port();
  std::string token = SignedToken(kUser, Now() + 60);

  // Each entry is a complete byte sequence that goes wrong at a different stage: the request line,
  // the headers, the size limits, and last the handler itself.
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  } cases[] = {
      {"garbage request line", "HELLO\r\n\r\n", 400},
      {"no version", "GET /\r\n\r\n", 400},
      {"bad header", "GET / HTTP/1.1\r\nHost x\r\n\r\n", 400},
      {"bad content length",
       "POST /v1/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -4\r\n\r\n", 400},
      {"oversized header",
       "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(200 * 1024, 'a') + "\r\n\r\n",
       431},
      {"oversized body",
       "POST /v1/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Content-Length: " +
           std::to_string(2 * 1024 * 1024) + "\r\n\r\n" + std::string(2 * 1024 * 1024, ' '),
       413},
      {"handler failure",
       "GET /v1/info HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + token +
           "\r\nConnection: close\r\n\r\n",
       500},
  };
  for (const Case& c : cases) {
    HttpResponse r = ParseResponse(RawExchange(port, c.bytes));
    EXPECT_EQ(r.status, c.status) << c.name;
    // A new connection after each case shows that the failure stayed with its own connection.
    EXPECT_EQ(Fetch(port, "GET", "/").status, 200) << "after " << c.name;
  }
  // A body of exactly the limit is read.
  HttpResponse at_limit = Fetch(port, "POST", "/v1/login", {{"Content-Type", "application/json"}},
                                std::string(1024 * 1024, ' '));
  // This 400 comes from reading blanks as JSON. Had the size check refused the 1 MiB body, the
  // status would be 413.
  EXPECT_EQ(at_limit.status, 400);
}

TEST(ConsoleServer, KeepAliveAndExpectContinue) {
  TestConsole con;
  // Both requests go out in one write, so the server must keep the bytes behind the first head for
  // the next request.
  std::string two =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /missing HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string rest;
  // What follows the first reply is put into rest, to be read as the second reply.
  HttpResponse first = ParseResponse(RawExchange(con.port(), two), &rest);
  EXPECT_EQ(first.status, 200);
  HttpResponse second = ParseResponse(rest);
  EXPECT_EQ(second.status, 404);
  EXPECT_EQ(second.body, "404 page not found");

  // "close" in any Connection field ends the connection after the reply,
  // also behind another Connection field: a second request on it goes
  // unanswered.
  for (const char* fields : {"Connection: Upgrade\r\nConnection: close\r\n",
                             "Connection: keep-alive, Upgrade\r\nConnection: close\r\n",
                             "Connection: Upgrade, close\r\n"}) {
    std::string after;
    HttpResponse answered = ParseResponse(
        RawExchange(con.port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(fields) +
                                    "\r\nGET /missing HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    "Connection: close\r\n\r\n"),
        &after);
    EXPECT_EQ(answered.status, 200) << fields;
    EXPECT_EQ(answered.Header("Connection"), "close") << fields;
    // Nothing may follow: the request for /missing was already sent, and an answer to it would
    // show up here.
    EXPECT_EQ(after, "") << fields;
  }
  // HTTP/1.0 stays open only when asked to, in whichever field.
  std::string after10;
  HttpResponse kept = ParseResponse(RawExchange(con.port(),
                                                "GET / HTTP/1.0\r\nConnection: Upgrade\r\n"
                                                "Connection: keep-alive\r\n\r\n"
                                                "GET /missing HTTP/1.0\r\n\r\n"),
                                    &after10);
  EXPECT_EQ(kept.status, 200);
  // The second request doesn't ask to stay open, so the server closes after it and the exchange
  // ends.
  EXPECT_EQ(ParseResponse(after10).status, 404);

  std::string body = R"({"username":"c","password":"p"})";
  // The body is sent without waiting for the go-ahead, and the interim reply has to come first all
  // the same, with the real one behind it.
  std::string raw =
      RawExchange(con.port(),
                  "POST /v1/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                  "Expect: 100-continue\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(raw.rfind("HTTP/1.1 100 Continue", 0), 0u) << raw;
  EXPECT_NE(raw.find("HTTP/1.1 200"), std::string::npos) << raw;
}

TEST(ConsoleServer, SlowHandlerDoesNotStallOthers) {
  // A promise can't be copied but a handler must be, hence the shared pointer.
  auto released = std::make_shared<std::promise<void>>();
  std::shared_future<void> gate = released->get_future().share();
  web::ConsoleOptions o;
  // Waits up to 20 seconds for the other route to open the gate. If this handler held up the whole
  // server, it would run out of time and answer "never released".
  o.routes.push_back({"GET", "/v1/explore", web::Guard::kSignedIn, [gate](web::Context& c) {
                        bool ok = gate.wait_for(std::chrono::seconds(20)) ==
                                  std::future_status::ready;
                        c.String(200, ok ? "released" : "never released");
                      }});
  o.routes.push_back({"GET", "/v1/explore2", web::Guard::kSignedIn, [released](web::Context& c) {
                        // A promise can be set only once, so this route is fetched a single time.
                        released->set_value();
                        c.String(200, "released the other");
                      }});
  TestConsole con(std::move(o));
  std::string token = SignedToken(kUser, Now() + 60);
  // Runs on its own thread because the call blocks. The order in which the two requests arrive
  // doesn't matter: if the other comes first, the gate is already open.
  auto slow = std::async(std::launch::async, [&] {
    return Fetch(con.port(), "GET", "/v1/explore", {{"Authorization", token}});
  });
  // Another connection, and the slow one's handler waits for this one.
  EXPECT_EQ(Fetch(con.port(), "GET", "/v1/explore2", {{"Authorization", token}}).body,
            "released the other");
  EXPECT_EQ(slow.get().body, "released");
}

// Slow routes in any number (searches waiting for their turn, say) hold
// none of the workers the other routes run on.
TEST(ConsoleServer, SlowRoutesInNumbersLeaveTheOthersTheirWorkers) {
  auto released = std::make_shared<std::promise<void>>();
  std::shared_future<void> gate = released->get_future().share();
  web::ConsoleOptions o;
  // Ten searches outnumber both pools together, 4 and 2. Were they allowed onto the general
  // workers, none would be left for the jobs.
  o.server.workers = 4;
  o.server.slow_workers = 2;
  o.routes.push_back({"GET", "/v1/search", web::Guard::kSignedIn,
                      [gate](web::Context& c) {
                        (void)gate.wait_for(std::chrono::seconds(30));
                        // Answers the same whether released or timed out; the test judges the
                        // jobs, not the searches.
                        c.String(200, "searched");
                      },
                      web::Lane::kSlow});
  o.routes.push_back({"GET", "/v1/jobs", web::Guard::kSignedIn,
                      [](web::Context& c) { c.String(200, "jobs"); }});
  TestConsole con(std::move(o));
  std::string token = SignedToken(kUser, Now() + 60);
  std::vector<std::future<HttpResponse>> searches;
  for (int i = 0; i < 10; ++i) {
    searches.push_back(std::async(std::launch::async, [&] {
      return Fetch(con.port(), "GET", "/v1/search", {{"Authorization", token}});
    }));
  }
  // Every slow worker is taken and more searches wait; the jobs still come.
  auto jobs = std::async(std::launch::async, [&] {
    return Fetch(con.port(), "GET", "/v1/jobs", {{"Authorization", token}});
  });
  // Must stay shorter than the handler's 30 seconds. Otherwise searches that time out could free
  // workers, and the jobs would pass too late but unnoticed.
  const bool answered = jobs.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Opened before anything is checked, so that a failing test does not sit out the searches' own
  // limit.
  released->set_value();
  EXPECT_TRUE(answered) << "the jobs waited for the searches";
  EXPECT_EQ(jobs.get().body, "jobs");
  for (auto& s : searches) EXPECT_EQ(s.get().body, "searched");
}

TEST(ConsoleServer, RequestLogOnlyOutsideProduction) {
  // Only the exact name "pro" means production; "prod" and "release" are logged like "debug".
  for (const char* env : {"pro", "prod", "release", "debug"}) {
    std::FILE* log = std::tmpfile();
    web::ConsoleOptions o;
    o.env = env;
    // The file still belongs to the test, which closes it below.
    o.request_log = log;
    {
      // The console is destroyed at the end of this block, so its thread has stopped writing
      // before the size is read.
      TestConsole con(std::move(o));
      EXPECT_EQ(Fetch(con.port(), "GET", "/").status, 200);
    }
    std::fseek(log, 0, SEEK_END);
    // The position at the end of the file is its size in bytes.
    long size = std::ftell(log);
    std::fclose(log);
    if (std::string(env) == "pro") {
      EXPECT_EQ(size, 0) << env;
    } else {
      EXPECT_GT(size, 0) << env;
    }
  }
}

// The counterpart of the handler failure that gives a 500 in debug: in production the client gets
// no reply at all, only the end of the connection.
TEST(ConsoleServer, ProductionClosesTheFailedRequestsConnection) {
  web::ConsoleOptions o;
  o.env = "pro";
  o.routes.push_back({"GET", "/v1/info", web::Guard::kSignedIn,
                      [](web::Context&) { throw std::runtime_error("boom"); }});
  TestConsole con(std::move(o));
  std::string raw =
      RawExchange(con.port(), "GET /v1/info HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " +
                                  SignedToken(kUser, Now() + 60) + "\r\n\r\n");
  // Not even a status line is sent.
  EXPECT_EQ(raw, "");
  // Only the one connection was given up; the server keeps serving.
  EXPECT_EQ(Fetch(con.port(), "GET", "/").status, 200);
}

TEST(ConsoleServer, StoreKindAndStartErrors) {
  // The kind is compared exactly: "Redis" with a capital is not "redis", so a memory store comes
  // back and no redis is contacted.
  Result<std::shared_ptr<web::SessionStore>> s = web::NewSessionStore("Redis", {});
  ASSERT_TRUE(s.ok());
  EXPECT_NE(dynamic_cast<web::MemoryStore*>(s->get()), nullptr);

  // An address in use: serving fails with the bind error.
  TestConsole first;
  web::ConsoleOptions o;
  // The first console is still listening on this port.
  o.listen = "127.0.0.1:" + std::to_string(first.port());
  o.jwt_secret = kJwtSecret;
  o.session_secret = kSessionSecret;
  Result<std::unique_ptr<web::Console>> c = web::Console::Create(std::move(o));
  // Create doesn't bind, so it succeeds; the clash can only show up later.
  ASSERT_TRUE(c.ok());
  // Listen was not called here, so Serve does the binding itself and returns its error at once
  // instead of blocking.
  Status serve = (*c)->Serve();
  ASSERT_FALSE(serve.ok());
  EXPECT_NE(serve.error().Errmsg.find("listen"), std::string::npos);
}

}  // namespace
}  // namespace korva::testing

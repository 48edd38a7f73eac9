// How the REST client turns answers and network trouble into errors, against
// real local servers.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"

#include <boost/json.hpp>

#include "local_server.h"
#include "rest/simple_rest.h"

namespace korva::rest {
namespace {

namespace bj = boost::json;
using testing::LocalServer;
using testing::SeenRequest;

// A loopback port with nothing listening on it.
int ClosedPort() {
  // Binding with port 0 (left zero by addr{}) lets the kernel pick a free port, and getsockname
  // reads back which one. The socket never listens and is closed before returning, so a connection
  // to that port is refused. Nothing holds the port after that, so callers use it at once.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // This goes in as the size of the buffer and comes back as the size of the address, so it has to
  // be set before the call.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A time limit far below the 5 s that SlowServer holds its answer, and a body limit of 1 << 20 =
// 1048576 bytes, the number HugeBodiesAreCutOffAtTheLimit expects in its message. Changing either
// changes what those tests prove.
ClientOptions Short(Routing routing = Routing{Routing::Kind::kDirect, ""}) {
  return ClientOptions{std::chrono::milliseconds(500), 1 << 20, std::move(routing)};
}

// The record the answers decode into. Its id is an integer, so a body such as {"id":"7"} is valid
// JSON and still fails to decode.
struct Target {
  std::int64_t id = 0;
  std::string name;
  // Self is deduced, so the one field list serves both const and mutable records.
  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v("id", s.id);
    v("name", s.name);
  }
};

// One server and one client serve all the cases: the test points current at a case, sends a GET,
// and compares the error that comes out.
TEST(RestAnswersTest, StatusAndBodyMapToTheRecordedError) {
  struct Case {
    int status;
    std::string body;
    bool ok;
    Error want;  // when !ok
  };
  // The scope is 0 where the answer has a usable code but no VisualScope, 3 where the answer says
  // 3, and 1 where the client has to make up the error itself.
  auto server_error = [](std::int64_t scope, std::int64_t code, std::string msg) {
    Error e(code, std::move(msg));
    e.VisualScope = scope;
    return e;
  };
  // A failing answer with a numeric, nonzero code keeps its code and message, whatever the case of
  // the field names. Other failing answers become 100500 with the raw body as the message, and a
  // 200 that doesn't decode becomes 100499. The empty message in those last rows is a placeholder.
  const std::vector<Case> cases = {
      {200, R"({"id":7,"name":"n"})", true, {}},
      {404, R"({"errcode":100404,"errmsg":"x"})", false, server_error(0, 100404, "x")},
      {403, R"({"ErrCode":100403,"ERRMSG":"denied","VisualScope":3})", false,
       server_error(3, 100403, "denied")},
      {500, "oops", false, server_error(1, 100500, "oops")},
      {500, "[1,2]", false, server_error(1, 100500, "[1,2]")},
      {500, R"({"errcode":"100404"})", false, server_error(1, 100500, R"({"errcode":"100404"})")},
      // An error answer that names no code is a failure all the same.
      {502, "{}", false, server_error(1, 100500, "{}")},
      {500, "null", false, server_error(1, 100500, "null")},
      {400, R"({"errmsg":"no code"})", false, server_error(1, 100500, R"({"errmsg":"no code"})")},
      {503, R"({"errcode":0})", false, server_error(1, 100500, R"({"errcode":0})")},
      {200, "", false, server_error(1, 100499, "")},
      {200, "not json", false, server_error(1, 100499, "")},
      {200, R"({"id":"7"})", false, server_error(1, 100499, "")},
  };
  // Guards current, which the test thread sets and the handler reads on a server thread.
  std::mutex mu;
  // Null until the first case is set. The handler dereferences it unchecked, so no request may be
  // sent before that.
  const Case* current = nullptr;
  LocalServer server([&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    res.status = current->status;
    res.set_content(current->body, "application/json");
  });
  {
    HttpClient client(Short());
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
      {
        // The lock ends before the request goes out. The handler takes the same mutex, so holding
        // it across the call would block the answer until the client timed out.
        std::lock_guard lock(mu);
        current = &c;
      }
      Target t;
      Status s = SimpleRest(server.url() + "/v1/x", client).Get().Result(t);
      // An ASSERT, because the checks below read s.error(), which is only meant for a failed
      // status.
      ASSERT_EQ(s.ok(), c.ok);
      if (c.ok) continue;
      EXPECT_EQ(s.error().VisualScope, c.want.VisualScope);
      EXPECT_EQ(s.error().Errcode, c.want.Errcode);
      // After the prefix comes the decoder's own text, so only the start is compared:
      // rfind(prefix, 0) is 0 exactly when the message begins with the prefix.
      if (c.want.Errcode == code::kDecode) {
        EXPECT_EQ(s.error().Errmsg.rfind("反序列化错误: ", 0), 0u) << s.error().Errmsg;
      } else {
        EXPECT_EQ(s.error().Errmsg, c.want.Errmsg);
      }
    }
  }
}

// Answers that fail, or fail to decode, are logged; the secrets in them
// are not.
TEST(RestAnswersTest, LoggedAnswersHoldNoSecrets) {
  // The secrets sit both at the top level and inside repo_config. The text in id makes decoding
  // into Target fail, and doubles as a harmless marker to look for in the log.
  const std::string secrets =
      R"({"token":"SECRET-1","private_key":"SECRET-2","repo_config":{"access_key":"SECRET-3",)"
      R"("secret_key":"SECRET-4","repo_password":"SECRET-5"},"id":"not a number"})";
  // 200 first, to reach the decoding failure, then 500, to reach the path for error answers. Both
  // carry the same body.
  int status = 200;
  LocalServer server([&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(secrets, "application/json");
  });
  // Created before the requests so that it is in place when they log.
  testing::LogCapture log;
  {
    HttpClient client(Short());
    Target t;
    EXPECT_FALSE(SimpleRest(server.url() + "/v1/x", client).Get().Result(t).ok());
    status = 500;
    EXPECT_FALSE(SimpleRest(server.url() + "/v1/x", client).Get().Result(t).ok());
  }
  std::string logged = log.All();
  // These two checks show that the failure and the body really were logged. Without them an empty
  // log would pass the search for SECRET.
  EXPECT_NE(logged.find("反序列化错误"), std::string::npos) << logged;
  EXPECT_NE(logged.find("not a number"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("SECRET"), std::string::npos) << logged;
}

TEST(RestNetworkTest, RefusedConnectionIsUnreachable) {
  HttpClient client(Short());
  std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/v1/job/1";
  bj::value out;
  Status s = SimpleRest(url, client).Get().Result(out);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), Error(code::kInternal, "请求【" + url + "】网络不可达"));
}

// The message has to name the scheme, which tells this refusal from a connection that merely
// failed.
TEST(RestNetworkTest, OnlyHttpSchemesAreSent) {
  HttpClient client(Short());
  bj::value out;
  Status s = SimpleRest("ftp://127.0.0.1/x", client).Get().Result(out);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(),
            Error(code::kInternal, "发送http请求失败: unsupported protocol scheme \"ftp\""));
}

// A server that holds its answer until the test lets it go (or 5 s).
class SlowServer {
 public:
  // With false the handler blocks before it returns, so the client sees no answer at all. With
  // true the headers and the first five bytes of the body go out, and then the body stalls.
  explicit SlowServer(bool send_headers_first)
      : server_([this, send_headers_first](const httplib::Request&, httplib::Response& res) {
          if (!send_headers_first) {
            Hold();
            res.set_content("{}", "application/json");
            return;
          }
          // A chunked answer needs no length in advance, so httplib can send the headers before
          // the provider has produced the whole body.
          res.set_chunked_content_provider("application/json",
                                           [this](size_t, httplib::DataSink& sink) {
                                             sink.write("{\"a\":", 5);
                                             Hold();
                                             // done() ends the chunked body, and returning true
                                             // tells httplib that the provider didn't fail.
                                             sink.done();
                                             return true;
                                           });
        }) {}
  // Runs before the members are destroyed, so a handler still in Hold() wakes up and the server's
  // shutdown needn't wait out the 5 s. It also covers a test that an ASSERT leaves early.
  ~SlowServer() { Release(); }
  void Release() {
    {
      // The flag changes under the mutex so that a handler between testing it and going to sleep
      // can't miss the wake-up. Releasing twice does no harm.
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  std::string url() const { return server_.url(); }

 private:
  void Hold() {
    std::unique_lock lock(mu_);
    // Returns at once if the release came first. Whether it ended by release or by time doesn't
    // matter, since the handler finishes its answer either way.
    cv_.wait_for(lock, std::chrono::seconds(5), [this] { return released_; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  // Declared last so that it is built last and destroyed first: its threads use the mutex, the
  // condition variable and the flag above, which must outlive them.
  LocalServer server_;
};

TEST(RestNetworkTest, SlowServersEndAtTheTimeLimit) {
  for (bool headers_first : {false, true}) {
    SCOPED_TRACE(headers_first ? "stalls in the body" : "never answers");
    SlowServer server(headers_first);
    {
      HttpClient client(Short());
      bj::value out;
      Status s = SimpleRest(server.url() + "/v1/x", client).Get().Result(out);
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().Errcode, code::kInternal);
      // The prefix tells at which stage the time ran out: waiting for the answer to begin, or
      // reading its body.
      const std::string prefix = headers_first ? "读取返回内容失败: " : "发送http请求失败: ";
      EXPECT_EQ(s.error().Errmsg.rfind(prefix, 0), 0u) << s.error().Errmsg;
      EXPECT_NE(s.error().Errmsg.find("Timeout"), std::string::npos) << s.error().Errmsg;
    }
    server.Release();
  }
}

TEST(RestNetworkTest, HugeBodiesAreCutOffAtTheLimit) {
  LocalServer server([](const httplib::Request&, httplib::Response& res) {
    // 3 << 20 is 3145728 bytes, three times the limit. The text isn't JSON either, so the expected
    // message also shows that the size is checked before any decoding.
    res.set_content(std::string(3 << 20, 'x'), "application/json");
  });
  {
    HttpClient client(Short());
    bj::value out;
    Status s = SimpleRest(server.url() + "/v1/x", client).Get().Result(out);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(),
              Error(code::kInternal, "读取返回内容失败: response body exceeds 1048576 bytes"));
  }
}

TEST(RestNetworkTest, ManySendersAtOnceAllSucceedOnKeptConnections) {
  // Each answer names the request it answers, so a mixed-up answer shows.
  LocalServer server([](const httplib::Request& req, httplib::Response& res) {
    res.set_content(R"({"id":)" + req.get_param_value("n") + "}", "application/json");
  });
  constexpr int kSenders = 6, kEach = 40;
  std::atomic<int> failed{0};
  {
    // A longer limit than Short() gives, as 240 requests share the machine here and none may time
    // out.
    HttpClient client(
        ClientOptions{std::chrono::seconds(10), 1 << 20, Routing{Routing::Kind::kDirect, ""}});
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; ++t) {
      // t is copied because the loop goes on changing it. The things captured by reference all
      // outlive the join below.
      senders.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // Unique over all senders, from 0 to 239: sender 2 at i = 5 sends 85 and must get
          // {"id":85} back.
          const std::int64_t n = t * kEach + i;
          Target out;
          Status s = SimpleRest(server.url() + "/v1/x", client).AddQuery("n", n).Get().Result(out);
          if (!s.ok() || out.id != n) ++failed;
        }
      });
    }
    for (auto& t : senders) t.join();
  }
  EXPECT_EQ(failed.load(), 0);
  std::vector<SeenRequest> seen = server.seen();
  // Exactly 6 * 40 = 240, so a request that was silently sent twice would show here too.
  ASSERT_EQ(seen.size(), static_cast<size_t>(kSenders * kEach));
  // Distinct client ports stand for distinct connections. Without reuse there would be far more of
  // them than the six senders.
  std::set<int> connections;
  for (const SeenRequest& r : seen) connections.insert(r.remote_port);
  // At most one connection per request running at once.
  EXPECT_LE(connections.size(), static_cast<size_t>(kSenders));
}

class ProxyTest : public ::testing::Test {
 protected:
  // The default routing follows the proxy variables, so one inherited from the shell would send
  // these requests elsewhere.
  void SetUp() override {
    for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTPS_PROXY",
                          "ALL_PROXY", "NO_PROXY"}) {
      ::unsetenv(v);
    }
  }
  // The environment belongs to the whole process. Clearing it here keeps a test that stopped at an
  // ASSERT from changing the routing of later ones.
  void TearDown() override { ::unsetenv("http_proxy"); }

  static LocalServer::Handler Answer(std::string who) {
    return [who](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"via":")" + who + R"("})", "application/json");
    };
  }
  // Gives the name of the server that answered, or the error message, so a single string
  // comparison covers both the route and a failure.
  static std::string Via(const HttpClient& client, const std::string& url) {
    bj::value out;
    Status s = SimpleRest(url, client).Get().Result(out);
    if (!s.ok()) return s.error().Errmsg;
    return std::string(out.at("via").as_string());
  }

  // As fixture members these outlive the client in a test's body, which is the order LocalServer
  // needs.
  LocalServer direct_{Answer("direct")};
  LocalServer proxy_{Answer("proxy")};
};

TEST_F(ProxyTest, FixedProxyAndPlatformDefault) {
  HttpClient client(ClientOptions{std::chrono::seconds(5), 1 << 20, Routing{}});
  const std::string target = direct_.url() + "/v1/x";
  EXPECT_EQ(Via(client, target), "direct");

  ASSERT_TRUE(client.SetProxy(proxy_.url()).ok());
  EXPECT_EQ(Via(client, target), "proxy");
  // Only the request after SetProxy reached the proxy; the first one didn't pass through it.
  ASSERT_EQ(proxy_.seen().size(), 1u);
  EXPECT_EQ(proxy_.seen()[0].path, target);  // absolute form: it was proxied

  // A proxy URL that doesn't parse leaves the routing as it was.
  EXPECT_FALSE(client.SetProxy("http://[::1").ok());
  EXPECT_EQ(Via(client, target), "proxy");

  // Back to the platform default, which follows the proxy variables.
  ASSERT_TRUE(client.SetProxy(std::nullopt).ok());
  EXPECT_EQ(Via(client, target), "direct");
  ::setenv("http_proxy", proxy_.url().c_str(), 1);
  // The variable was set after the client was made and after its routing was chosen, so it has to
  // be looked up later than both.
  EXPECT_EQ(Via(client, target), "proxy");
  ::unsetenv("http_proxy");

  // A proxy that refuses makes the target unreachable.
  ASSERT_TRUE(client.SetProxy("http://127.0.0.1:" + std::to_string(ClosedPort())).ok());
  // The message names the target, not the proxy that refused.
  EXPECT_EQ(Via(client, target), "请求【" + target + "】网络不可达");
}

TEST_F(ProxyTest, SwitchingWhileRequestsRunNeverBreaksOne) {
  HttpClient client(ClientOptions{std::chrono::seconds(5), 1 << 20, Routing{}});
  const std::string target = direct_.url() + "/v1/x";
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, done{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      while (!stop) {
        std::string via = Via(client, target);
        // Either route is fine while the switching goes on. Any other text is an error message
        // from Via, so it counts as a broken request.
        if (via != "direct" && via != "proxy") ++bad;
        ++done;
      }
    });
  }
  // Even rounds choose the platform default, odd ones the proxy. With the pauses, the 200 switches
  // take at least 40 ms, during which the senders keep going.
  for (int i = 0; i < 200; ++i) {
    (void)client.SetProxy(i % 2 ? std::optional<std::string>(proxy_.url()) : std::nullopt);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  stop = true;
  for (auto& t : senders) t.join();
  EXPECT_EQ(bad.load(), 0);
  // Guards against an empty run: with no requests finished, the check for zero bad ones would
  // prove nothing.
  EXPECT_GT(done.load(), 0);
}

}  // namespace
}  // namespace korva::rest

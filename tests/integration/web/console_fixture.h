// A console served on 127.0.0.1 (free port) by a thread of the test, with
// small test-only handlers on some of the console's routes.
#pragma once

#include <atomic>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_client.h"
#include "support/temp_dir.h"
#include "web/binding.h"
#include "web/console.h"
#include "web/identity.h"
#include "web/ws_service.h"

namespace korva::testing {

// The console under test checks tokens with this key and SignedFetch signs with it, so both sides
// must use the same constant.
inline constexpr char kJwtSecret[] =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline constexpr char kSessionSecret[] = "s3ss10n-k3";

// The login form. Fields ties each wire name to its member, and the same names are passed to Bind
// as the required ones.
struct LoginRequest {
  std::string Username, Password;
  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v("username", s.Username);
    v("password", s.Password);
  }
};

// Logs in anyone with a password; the session key is "sk-" + user name.
inline void TestLogin(web::Context& c) {
  LoginRequest req;
  // A strict Bind has already set the 400 status when it fails, so there is nothing left to answer
  // here.
  if (!web::Bind(c, req, web::BindMode::kStrict, {"username", "password"}).ok()) return;
  // The user id, 2, must not be zero: a token with user id 0 is refused as unauthorized.
  web::UserInfo user{1, 2, "api-token", "sk-" + req.Username};
  // The session travels in a Set-Cookie header, so it is saved before the reply is written.
  if (!web::SaveUserInfo(c, user).ok()) return;
  Result<std::string> token =
      web::SignToken(web::LoginClaims(user, c.env()->Now()), c.env()->jwt_secret);
  boost::json::object data;
  data["token"] = *token;
  web::OutToHttp(Response::Success(std::move(data)), c);
}

// Answers with the caller's identity.
inline void WhoAmI(web::Context& c) {
  // Needs a route behind kSignedIn. The identity may come from a token or from a session, and the
  // session key in the answer tells a test which one counted.
  web::UserInfo u = web::GetUserInfo(c);
  boost::json::object data;
  data["session_key"] = u.SessionKey;
  data["user_id"] = u.UserID;
  web::OutToHttp(Response::Success(std::move(data)), c);
}

// Serves `route` unless the table already has a handler for its method and
// path.
inline void RouteIfUnserved(std::vector<web::Route>& routes, web::Route route) {
  // Three outcomes: a match with a handler is left alone, a match without one is replaced whole,
  // guard and lane included, and a route with no match is appended.
  for (web::Route& r : routes) {
    if (r.method != route.method || r.path != route.path) continue;
    if (!r.handler) r = std::move(route);
    return;
  }
  routes.push_back(std::move(route));
}

// One request carrying a console token of `user`, signed now.
inline HttpResponse SignedFetch(int port, std::string_view method, std::string_view target,
                                const web::UserInfo& user = {1, 2, "user-tok", "sk-browser"}) {
  return Fetch(
      port, method, target,
      {{"Authorization",
        "Bearer " + *web::SignToken(web::LoginClaims(user, ::time(nullptr)), kJwtSecret)}});
}

// The constructor creates the console, binds its port and only then starts the serving thread; the
// destructor undoes this in reverse. A test can use port() as soon as the object exists.
class TestConsole {
 public:
  explicit TestConsole(web::ConsoleOptions o = {},
                       std::chrono::milliseconds ws_write_limit = std::chrono::seconds(10))
      : hub_(std::make_shared<web::wsServiceImpl>(ws_write_limit)) {
    // The handler holds its own reference to the hub, so the hub lives as long as the route does.
    // Routes given by the test win over this one and the two below.
    RouteIfUnserved(o.routes, {"GET", "/v1/ws", web::Guard::kSignedIn,
                               [hub = hub_](web::Context& c) { web::Websocket (*hub)(c); }});
    dir_.Write("static/index.html", "<html>console</html>");
    // Port 0 lets the system choose a free port, which port() then reports.
    o.listen = "127.0.0.1:0";
    if (o.env.empty()) o.env = "debug";
    o.static_dir = dir_.Join("static");
    o.jwt_secret = kJwtSecret;
    o.session_secret = kSessionSecret;
    RouteIfUnserved(o.routes, {"POST", "/v1/login", web::Guard::kOpen, TestLogin});
    RouteIfUnserved(o.routes,
                    {"GET", "/v1/device/status", web::Guard::kSignedIn, WhoAmI, web::Lane::kQuick});
    Result<std::unique_ptr<web::Console>> c = web::Console::Create(std::move(o));
    // On failure console_ stays null and no thread starts; port() then gives 0 and the destructor
    // skips both.
    if (!c.ok()) {
      ADD_FAILURE() << c.error().Errmsg;
      return;
    }
    console_ = std::move(*c);
    // Listening here, before the thread starts, fixes the port and lets clients connect even if
    // Serve has not begun yet.
    Status s = console_->Listen();
    EXPECT_TRUE(s.ok()) << s.error().Errmsg;
    thread_ = std::thread([this] { serve_status_ = console_->Serve(); });
  }
  ~TestConsole() {
    hub_->CloseAll();  // while the server still runs
    // Stop makes Serve return. Without it the join below would wait forever.
    if (console_) console_->Stop();
    if (thread_.joinable()) thread_.join();
  }

  int port() const { return console_ ? console_->port() : 0; }
  const TempDir& dir() const { return dir_; }
  web::Console& console() { return *console_; }
  Status serve_status() const { return serve_status_; }
  web::wsServiceImpl& hub() { return *hub_; }

 private:
  // Members are destroyed in reverse order, so the directory outlives the console that serves
  // files from it.
  TempDir dir_;
  std::shared_ptr<web::wsServiceImpl> hub_;
  std::unique_ptr<web::Console> console_;
  std::thread thread_;
  // Written by the serving thread when Serve returns; until then it holds a default Status.
  Status serve_status_;
};

}  // namespace korva::testing

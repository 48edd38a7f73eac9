// The redis session store against a real redis-server on loopback.
#include <gtest/gtest.h>

#include "console_fixture.h"
#include "redis_server.h"
#include "support/http_client.h"
#include "web/redis_store.h"

namespace korva::testing {
namespace {

web::RedisAddress At(int port) { return web::RedisAddress{"127.0.0.1", port}; }

TEST(RedisStore, NoServerIsAnErrorAtStart) {
  // Nothing listens on a port just found free, so the connection is refused.
  int port = FreePort();
  Result<std::shared_ptr<web::RedisStore>> store = web::RedisStore::Open(At(port));
  ASSERT_FALSE(store.ok());
  EXPECT_NE(store.error().Errmsg.find("redis"), std::string::npos);

  web::ConsoleOptions o;
  o.listen = "127.0.0.1:0";
  o.session_store = "redis";
  o.redis = At(port);
  o.jwt_secret = kJwtSecret;
  o.session_secret = kSessionSecret;
  // The console reports the unreachable store already in Create, before it listens or serves.
  EXPECT_FALSE(web::Console::Create(std::move(o)).ok());
}

TEST(RedisStore, SavesLoadsAndReconnectsAfterARestart) {
  auto server = std::make_unique<RedisServer>();
  ASSERT_TRUE(server->ready());
  // Kept for the restart below: the store knows only the address it was opened with, so the new
  // server must take the same port.
  int port = server->port();
  Result<std::shared_ptr<web::RedisStore>> store = web::RedisStore::Open(At(port));
  ASSERT_TRUE(store.ok()) << store.error().Errmsg;
  web::RedisStore& s = **store;

  // The last argument is the age in seconds, an hour here, so the entry can't expire during the
  // test.
  ASSERT_TRUE(s.Save("id1", R"({"identity":{"UserID":2}})", 3600).ok());
  Result<std::optional<std::string>> got = s.Load("id1");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->value_or(""), R"({"identity":{"UserID":2}})");
  // An unknown id is a success with no value, unlike an unreachable server, which is an error.
  // Callers can so tell a missing session from a failed store.
  Result<std::optional<std::string>> missing = s.Load("nope");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  ASSERT_TRUE(s.Save("id1", "", -1).ok());  // a negative age deletes
  EXPECT_FALSE(s.Load("id1")->has_value());

  // The pooled connection dies with the server; while it is down the store
  // fails, and once it is back the store reconnects on its own.
  server.reset();
  EXPECT_FALSE(s.Load("id1").ok());
  server = std::make_unique<RedisServer>(port);
  ASSERT_TRUE(server->ready());
  // The first command after the restart has to succeed at once; the test does not retry it.
  ASSERT_TRUE(s.Save("id2", "{}", 60).ok());
  // The fallback differs from the saved text, so a missing entry can't pass for it.
  EXPECT_EQ(s.Load("id2")->value_or("-"), "{}");
}

// Two consoles run one after the other against the same redis. The first is gone before the second
// starts, so the session can only come from redis, and the cookie still verifies because both use
// the same session secret.
TEST(RedisStore, ConsoleSessionsSurviveAnAgentRestart) {
  RedisServer server;
  ASSERT_TRUE(server.ready());
  // Builds fresh options for each console, since each one takes its options over.
  auto options = [&] {
    web::ConsoleOptions o;
    o.session_store = "redis";
    o.redis = At(server.port());
    return o;
  };
  std::string cookie;
  {
    TestConsole first(options());
    HttpResponse login = Fetch(first.port(), "POST", "/v1/login",
                               {{"Content-Type", "application/x-www-form-urlencoded"}},
                               "username=zoe&password=pw");
    ASSERT_EQ(login.status, 200) << login.body;
    std::string set = login.Header("Set-Cookie");
    // Keeps the name and value only: "session=abc; Path=/" becomes "session=abc", the form a
    // Cookie header takes.
    cookie = set.substr(0, set.find(';'));
  }
  TestConsole second(options());
  HttpResponse r = Fetch(second.port(), "GET", "/v1/device/status", {{"Cookie", cookie}});
  EXPECT_EQ(r.status, 200);
  // TestLogin makes the session key from "sk-" and the user name, so this shows that zoe's own
  // session was loaded.
  EXPECT_NE(r.body.find("sk-zoe"), std::string::npos) << r.body;
}

}  // namespace
}  // namespace korva::testing

// The heartbeat against a scripted local server.
#include "agent/heartbeat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../apiserver/local_server.h"
#include "device/device_values.h"
#include "metrics/metrics.h"

namespace korva::agent {
namespace {

using testing::LocalServer;
using Step = Heartbeat::Step;

// The device id, user status and sizes are process-wide, so each test starts by resetting them.
// The local server answers each request with whatever Answer() set last.
class HeartbeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The space is deliberate: it shows how the id is encoded in the query.
    services::SetMydevicesuuid("dev 1");
    services::SetUserStatus("");
    // Makes the sizes unknown, which is a different state from a known 0.
    services::ForgetUserSizes();
  }
  // Locked because the handler reads both values on a server thread. A change during a running
  // loop takes effect with the next request, never half-applied.
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  HeartbeatOptions Fast() {
    return HeartbeatOptions{std::chrono::milliseconds(5), std::chrono::milliseconds(5),
                            std::chrono::milliseconds(500)};
  }

  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  // Declared last, so the lock and the answer exist before the first request and outlive the
  // server's threads.
  LocalServer server_{[this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    res.status = status_;
    res.set_content(body_, "application/json");
  }};
};

TEST_F(HeartbeatTest, PingRequestCarriesOnlyTheDeviceUuid) {
  {
    Heartbeat hb([this] { return server_.url(); }, Fast());
    Answer(200, R"({"errcode":0,"data":null})");
    EXPECT_EQ(hb.PingOnce(), Step::kAnswered);
  }
  auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/ping");
  // The space in "dev 1" arrives as "+", the form encoding of a query.
  EXPECT_EQ(seen[0].query, "device_uuid=dev+1");
  EXPECT_EQ(seen[0].body, "");
  // HTTP clients often add headers of their own, so their absence is checked one by one.
  EXPECT_FALSE(seen[0].Has("Authorization"));
  EXPECT_FALSE(seen[0].Has("User-Agent"));
  EXPECT_FALSE(seen[0].Has("Content-Type"));
}

TEST_F(HeartbeatTest, AnswersSetStatusAndSizes) {
  using Size = std::optional<std::int64_t>;  // nullopt: unknown
  const Size unknown;
  struct Case {
    std::string what;
    int status;
    std::string body;
    std::string want_status;
    Size want_size, want_left;
  };
  // The order matters, because each case starts from the state the one before left. The sizes of
  // 5000 and 1200 must survive the empty 500 answer and the second freeze. A "data" object
  // replaces both sizes, even when it gives neither; a missing, null or non-object "data" keeps
  // them, while a body that is just null makes them unknown. 18446744073709551615 is 2^64-1,
  // beyond a signed 64-bit value.
  const std::vector<Case> cases = {
      {"frozen", 403, R"( {"errcode":100800,"errmsg":"frozen"} )", "notok", unknown, unknown},
      {"sizes as numbers", 200, R"({"data":{"user_size":5000,"user_left_size":1200}})", "ok", 5000,
       1200},
      {"server error with empty body", 500, "", "ok", 5000, 1200},
      {"frozen again", 401, "code 800", "notok", 5000, 1200},
      {"sizes as digit strings", 200,
       R"({"data":{"user_size":"1073741824","user_left_size":"12"}})", "ok", 1073741824, 12},
      {"no data", 200, R"({"errcode":0})", "ok", 1073741824, 12},
      {"data null", 200, R"({"data":null})", "ok", 1073741824, 12},
      {"data not an object", 200, R"({"data":[1,2]})", "ok", 1073741824, 12},
      // A size the answer doesn't give is unknown, never a known 0.
      {"missing members", 200, R"({"data":{}})", "ok", unknown, unknown},
      {"one member", 200, R"({"data":{"user_size":7}})", "ok", 7, unknown},
      {"unreadable members", 200, R"({"data":{"user_size":"12ab","user_left_size":true}})", "ok",
       unknown, unknown},
      {"null members", 200, R"({"data":{"user_size":null,"user_left_size":3}})", "ok", unknown, 3},
      {"too large for 64 bits", 200, R"({"data":{"user_size":18446744073709551615}})", "ok",
       unknown, unknown},
      {"null body", 200, "null", "ok", unknown, unknown},
      // Bytes that aren't UTF-8 in a text don't make the answer unreadable.
      {"text not in UTF-8", 200,
       "{\"errmsg\":\"\xd5\xfd\xb3\xa3\xff\",\"data\":{\"user_size\":\"9\",\"user_left_size\":2}}",
       "ok", 9, 2},
  };
  Heartbeat hb([this] { return server_.url(); }, Fast());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Answer(c.status, c.body);
    EXPECT_EQ(hb.PingOnce(), Step::kAnswered);
    EXPECT_EQ(services::UserStatus(), c.want_status);
    // An unknown size also reads as 0, so only the flag and the value together tell it from a real
    // 0.
    EXPECT_EQ(services::UserSizeKnown(), c.want_size.has_value());
    EXPECT_EQ(services::UserSize(), c.want_size.value_or(0));
    EXPECT_EQ(services::UserUseSizeKnown(), c.want_left.has_value());
    EXPECT_EQ(services::UserUseSize(), c.want_left.value_or(0));
  }
}

// Despite its name, user_left_size is exported as the used bytes: 1200 appears as used, not as
// 5000 less 1200.
TEST_F(HeartbeatTest, FiguresPageTakesTheSecondSizeAsTheUsedBytes) {
  metrics::Metrics m("v0");
  m.AddSampler(SampleAccountStorage);
  Heartbeat hb([this] { return server_.url(); }, Fast());
  // Leaves the second size unknown, which the page shows as 0.
  Answer(200, R"({"data":{"user_size":5000}})");
  ASSERT_EQ(hb.PingOnce(), Step::kAnswered);
  EXPECT_THAT(m.Text(), ::testing::HasSubstr("korvanest_account_storage_used_bytes 0\n"))
      << "nothing is known yet";
  Answer(200, R"({"data":{"user_size":5000,"user_left_size":1200}})");
  ASSERT_EQ(hb.PingOnce(), Step::kAnswered);
  std::string page = m.Text();
  EXPECT_THAT(page, ::testing::HasSubstr("korvanest_account_storage_used_bytes 1200\n"));
  EXPECT_THAT(page, ::testing::HasSubstr("korvanest_account_storage_total_bytes 5000\n"));
}

TEST_F(HeartbeatTest, UnboundDeviceSendsNothing) {
  services::SetMydevicesuuid("");
  {
    Heartbeat hb([this] { return server_.url(); }, Fast());
    EXPECT_EQ(hb.PingOnce(), Step::kNoDevice);
  }
  // The step result alone wouldn't prove that nothing was sent, so the server's record is checked
  // as well.
  EXPECT_TRUE(server_.seen().empty());
  EXPECT_EQ(services::UserStatus(), "");
}

TEST_F(HeartbeatTest, FailuresWithoutAnswerChangeNothing) {
  // Seeded with values that differ from the defaults, so that an unwanted reset or a switch to
  // "ok" would show.
  services::SetUserStatus("notok");
  services::SetUserSize(9);
  // Nothing listens on the port of a server that was stopped.
  std::string gone;
  {
    // The server ends with this block, while its address lives on in the copied string.
    LocalServer temporary([](const httplib::Request&, httplib::Response&) {});
    gone = temporary.url();
  }
  Heartbeat hb([gone] { return gone; }, Fast());
  EXPECT_EQ(hb.PingOnce(), Step::kNoAnswer);
  EXPECT_EQ(services::UserStatus(), "notok");
  EXPECT_EQ(services::UserSize(), 9);
}

TEST_F(HeartbeatTest, ServerThatNeverAnswersIsCutOffByTheLimit) {
  // These are declared before the server, because its handler holds references to them until it
  // has ended.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  LocalServer slow([&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    // The limit keeps the handler from blocking forever if the test never gets to release it.
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return release; });
    res.set_content("{}", "application/json");
  });
  {
    HeartbeatOptions o = Fast();
    // Far below the handler's five seconds, so only the client's limit can end the request.
    o.request_timeout = std::chrono::milliseconds(200);
    Heartbeat hb([&] { return slow.url(); }, o);
    EXPECT_EQ(hb.PingOnce(), Step::kNoAnswer);
  }
  {
    std::lock_guard lock(mu);
    // Set under the lock so the waiting handler can't miss it; without it, the handler would hold
    // on until its own limit.
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(services::UserStatus(), "");
}

TEST_F(HeartbeatTest, UndecodableSuccessPrintsAnErrorLineAndPingingGoesOn) {
  for (const std::string body : {"", "not json", "[1]"}) {
    SCOPED_TRACE(body);
    // Drops the requests of the earlier rounds.
    server_.clear();
    Answer(200, body);
    Heartbeat hb([this] { return server_.url(); }, Fast());
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(hb.PingOnce(), Step::kUndecodable);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("Error = ", 0), 0u) << out;
    EXPECT_EQ(out.back(), '\n');
    // The status follows from the HTTP answer, even though its body couldn't be read.
    EXPECT_EQ(services::UserStatus(), "ok");
  }
  // The loop goes on, and takes the sizes once the answers are good again.
  Answer(200, "garbage");
  Heartbeat hb([this] { return server_.url(); }, Fast());
  ::testing::internal::CaptureStdout();
  std::thread loop([&] { hb.Run(); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Three requests show that undecodable answers didn't end the loop. The deadline is shared with
  // the wait below, so the two together take at most about ten seconds.
  while (server_.seen().size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Changes the answer while the loop is running; the sizes can only come from a later ping.
  Answer(200, R"({"data":{"user_size":77,"user_left_size":7}})");
  while (services::UserSize() != 77 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Run() returns only after a stop, so joining first would hang.
  hb.Stop();
  loop.join();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(services::UserSize(), 77);
}

TEST_F(HeartbeatTest, RunKeepsPingingUntilStopped) {
  Answer(200, R"({"data":{"user_size":1,"user_left_size":1}})");
  Heartbeat hb([this] { return server_.url(); }, Fast());
  std::thread loop([&] { hb.Run(); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server_.seen().size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  hb.Stop();
  loop.join();
  // If the deadline passed first, the wait above just ends, and this is where it shows as a
  // failure.
  EXPECT_GE(server_.seen().size(), 3u);
}

}  // namespace
}  // namespace korva::agent

// The central server down, stopped, answering 500, HTML, bytes that aren't
// UTF-8, 10 MB, nothing, or hanging up, in front of the real agent: the
// console answers its own routes within a second throughout, and calls
// that need the server work again once it is back.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/console/agent_fixture.h"
#include "support/captcha_login.h"
#include "support/fault_proxy.h"
#include "support/http_client.h"

namespace korva {
namespace {

using namespace std::chrono_literals;
using testing::FaultProxy;
using Mode = FaultProxy::Mode;

class ServerFaultsTest : public testing::AgentE2ETest {
 protected:
  // A console request given one second; returns its status (0: none) and
  // adds its time to the worst seen.
  int Timed(const std::string& target, bool authed) {
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (authed) req += "Authorization: Bearer " + token_ + "\r\n";
    auto start = std::chrono::steady_clock::now();
    std::string raw = testing::RawExchange(console_port_, req + "\r\n", 1s);
    worst_ = std::max(worst_, std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - start));
    return testing::ParseResponse(raw).status;
  }

  std::chrono::milliseconds worst_{0};
};

TEST_F(ServerFaultsTest, ConsoleAnswersThroughoutAndRecovers) {
  const int sandbox_port = std::stoi(api_.substr(api_.rfind(':') + 1));
  FaultProxy proxy(sandbox_port);
  tmp_.Write("install/conf/conf.ini",
             "[http]\nlisten = 127.0.0.1:" + std::to_string(console_port_) +
                 "\nenv = pro\n[server]\napi-server = " + proxy.url() +
                 "\n[device]\ndevice-uuid =\n[setting]\nuseCache = 0\n");
  auto agent = StartAgent();
  testing::HttpResponse login = testing::ConsoleLogin(console_port_, "demo", "demo-pass");
  ASSERT_EQ(login.status, 200) << login.body;
  token_ = std::string(Data(login).at("token").as_string());
  ASSERT_EQ(Authed("POST", "/v1/device/init", "{}").status, 200);
  ASSERT_EQ(Authed("GET", "/v1/devices?curPage=1&pageSize=10").status, 200);

  struct Case {
    const char* what;
    Mode mode;
    bool stop_server;  // SIGSTOP the real server behind a passing proxy
  };
  const Case cases[] = {
      {"down", Mode::kReset, false},           {"stopped", Mode::kPass, true},
      {"500", Mode::kStatus500, false},        {"not JSON", Mode::kNotJson, false},
      {"not UTF-8", Mode::kNotUtf8, false},    {"10 MB", Mode::kHuge, false},
      {"never answers", Mode::kSilent, false}, {"hangs up", Mode::kHangUp, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    worst_ = 0ms;
    proxy.SetMode(c.mode);
    if (c.stop_server) ::kill(sandbox_->pid(), SIGSTOP);
    // Calls that reach the server while it misbehaves, one of them a login.
    std::thread server_bound([&] {
      testing::RawExchange(console_port_,
                           "GET /v1/devices?curPage=1&pageSize=10 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Connection: close\r\nAuthorization: Bearer " +
                               token_ + "\r\n\r\n",
                           40s);
    });
    std::thread login_attempt([&] {
      testing::Fetch(console_port_, "POST", "/v1/login", {{"Content-Type", "application/json"}},
                     R"({"username":"demo","password":"demo-pass",)"
                     R"("captcha_id":"x","captcha_value":"y"})");
    });
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(Timed("/", false), 200);
      EXPECT_EQ(Timed("/v1/device/status", true), 200);
      std::this_thread::sleep_for(250ms);
    }
    std::printf("server %s: console's own routes answered, slowest in %lld ms\n", c.what,
                static_cast<long long>(worst_.count()));
    proxy.SetMode(Mode::kPass);
    if (c.stop_server) ::kill(sandbox_->pid(), SIGCONT);
    server_bound.join();
    login_attempt.join();
    // The server is back: so are the calls that need it.
    auto back = std::chrono::steady_clock::now();
    EXPECT_EQ(Authed("GET", "/v1/devices?curPage=1&pageSize=10").status, 200);
    std::printf("server %s: back, a call through it answered in %lld ms\n", c.what,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - back)
                                           .count()));
  }
  EXPECT_EQ(agent->Wait(0ms), std::nullopt) << "the agent ended: " << agent->Stderr();
}

}  // namespace
}  // namespace korva

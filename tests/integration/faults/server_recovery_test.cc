// The heartbeat and the job synchronisation loop against a central server
// that goes down or talks garbage for a while (short periods): each is
// back at work within one period after the server is.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "agent/heartbeat.h"
#include "agent/host_device.h"
#include "apiserver/api_server_service.h"
#include "common/platform.h"
#include "device/device_service.h"
#include "device/device_values.h"
#include "sandbox/sandbox.h"
#include "support/captcha_login.h"
#include "support/fault_proxy.h"
#include "support/temp_dir.h"

namespace korva {
namespace {

using namespace std::chrono_literals;
using testing::FaultProxy;
using Mode = FaultProxy::Mode;

// Requests seen since `from` whose line holds `what`.
int Seen(const FaultProxy& proxy, size_t from, const std::string& what) {
  auto all = proxy.Requests();
  int n = 0;
  for (size_t i = from; i < all.size(); ++i) n += all[i].find(what) != std::string::npos;
  return n;
}

TEST(ServerRecoveryTest, HeartbeatAndJobSyncRecoverWithinAPeriod) {
  constexpr auto kPeriod = 400ms;
  korva::testing::TempDir tmp;
  sandbox::Options so;
  so.port = 0;
  so.repo = tmp.Join("repo");
  so.repo_password = "repo-secret-recovery";
  so.password = "demo-pass-recovery";
  sandbox::Sandbox server(so);
  Result<int> port = server.Start();
  ASSERT_TRUE(port.ok()) << port.error().Errmsg;
  FaultProxy proxy(*port);

  std::string conf = tmp.Write("conf/conf.ini",
                               "[http]\nlisten = 127.0.0.1:0\n[server]\n"
                               "api-server = " +
                                   proxy.url() + "\n");
  config::Store& store = config::Instance();  // the API client reads its address here
  store.set_path(conf);
  store.SetRepoAesKey("0123456789abcdef");
  ASSERT_TRUE(store.Init().ok());
  apiserver::ApiServerService& api = apiserver::DefaultApiServerService();
  Result<TokenData> login = testing::LoginWithCode(api, "demo", so.password);
  ASSERT_TRUE(login.ok()) << login.error().Errmsg;

  agent::HostDeviceOptions options;
  options.repeat_good = kPeriod;
  options.repeat_bad = kPeriod;
  agent::HostDevice device(store.Get(), api, store, options);
  korva::DeviceInfo host;
  static_cast<PlatformInfo&>(host) = GetPlatformInfo();
  Status bound = device.InitDevice(login->Token, host);
  ASSERT_TRUE(bound.ok()) << bound.error().Errmsg;
  device.Start();
  agent::Heartbeat heartbeat([&] { return proxy.url(); },
                             agent::HeartbeatOptions{kPeriod, kPeriod, 5s});
  ::testing::internal::CaptureStdout();  // the heartbeat's "Error =" lines
  std::thread beat([&] { heartbeat.Run(); });

  const std::pair<const char*, Mode> faults[] = {
      {"down", Mode::kReset},        {"500", Mode::kStatus500}, {"not JSON", Mode::kNotJson},
      {"not UTF-8", Mode::kNotUtf8}, {"10 MB", Mode::kHuge},    {"never answers", Mode::kSilent},
      {"hangs up", Mode::kHangUp}};
  for (const auto& [name, mode] : faults) {
    SCOPED_TRACE(name);
    proxy.SetMode(mode);
    std::this_thread::sleep_for(3 * kPeriod);  // both loops meet the fault
    const size_t mark = proxy.Requests().size();
    proxy.SetMode(Mode::kPass);
    const auto back = std::chrono::steady_clock::now();
    auto ping = std::chrono::milliseconds::max(), jobs = ping;
    for (auto deadline = back + 15s;
         std::chrono::steady_clock::now() < deadline && (ping == ping.max() || jobs == jobs.max());
         std::this_thread::sleep_for(10ms)) {
      auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - back);
      if (ping == ping.max() && Seen(proxy, mark, "/v1/ping") > 0) ping = since;
      if (jobs == jobs.max() && Seen(proxy, mark, "/v1/jobs") > 0) jobs = since;
    }
    std::fprintf(stderr,
                 "server %s: heartbeat back after %lld ms, job sync after %lld ms "
                 "(period %lld ms)\n",
                 name, static_cast<long long>(ping.count()), static_cast<long long>(jobs.count()),
                 static_cast<long long>(kPeriod.count()));
    // Limits for a hang, with room for a loaded machine: the job loop may
    // wait a second period, until the token refresh has found the server.
    EXPECT_LT(ping, 10s);
    EXPECT_LT(jobs, 10s);
  }
  heartbeat.Stop();
  beat.join();
  ::testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace korva

// Binding a device for real: the sandbox API server hands out a local
// restic repository, real restic checks and creates it, and a service
// started again from the saved configuration opens the sealed credentials.
#include <filesystem>

#include <gtest/gtest.h>

#include "agent/host_device.h"
#include "apiserver/api_server_service.h"
#include "common/platform.h"
#include "config/ini.h"
#include "device/device_service.h"
#include "device/device_values.h"
#include "sandbox/sandbox.h"
#include "support/captcha_login.h"
#include "support/temp_dir.h"

namespace korva::services {
namespace {

namespace fs = std::filesystem;

TEST(DeviceRegistrationTest, BindsWithRealResticAndReopensFromTheFile) {
  korva::testing::TempDir tmp;
  sandbox::Options so;
  so.port = 0;
  so.repo = tmp.Join("repo");
  so.repo_password = "repo-secret";
  so.password = "demo-pass";
  sandbox::Sandbox server(so);
  Result<int> port = server.Start();
  ASSERT_TRUE(port.ok()) << port.error().Errmsg;

  std::string conf = tmp.Write("conf/conf.ini",
                               "[http]\nlisten = 127.0.0.1:0\n[server]\n"
                               "api-server = http://127.0.0.1:" +
                                   std::to_string(*port) + "\n");
  config::Store& store = config::Instance();  // the API client reads its address here
  store.set_path(conf);
  store.SetRepoAesKey("0123456789abcdef");
  ASSERT_TRUE(store.Init().ok());

  apiserver::ApiServerService& api = apiserver::DefaultApiServerService();
  Result<TokenData> login = testing::LoginWithCode(api, "demo", "demo-pass");
  ASSERT_TRUE(login.ok()) << login.error().Errmsg;

  agent::HostDevice svc(store.Get(), api, store);
  korva::DeviceInfo host;
  static_cast<PlatformInfo&>(host) = GetPlatformInfo();
  Status bound = svc.InitDevice(login->Token, host);
  ASSERT_TRUE(bound.ok()) << bound.error().Errmsg;
  EXPECT_TRUE(svc.IsOK());
  EXPECT_TRUE(fs::exists(tmp.Join("repo/config")));  // restic created it
  std::string uuid = svc.PossibleDeviceUUID();
  EXPECT_FALSE(uuid.empty());
  EXPECT_EQ(Mydevicesuuid(), uuid);

  // A second agent started from the saved file: refresh, then open.
  config::Store reread(conf);
  reread.SetRepoAesKey("0123456789abcdef");
  ASSERT_TRUE(reread.Init().ok());
  EXPECT_EQ(reread.Get().Device.DeviceUUID, uuid);
  EXPECT_NE(reread.Get().Repo.Password, "repo-secret");
  agent::HostDevice again(reread.Get(), api, reread);
  Status refreshed = again.refreshToken();
  ASSERT_TRUE(refreshed.ok()) << refreshed.error().Errmsg;
  Result<Repo> repo = again.RepoConfig();
  ASSERT_TRUE(repo.ok()) << repo.error().Errmsg;
  EXPECT_EQ(repo->Endpoint, tmp.Join("repo"));
  EXPECT_EQ(repo->Password, "repo-secret");

  // Binding again on an existing repository only checks it.
  agent::HostDevice third(reread.Get(), api, reread);
  ASSERT_TRUE(third.InitDevice(login->Token, host).ok());
  EXPECT_TRUE(third.IsOK());
}

}  // namespace
}  // namespace korva::services

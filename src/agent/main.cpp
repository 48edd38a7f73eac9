// korvanest: the backup agent's entry point.
#include <cstdio>

#include <glog/logging.h>

#include <optional>
#include <thread>

#include "agent/cmdline.h"
#include "agent/heartbeat.h"
#include "agent/startup.h"
#include "common/logging.h"
#include "common/version.h"
#include "config/config.h"
#include "config/secrets.h"
#include "rest/http_client.h"
#include "services/device_service.h"

using namespace korva;

int main(int argc, char** argv) {
  agent::ParseCommandLineOrExit(argc, argv);
  logging::Init(argv[0]);

  config::Store& store = config::Instance();
  store.set_path(agent::ConfigFlag());
  store.SetProxyHook([](const std::optional<std::string>& proxy) {
    if (Status s = rest::SetProxy(proxy); !s.ok()) {
      LOG(WARNING) << "proxy setting not applied: " << s.error().Errmsg;
    }
  });
  if (Status s = store.Init(); !s.ok()) {
    LOG(ERROR) << s.error().Errmsg;
    logging::Exit(1);
  }

  if (agent::VersionFlag()) {
    std::printf("version: %s.%s\n", kServerVersion, kGitVersion);
    logging::Exit(0);
  }

  agent::tryLock();
  agent::tryReplaceUpgradeFile();

  Result<config::Secrets> secrets = config::LoadSecrets(store.path());
  if (!secrets.ok()) {
    LOG(ERROR) << secrets.error().Errmsg;
    logging::Exit(1);
  }
  store.SetRepoAesKey(secrets->RepoAesKey);
  config::SetInstallationSecrets(std::move(*secrets));

  LOG(INFO) << "korvanest " << kServerVersion << ":" << kGitVersion << " starts";
  agent::tryAutoStartApp();

  services::InitDeviceService(store.Get());
  std::thread(agent::Pingserver, store.Get()).detach();

  // The web console serves here once it is built; until then the agent
  // holds its lock and waits.
  agent::WaitForever();
}

// korvanest: the backup agent's entry point.
#include <cstdio>

#include <glog/logging.h>

#include <optional>
#include <thread>

#include "agent/cmdline.h"
#include "agent/downloader.h"
#include "agent/heartbeat.h"
#include "agent/host_device.h"
#include "agent/job_restores.h"
#include "agent/maintenance.h"
#include "agent/startup.h"
#include "common/logging.h"
#include "metrics/metrics.h"
#include "common/version.h"
#include "config/config.h"
#include "config/secrets.h"
#include "apiserver/api_server_service.h"
#include "rest/http_client.h"
#include "jobs/database_dump.h"
#include "activity/activity_gate.h"
#include "activity/repo_activity.h"
#include "device/device_service.h"
#include "device/device_values.h"
#include "jobs/job_service.h"
#include "browse/snapshot_listing.h"
#include "update/update.h"
#include "web/console.h"
#include "web/handlers/routes.h"
#include "web/ws_service.h"

using namespace korva;

int main(int argc, char** argv) {
  // Before any thread exists, so every thread sees it.
  agent::IgnoreBrokenPipes();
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
  // What the last update's hand-over left: installed, or failed.
  services::SettleUpgradeMarker(".", apiserver::kClientVersion);

  Result<config::Secrets> secrets = config::LoadSecrets(store.path());
  if (!secrets.ok()) {
    LOG(ERROR) << secrets.error().Errmsg;
    logging::Exit(1);
  }
  store.SetRepoAesKey(secrets->RepoAesKey);
  config::SetInstallationSecrets(std::move(*secrets));

  LOG(INFO) << "korvanest " << kServerVersion << ":" << kGitVersion << " starts";
  agent::tryAutoStartApp();

  // The device's hourly clean-up and update check call these; both are
  // made before the device starts its background work.
  static services::UpdateServiceImpl* updates = nullptr;
  static agent::Maintenance* maintenance = nullptr;

  agent::HostDeviceOptions device_options;
  device_options.delete_old_tasks = [] { maintenance->removal->cronDeleteOldTask(); };
  device_options.auto_upgrade = [] { updates->cronAutoUpgradeTask(); };
  // Backups started from a browser report their progress over its websocket.
  device_options.run_listeners.push_back(web::DefaultWsService().BackupListener());
  // Snapshot listings read from a repository the host no longer uses go.
  device_options.on_rebound = [] { services::DefaultSnapshotListing().Clear(); };
  // Database jobs dump their database into the backup first.
  services::DumpTools dump_tools;
  dump_tools.own_files = &services::DefaultOwnFiles();  // the realtime watchers' too
  device_options.database_phase = services::DatabasePhase(dump_tools);
  // Lives for the whole process: background threads use it until the end.
  auto* host_device = new agent::HostDevice(store.Get(), apiserver::DefaultApiServerService(),
                                            store, std::move(device_options));
  agent::HostDevice& device = *host_device;
  services::SetDefaultDeviceService(&device);
  services::SetMydevicesuuid(store.Get().Device.DeviceUUID);

  services::UpdateOptions update_options;
  update_options.api = &apiserver::DefaultApiServerService();
  update_options.device = &device;
  update_options.gate = &services::DefaultActivityGate();
  update_options.metrics = &metrics::Default();
  update_options.tuning_args = [] { return config::Instance().GetResticCfgArgs(); };
  update_options.downloader = std::make_shared<agent::ClientDownloader>(rest::SharedClient());
  update_options.listener = [hub = web::DefaultWsService().UpdateListener()](
                                const services::UpdateProgress& p) { hub(p.sessionKey, p.ToJson()); };
  update_options.api_server_address = [] { return config::Instance().Get().Server.ApiServer; };
  updates = new services::UpdateServiceImpl(std::move(update_options));
  services::SetDefaultUpdateService(updates);

  // Removes the snapshots of deleted tasks.
  services::SnapshotRemovalOptions removal_options;
  removal_options.api = &apiserver::DefaultApiServerService();
  removal_options.device = &device;
  removal_options.activity = &services::DefaultRepoActivity();
  removal_options.gate = &services::DefaultActivityGate();
  removal_options.metrics = &metrics::Default();
  removal_options.tuning_args = [] { return config::Instance().GetResticCfgArgs(); };
  removal_options.stall = config::StallPeriod(config::Instance().Get().Repo.Setting);
  removal_options.snapshot_removed = [](const std::string& id) {
    services::DefaultSnapshotListing().Forget(id);
  };
  maintenance = agent::MakeMaintenance(store.Get().Pool, std::move(removal_options)).release();
  services::SetDefaultProcessorService(maintenance->processor.get());

  device.Start();

  static services::JobServiceImpl jobs(
      apiserver::DefaultApiServerService(), device,
      [](const TaskResult& task) { maintenance->removal->QueueRemoval(task); },
      std::make_unique<agent::JobRestores>(agent::RestoreOptions{
          .listener = web::DefaultWsService().RestoreListener(), .tool = {}}));
  services::SetDefaultJobService(&jobs);

  std::thread(agent::Pingserver, store.Get()).detach();

  // The web console in the main flow; the agent ends when it stops.
  config::Config cfg = store.Get();
  web::ConsoleOptions console_options;
  console_options.listen = cfg.Http.Listen;
  console_options.env = cfg.Http.Env;
  console_options.cachedir = cfg.Http.CacheDir;
  console_options.session_store = cfg.Http.SessionStore;
  console_options.metrics = cfg.Repo.Setting.Metrics;
  // Figures their owners keep, read when /metrics is scraped.
  metrics::Default().AddSampler([&device](metrics::Metrics& m) {
    m.SetDeviceBound(device.IsOK());
    agent::SampleAccountStorage(m);
  });
  console_options.routes = web::handlers::ConsoleRoutes(web::handlers::DefaultRouteDeps());
  Result<std::unique_ptr<web::Console>> console = web::Console::Create(std::move(console_options));
  if (!console.ok()) {  // for instance a redis session store without a server
    std::fprintf(stderr, "%s\n", console.error().Errmsg.c_str());
    logging::Exit(2);
  }
  Status served = (*console)->Serve();
  if (!served.ok()) LOG(ERROR) << "[ web ] console stopped: " << served.error().Errmsg;
  logging::Exit(0);
}

// korvanest: the backup agent's entry point.
#include <cstdio>

#include <glog/logging.h>

#include <any>
#include <atomic>
#include <optional>
#include <thread>

#include "agent/cmdline.h"
#include "agent/downloader.h"
#include "agent/heartbeat.h"
#include "agent/startup.h"
#include "common/logging.h"
#include "metrics/metrics.h"
#include "activity/activity_gate.h"
#include "activity/repo_activity.h"
#include "common/version.h"
#include "config/config.h"
#include "config/secrets.h"
#include "apiserver/api_server_service.h"
#include "rest/http_client.h"
#include "jobs/database_dump.h"
#include "device/device_service.h"
#include "device/device_values.h"
#include "jobs/job_service.h"
#include "maintenance/processor.h"
#include "browse/explore.h"
#include "browse/snapshot_listing.h"
#include "maintenance/snapshot_removal.h"
#include "update/update.h"
#include "web/console.h"
#include "web/handlers/explore_handlers.h"
#include "web/handlers/job_handlers.h"
#include "web/handlers/login_device.h"
#include "web/handlers/update_handlers.h"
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

  services::UpdateOptions update_options;
  update_options.api = &apiserver::DefaultApiServerService();
  update_options.downloader = std::make_shared<agent::ClientDownloader>(rest::SharedClient());
  update_options.listener = [hub = web::DefaultWsService().UpdateListener()](
                                const services::UpdateProgress& p) { hub(p.sessionKey, p.ToJson()); };
  update_options.api_server_address = [] { return config::Instance().Get().Server.ApiServer; };
  static services::UpdateServiceImpl updates(std::move(update_options));
  services::SetDefaultUpdateService(&updates);

  // The console's snapshot listings, read with the bound device's
  // credentials.
  services::SnapshotListingOptions listing_options;
  listing_options.repo = []() -> Result<config::RepoSection> {
    services::DeviceService* device = services::DefaultDeviceService();
    if (device == nullptr) return Error(code::kInternal, "设备未初始化");
    return device->RepoConfig();
  };
  listing_options.tuning = [] { return config::Instance().GetResticCfgArgs(); };
  listing_options.repos = &services::DefaultRepoActivity();
  listing_options.tool = services::ResticListingTool(
      config::StallPeriod(store.Get().Repo.Setting), std::chrono::seconds(30), &metrics::Default());
  listing_options.budget_bytes = services::ListingBudget(store.Get().Repo.Setting.ListingCacheMiB);
  static services::SnapshotListing listing(std::move(listing_options));
  services::SetDefaultSnapshotListing(&listing);
  static services::ExploreServiceImpl explorer;
  services::SetDefaultExploreService(&explorer);

  // Removes the snapshots of deleted tasks; made once the device service
  // exists, long before the hourly pick-up first runs.
  static std::atomic<services::SnapshotRemoval*> removal{nullptr};

  services::DeviceServiceOptions device_options;
  device_options.delete_old_tasks = [] {
    if (services::SnapshotRemoval* r = removal.load()) r->cronDeleteOldTask();
  };
  device_options.auto_upgrade = [] { updates.cronAutoUpgradeTask(); };
  // Backups started from a browser report their progress over its websocket.
  device_options.run_listeners.push_back(web::DefaultWsService().BackupListener());
  // Snapshot listings read from a repository the host no longer uses go.
  device_options.on_rebound = [] { listing.Clear(); };
  // Database jobs dump their database into the backup first.
  device_options.database_phase = services::DatabasePhase();
  services::DeviceServiceImpl& device = services::InitDeviceService(store.Get(), device_options);

  services::SnapshotRemovalOptions removal_options;
  removal_options.api = &apiserver::DefaultApiServerService();
  removal_options.device = &device;
  removal_options.tuning_args = [] { return config::Instance().GetResticCfgArgs(); };
  removal_options.stall = config::StallPeriod(config::Instance().Get().Repo.Setting);
  removal_options.snapshot_removed = [](const std::string& id) {
    listing.Forget(id);
  };
  removal_options.enqueue = [](const TaskResult& task) {
    services::DefaultProcessorService()->AddDispatcher(services::kSnapshotRemoval, task);
  };
  removal_options.try_enqueue = [](const TaskResult& task) {
    return services::DefaultProcessorService()->TryAddDispatcher(services::kSnapshotRemoval,
                                                                 task);
  };
  removal.store(new services::SnapshotRemoval(std::move(removal_options)));
  services::InitProcessorService(store.Get(), [](const std::any& payload) {
    return removal.load()->removeTaskSnapshot(payload);
  });

  // Restorations run the real restic, check selections against the
  // listing and pass the gate an update closes.
  services::RestoreTool restore_tool;
  restore_tool.tuning = [] { return config::Instance().GetResticCfgArgs(); };
  restore_tool.stall_limit = config::StallPeriod(store.Get().Repo.Setting);
  restore_tool.listing = &listing;
  restore_tool.repos = &services::DefaultRepoActivity();
  restore_tool.gate = &services::DefaultActivityGate();
  restore_tool.metrics = &metrics::Default();
  static services::JobServiceImpl jobs(
      apiserver::DefaultApiServerService(), device,
      [](const TaskResult& task) { removal.load()->QueueRemoval(task); },
      {.listener = web::DefaultWsService().RestoreListener(), .tool = std::move(restore_tool)});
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
  web::handlers::LoginDeviceHandlers(console_options.handlers,
                                     web::handlers::DefaultLoginDeviceDeps());
  web::handlers::ExploreHandlers(console_options.handlers, web::handlers::DefaultExploreDeps());
  web::handlers::JobHandlers(console_options.handlers, web::handlers::DefaultJobHandlerDeps());
  web::handlers::UpdateHandlers(console_options.handlers, web::handlers::DefaultUpdateDeps());
  Result<std::unique_ptr<web::Console>> console = web::Console::Create(std::move(console_options));
  if (!console.ok()) {  // for instance a redis session store without a server
    std::fprintf(stderr, "%s\n", console.error().Errmsg.c_str());
    logging::Exit(2);
  }
  Status served = (*console)->Serve();
  if (!served.ok()) LOG(ERROR) << "[ web ] console stopped: " << served.error().Errmsg;
  logging::Exit(0);
}

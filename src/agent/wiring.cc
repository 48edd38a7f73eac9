#include "agent/wiring.h"

#include <cstdio>
#include <optional>
#include <thread>

#include <glog/logging.h>

#include "activity/activity_gate.h"
#include "activity/repo_activity.h"
#include "agent/cmdline.h"
#include "agent/downloader.h"
#include "agent/heartbeat.h"
#include "agent/job_restores.h"
#include "agent/startup.h"
#include "apiserver/api_server_service.h"
#include "common/logging.h"
#include "common/version.h"
#include "config/secrets.h"
#include "device/device_values.h"
#include "jobs/database_dump.h"
#include "maintenance/processor.h"
#include "metrics/metrics.h"
#include "rest/http_client.h"
#include "web/console.h"
#include "web/handlers/routes.h"
#include "web/ws_service.h"

namespace korva::agent {
namespace {

std::vector<std::string> TuningArgs() { return config::Instance().GetResticCfgArgs(); }

std::chrono::milliseconds Stall(const config::Config& cfg) {
  return config::StallPeriod(cfg.Repo.Setting);
}

// Whole listings kept on disk, in the installation's folder "listings";
// null when the configuration keeps none.
std::unique_ptr<services::ListingStore> MakeKeptListings(const config::Config& cfg) {
  const std::uint64_t budget = services::ListingDiskBudget(cfg.Repo.Setting.ListingDiskMiB);
  if (budget == 0) return nullptr;
  return std::make_unique<services::ListingStore>(
      services::ListingStoreOptions{.dir = "listings", .budget_bytes = budget});
}

// The console's snapshot listings, read with the bound device's
// credentials.
std::unique_ptr<services::SnapshotListing> MakeListing(const config::Config& cfg,
                                                       services::DeviceCredentials& device,
                                                       services::KeptListings* kept) {
  services::SnapshotListingOptions o;
  o.kept = kept;
  o.repo = [&device] { return device.RepoConfig(); };
  o.tuning = TuningArgs;
  o.repos = &services::DefaultRepoActivity();
  o.tool = services::ResticListingTool(Stall(cfg), std::chrono::seconds(30), &metrics::Default());
  o.budget_bytes = services::ListingBudget(cfg.Repo.Setting.ListingCacheMiB);
  return std::make_unique<services::SnapshotListing>(std::move(o));
}

// The versions of a path among a job's runs, searched with the bound
// device's credentials.
std::unique_ptr<services::FileVersions> MakeVersions(const config::Config& cfg,
                                                     services::DeviceCredentials& device) {
  services::FileVersionsOptions o;
  o.repo = [&device] { return device.RepoConfig(); };
  o.tuning = TuningArgs;
  o.repos = &services::DefaultRepoActivity();
  o.tool = services::ResticListingTool(Stall(cfg), std::chrono::seconds(30), &metrics::Default());
  return std::make_unique<services::FileVersions>(std::move(o));
}

// The console's downloads from snapshots, read with the bound device's
// credentials.
std::unique_ptr<services::SnapshotDownloads> MakeDownloads(const config::Config& cfg,
                                                           services::DeviceCredentials& device) {
  services::SnapshotDownloadsOptions o;
  o.repo = [&device] { return device.RepoConfig(); };
  o.tuning = TuningArgs;
  o.repos = &services::DefaultRepoActivity();
  o.stall = Stall(cfg);
  o.metrics = &metrics::Default();
  return std::make_unique<services::SnapshotDownloads>(std::move(o));
}

// The device with its jobs. Its periodic work calls the maintenance and
// update services, which exist before the device starts.
std::unique_ptr<HostDevice> MakeDevice(config::Store& store, Services& s) {
  HostDeviceOptions o;
  o.delete_old_tasks = [&s] { s.maintenance->removal->cronDeleteOldTask(); };
  o.auto_upgrade = [&s] { s.updates->cronAutoUpgradeTask(); };
  // Backups started from a browser report their progress over its websocket.
  o.run_listeners.push_back(web::DefaultWsService().BackupListener());
  // Snapshot listings and versions read from a repository the host no
  // longer uses go.
  o.on_rebound = [&s] {
    s.listing->Clear();
    s.versions->Clear();
  };
  // The snapshot a run made is listed ahead of its first opening.
  o.snapshot_made = [&s](std::int64_t job_id, const std::string& snapshot_id) {
    if (s.ahead != nullptr) s.ahead->Queue(job_id, snapshot_id);
  };
  // Database jobs dump their database into the backup first; the realtime
  // watchers pass over the dump's own files.
  services::DumpTools dump_tools;
  dump_tools.own_files = &services::DefaultOwnFiles();
  o.database_phase = services::DatabasePhase(dump_tools);
  return std::make_unique<HostDevice>(store.Get(), apiserver::DefaultApiServerService(), store,
                                      std::move(o));
}

std::unique_ptr<services::UpdateServiceImpl> MakeUpdates(services::DeviceCredentials& device) {
  services::UpdateOptions o;
  o.api = &apiserver::DefaultApiServerService();
  o.device = &device;
  o.gate = &services::DefaultActivityGate();
  o.metrics = &metrics::Default();
  o.tuning_args = TuningArgs;
  o.downloader = std::make_shared<ClientDownloader>(rest::SharedClient());
  o.listener = [hub = web::DefaultWsService().UpdateListener()](const services::UpdateProgress& p) {
    hub(p.sessionKey, p.ToJson());
  };
  o.api_server_address = [] { return config::Instance().Get().Server.ApiServer; };
  return std::make_unique<services::UpdateServiceImpl>(std::move(o));
}

// Removes the snapshots of deleted tasks, through the processor's queue.
std::unique_ptr<Maintenance> MakeMaintenanceOf(const config::Config& cfg, Services& s) {
  services::SnapshotRemovalOptions o;
  o.api = &apiserver::DefaultApiServerService();
  o.device = s.device.get();
  o.activity = &services::DefaultRepoActivity();
  o.gate = &services::DefaultActivityGate();
  o.metrics = &metrics::Default();
  o.tuning_args = TuningArgs;
  o.stall = Stall(cfg);
  o.snapshot_removed = [&s](const std::string& id) {
    s.listing->Forget(id);
    s.versions->Forget(id);
  };
  return MakeMaintenance(cfg.Pool, std::move(o));
}

// The console's job facade. Restorations run the real restic, check
// selections against the listing and pass the gate an update closes.
std::unique_ptr<services::JobServiceImpl> MakeJobs(const config::Config& cfg, Services& s) {
  services::RestoreTool tool;
  tool.tuning = TuningArgs;
  tool.stall_limit = Stall(cfg);
  tool.listing = s.listing.get();
  tool.repos = &services::DefaultRepoActivity();
  tool.gate = &services::DefaultActivityGate();
  tool.metrics = &metrics::Default();
  return std::make_unique<services::JobServiceImpl>(
      apiserver::DefaultApiServerService(), *s.device,
      [&s](const TaskResult& task) { s.maintenance->removal->QueueRemoval(task); },
      std::make_unique<JobRestores>(RestoreOptions{
          .listener = web::DefaultWsService().RestoreListener(), .tool = std::move(tool)}));
}

void Publish(Services& s, const config::Config& cfg) {
  services::SetDefaultDeviceService(s.device.get());
  services::SetMydevicesuuid(cfg.Device.DeviceUUID);
  services::SetDefaultSnapshotListing(s.listing.get());
  services::SetDefaultFileVersions(s.versions.get());
  services::SetDefaultSnapshotDownloads(s.downloads.get());
  services::SetDefaultExploreService(s.explorer.get());
  services::SetDefaultUpdateService(s.updates.get());
  services::SetDefaultProcessorService(s.maintenance->processor.get());
  services::SetDefaultJobService(s.jobs.get());
}

}  // namespace

config::Store& LoadConfigurationOrExit() {
  config::Store& store = config::Instance();
  store.set_path(ConfigFlag());
  store.SetProxyHook([](const std::optional<std::string>& proxy) {
    if (Status s = rest::SetProxy(proxy); !s.ok()) {
      LOG(WARNING) << "proxy setting not applied: " << s.error().Errmsg;
    }
  });
  if (Status s = store.Init(); !s.ok()) {
    LOG(ERROR) << s.error().Errmsg;
    logging::Exit(1);
  }
  if (VersionFlag()) {
    std::printf("version: %s.%s\n", kServerVersion, kGitVersion);
    logging::Exit(0);
  }
  return store;
}

void PrepareHostOrExit(config::Store& store) {
  tryLock();
  tryReplaceUpgradeFile();
  // What the last update's hand-over left: installed, or failed.
  services::SettleUpgradeMarker(".", apiserver::kClientVersion);
  Result<config::Secrets> secrets = config::LoadSecrets(store.path());
  if (!secrets.ok()) {
    LOG(ERROR) << secrets.error().Errmsg;
    logging::Exit(1);
  }
  store.SetRepoAesKey(secrets->RepoAesKey);
  config::SetInstallationSecrets(std::move(*secrets));
}

Services& BuildServices(config::Store& store) {
  const config::Config cfg = store.Get();
  // Never destroyed: background threads use the services to the end.
  auto* s = new Services;
  s->device = MakeDevice(store, *s);
  s->kept = MakeKeptListings(cfg);
  s->listing = MakeListing(cfg, *s->device, s->kept.get());
  if (cfg.Repo.Setting.ListingAhead != 0) {
    s->ahead = std::make_unique<services::ListingAhead>(services::ListingAheadOptions{
        .list = [listing = s->listing.get()](const std::string& id) {
          return listing->Prefetch(id);
        }});
  }
  s->versions = MakeVersions(cfg, *s->device);
  s->downloads = MakeDownloads(cfg, *s->device);
  s->explorer = std::make_unique<services::ExploreServiceImpl>();
  s->updates = MakeUpdates(*s->device);
  s->maintenance = MakeMaintenanceOf(cfg, *s);
  s->jobs = MakeJobs(cfg, *s);
  Publish(*s, cfg);
  return *s;
}

void StartBackgroundWork(Services& services, const config::Config& cfg) {
  InitDeviceService(*services.device);
  std::thread(Pingserver, cfg).detach();
}

int ServeConsole(Services& services, const config::Config& cfg) {
  web::ConsoleOptions o;
  o.listen = cfg.Http.Listen;
  o.env = cfg.Http.Env;
  o.cachedir = cfg.Http.CacheDir;
  o.session_store = cfg.Http.SessionStore;
  o.metrics = cfg.Repo.Setting.Metrics;
  // Figures their owners keep, read when /metrics is scraped.
  metrics::Default().AddSampler([device = services.device.get()](metrics::Metrics& m) {
    m.SetDeviceBound(device->IsOK());
    SampleAccountStorage(m);
  });
  o.routes = web::handlers::ConsoleRoutes(web::handlers::DefaultRouteDeps());
  Result<std::unique_ptr<web::Console>> console = web::Console::Create(std::move(o));
  if (!console.ok()) {  // for instance a redis session store without a server
    std::fprintf(stderr, "%s\n", console.error().Errmsg.c_str());
    return 2;
  }
  Status served = (*console)->Serve();
  if (!served.ok()) LOG(ERROR) << "[ web ] console stopped: " << served.error().Errmsg;
  return 0;
}

}  // namespace korva::agent

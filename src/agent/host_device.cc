/*
 * Builds the identity and the scheduler, ties them together, and starts and stops their background
 * work. The two need each other: the scheduler gets a plain pointer to the identity, while the
 * identity reaches the scheduler through a callback that is used later. Start sets the scheduler
 * going first and the identity's loops last; the destructor stops them in the opposite order.
 */
#include "agent/host_device.h"

#include <thread>

#include "restic/restic.h"

namespace korva::agent {

HostDevice::HostDevice(const config::Config& cfg, apiserver::ApiServerService& api,
                       config::Store& store, HostDeviceOptions options)
    : options_(std::move(options)) {
  // The defaults have to be filled in before the two option builders run, since these copy the
  // pointers out of options_.
  if (!options_.restic_path) options_.restic_path = restic::BinaryPath;
  if (options_.gate == nullptr) options_.gate = &services::DefaultActivityGate();
  if (options_.activity == nullptr) options_.activity = &services::DefaultRepoActivity();
  if (options_.metrics == nullptr) options_.metrics = &metrics::Default();
  if (options_.account == nullptr) options_.account = &services::DefaultAccountValues();
  if (options_.running == nullptr) options_.running = &services::SyncRunJobs();
  if (options_.deleting == nullptr) options_.deleting = &services::SyncDeleteJobs();
  if (options_.own_files == nullptr) options_.own_files = &services::DefaultOwnFiles();
  // Must come before SchedulerOptions, which hands out identity_.get(); made later, the runs would
  // hold a null device.
  identity_ = std::make_unique<services::DeviceIdentityImpl>(cfg, api, store, IdentityOptions());
  services::JobSchedulerOptions jo = SchedulerOptions(cfg, store);
  jo.runner.api = &api;
  jobs_ = std::make_unique<services::JobScheduler>(std::move(jo));
}

HostDevice::~HostDevice() {
  // The future is valid only if Start launched the check; waiting on one without a state is
  // undefined.
  if (startup_check_.valid()) startup_check_.wait();
  // The loops can pull jobs through jobs_, so they end before the scheduler does.
  identity_->StopLoops();
  // Runs use the identity until they end: wait for them while it is
  // still whole.
  jobs_->Stop();
}

services::DeviceIdentityOptions HostDevice::IdentityOptions() {
  services::DeviceIdentityOptions io;
  io.repeat_good = options_.repeat_good;
  io.repeat_bad = options_.repeat_bad;
  io.restic_path = options_.restic_path;
  io.pull_jobs = options_.pull_jobs;
  // Captures this and not jobs_.get(), because jobs_ is still null here. The callback may run only
  // once the constructor has made the scheduler.
  if (!io.pull_jobs) io.pull_jobs = [this] { return jobs_->addAllBackupJobs(); };
  io.on_rebound = options_.on_rebound;
  io.repo_in_use = [activity = options_.activity](const std::string& endpoint) {
    return activity->Busy(endpoint);
  };
  io.account = options_.account;
  return io;
}

services::JobSchedulerOptions HostDevice::SchedulerOptions(const config::Config& cfg,
                                                           config::Store& store) {
  services::JobSchedulerOptions jo;
  jo.runner.device = identity_.get();
  jo.runner.restic_path = options_.restic_path;
  if (options_.launcher) jo.runner.launcher = options_.launcher;
  jo.runner.tuning_args = [&store] { return store.GetResticCfgArgs(); };
  jo.runner.tick = options_.monitor_tick;
  // Worked out once, from the configuration given to the constructor, whereas tuning_args above
  // asks the store at each call.
  jo.runner.stall = options_.stall.value_or(config::StallPeriod(cfg.Repo.Setting));
  jo.runner.kill_grace = options_.kill_grace;
  jo.runner.database_phase = options_.database_phase;
  jo.runner.snapshot_made = options_.snapshot_made;
  jo.runner.gate = options_.gate;
  jo.runner.activity = options_.activity;
  jo.runner.metrics = options_.metrics;
  jo.runner.account = options_.account;
  jo.runner.running = options_.running;
  jo.runner.deleting = options_.deleting;
  jo.bound_device = [identity = identity_.get()] { return identity->Bound(); };
  // Moves the listeners out of options_, so a second call of this builder would find none.
  jo.run_listeners = std::move(options_.run_listeners);
  jo.realtime_tick = options_.realtime_tick;
  jo.own_files = options_.own_files;
  jo.clock = options_.clock;
  return jo;
}

void HostDevice::Start() {
  (void)jobs_->Start();
  if (options_.delete_old_tasks) (void)jobs_->AddPeriodic("@every 1h", options_.delete_old_tasks);
  if (options_.auto_upgrade) (void)jobs_->AddPeriodic("@every 6h", options_.auto_upgrade);
  (void)identity_->refreshToken();
  if (options_.auto_upgrade) {
    std::promise<void> over;
    startup_check_ = over.get_future();
    // The thread owns a copy of the callback and the promise, and so doesn't touch this object. A
    // promise's future doesn't wait when it is destroyed, which is why the destructor waits for it
    // explicitly.
    std::thread([f = options_.auto_upgrade, over = std::move(over)]() mutable {
      f();
      over.set_value();
    }).detach();
  }
  identity_->StartLoops();
}

void InitDeviceService(HostDevice& device) { device.Start(); }

}  // namespace korva::agent

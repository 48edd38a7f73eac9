// The agent's device: its identity and its installed jobs put together
// behind the device service's operations.
//
// HostDevice owns the device's identity (binding, token refresh,
// credentials) and the job scheduler; the identity operations go to the
// one, the job operations to the other. The identity pulls the jobs with
// the scheduler, and the runs ask the identity for the device and its
// repository.
//
//   agent::HostDevice device(cfg, api, store, options);
//   device.Start();
//   Result<TaskResult> first = device.runJob(session_key, job_id);
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "activity/activity_gate.h"
#include "activity/repo_activity.h"
#include "apiserver/api_server_service.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/process.h"
#include "common/records.h"
#include "config/config.h"
#include "device/device_service.h"
#include "device/device_values.h"
#include "jobs/dump_files.h"
#include "jobs/job_runner.h"
#include "jobs/job_scheduler.h"
#include "jobs/task_manager.h"
#include "metrics/metrics.h"

namespace korva::agent {

// Collaborators and periods; tests shorten the periods and fake the rest.
// The shared objects left unset are the agent's process-wide ones.
struct HostDeviceOptions {
  std::chrono::milliseconds repeat_good{std::chrono::hours(1)};
  std::chrono::milliseconds repeat_bad{std::chrono::seconds(5)};
  // Where restic is; found afresh for every run.
  std::function<Result<std::string>()> restic_path;
  // Starts the runs' restic processes; real processes when unset.
  std::shared_ptr<process::Launcher> launcher;
  // Pulls the device's jobs (after registration and in the job loop); the
  // scheduler's addAllBackupJobs when unset.
  std::function<Status()> pull_jobs;
  // Listeners every backup run reports to (the websocket hub).
  std::vector<services::Listener> run_listeners;
  // How often a run's monitor and a realtime watcher look (1 s and 10 s).
  std::chrono::milliseconds monitor_tick{std::chrono::seconds(1)};
  std::chrono::milliseconds realtime_tick{std::chrono::seconds(10)};
  // A backup without progress for this long is stopped (the configuration's
  // stall setting when unset); a stopped restic is killed `kill_grace`
  // after its interrupt.
  std::optional<std::chrono::milliseconds> stall;
  std::chrono::milliseconds kill_grace{std::chrono::seconds(30)};
  // Called when a run ends with a snapshot (job id, snapshot id).
  std::function<void(std::int64_t, const std::string&)> snapshot_made;
  // Dumps the database of database jobs before their backup.
  std::function<Result<services::DatabaseDump>(services::JobRunContext&)> database_phase;
  // Hourly snapshot clean-up and six-hourly update check; the update check
  // also runs once at start.
  std::function<void()> delete_old_tasks;
  std::function<void()> auto_upgrade;
  // Time source of the scheduler; the system clock when unset.
  Clock* clock = nullptr;
  // Called when a binding replaces the repository credentials (cached
  // snapshot listings belong to the old repository).
  std::function<void()> on_rebound;
  // What the runs share with the rest of the agent.
  services::ActivityGate* gate = nullptr;
  services::RepoActivity* activity = nullptr;
  metrics::Sink* metrics = nullptr;
  services::AccountValues* account = nullptr;
  services::JobIdSet* running = nullptr;
  services::JobIdSet* deleting = nullptr;
  // The database runs' files that the realtime watchers pass over (the
  // database phase must mark them in the same).
  services::OwnFiles* own_files = nullptr;
};

class HostDevice : public services::DeviceService {
 public:
  HostDevice(const config::Config& cfg, apiserver::ApiServerService& api, config::Store& store,
             HostDeviceOptions options = {});
  // Stops the loops and the job scheduler, and waits for the runs going on
  // before the identity they use goes (the agent's own device lives for
  // the whole process and is never destroyed).
  ~HostDevice() override;

  // Starts the background work: the scheduler with its two periodic
  // entries, a first token refresh (in the caller's flow), the update check
  // and the identity's two repeat loops.
  void Start();

  Result<services::DeviceInfo> GetDevice() override { return identity_->GetDevice(); }
  Result<services::Repo> RepoConfig() override { return identity_->RepoConfig(); }
  Status InitDevice(const std::string& user_token, const korva::DeviceInfo& host) override {
    return identity_->InitDevice(user_token, host);
  }
  Status InitDevice2(const std::string& user_token, const korva::DeviceInfo& host) override {
    return identity_->InitDevice2(user_token, host);
  }
  bool IsOK() override { return identity_->IsOK(); }
  std::string PossibleDeviceUUID() override { return identity_->PossibleDeviceUUID(); }

  Status AddOrDeleteJob(const TbBackupJob& job) override { return jobs_->AddOrDeleteJob(job); }
  Status reInstallJob(std::int64_t job_id) override { return jobs_->reInstallJob(job_id); }
  Result<TaskResult> runJob(const std::string& session_key, std::int64_t job_id) override {
    return jobs_->runJob(session_key, job_id);
  }
  Result<std::string> jobStatus(std::int64_t job_id) override { return jobs_->jobStatus(job_id); }
  Status deleteJob(std::int64_t job_id) override { return jobs_->deleteJob(job_id); }
  Result<TaskResult> task(std::int64_t task_id) override { return jobs_->task(task_id); }

  // Renews the token and asks the server whether it still knows the
  // device; what the refresh loop runs every hour.
  Status refreshToken() { return identity_->refreshToken(); }
  // The API server's numeric id of the device: 0 until a registration
  // answers it, -1 once the device was cleared.
  std::int64_t DeviceID() { return identity_->DeviceID(); }

  services::DeviceIdentityImpl& identity() { return *identity_; }
  // The installed jobs, their schedule and their runs.
  services::JobScheduler& jobs() { return *jobs_; }

 private:
  services::JobSchedulerOptions SchedulerOptions(const config::Config& cfg, config::Store& store);
  services::DeviceIdentityOptions IdentityOptions();

  HostDeviceOptions options_;
  // Declared first, so it goes last: the runs use it until they end.
  std::unique_ptr<services::DeviceIdentityImpl> identity_;
  std::unique_ptr<services::JobScheduler> jobs_;
  // The update check at start runs on a detached thread: the agent may end
  // for an update while it runs or after it ended, and a thread that ended
  // without being joined is then reported as leaked. Set when it is over;
  // the destructor waits for it.
  std::future<void> startup_check_;
};

// Starts the agent's device service, made and published by the wiring
// once what its periodic work calls exists.
void InitDeviceService(HostDevice& device);

}  // namespace korva::agent

// The device service: which device this host is, its bearer token, the
// repository credentials and whether the device may work ("ok") or not
// ("unauthorized").
//
// Registration binds the host to the logged-in user's account, checks or
// creates the repository with restic and keeps the answer sealed in the
// configuration file. A refresh loop renews the token and checks every
// hour that the server still knows the device. The device's jobs live in
// its JobScheduler; the job operations of the interface forward to it.
//
// Thread-safety: every operation may be called from any thread; readers see
// whole old or whole new values of the state, token, identity and
// credentials. Refresh, registration and re-registration run one at a
// time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "common/mutex.h"
#include "apiserver/api_server_service.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/records.h"
#include "config/config.h"
#include "jobs/job_runner.h"
#include "jobs/job_scheduler.h"
#include "jobs/task_manager.h"

namespace korva::services {

inline constexpr char kStatusOK[] = "ok";
inline constexpr char kStatusUnauthorized[] = "unauthorized";

// What callers need to talk to the API server as this device.
struct DeviceInfo {
  std::string BearerToken;
  std::string DeviceUUID;
};

using Repo = config::RepoSection;

// What the services that work on the repository need of the device: its
// identity for the API server and the repository credentials. Given to
// each of them; tests give a fake.
class DeviceCredentials {
 public:
  virtual ~DeviceCredentials() = default;
  // The bound device, or "设备未初始化" while it may not work.
  virtual Result<DeviceInfo> GetDevice() = 0;
  // The credentials in open form; opens (once) the sealed form.
  virtual Result<Repo> RepoConfig() = 0;
};

class DeviceService : public DeviceCredentials {
 public:
  virtual Status InitDevice(const std::string& user_token, const korva::DeviceInfo& host) = 0;
  virtual Status InitDevice2(const std::string& user_token, const korva::DeviceInfo& host) = 0;
  virtual bool IsOK() = 0;
  virtual std::string PossibleDeviceUUID() = 0;

  // Installed jobs.
  // Installs, updates (higher version) or removes (deleted flag) one job.
  virtual Status AddOrDeleteJob(const TbBackupJob& job) = 0;
  // Pulls one job from the server again and installs it by its version.
  virtual Status reInstallJob(std::int64_t job_id) = 0;
  // Runs a job now for a console session; answers the run's first report.
  virtual Result<TaskResult> runJob(const std::string& session_key, std::int64_t job_id) = 0;
  virtual Result<std::string> jobStatus(std::int64_t job_id) = 0;
  virtual Status deleteJob(std::int64_t job_id) = 0;
  // The latest progress of a running task.
  virtual Result<TaskResult> task(std::int64_t task_id) = 0;
};

// Collaborators and periods; tests shorten the periods and fake the rest.
struct DeviceServiceOptions {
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
  std::vector<Listener> run_listeners;
  // How often a run's monitor and a realtime watcher look (1 s and 10 s).
  std::chrono::milliseconds monitor_tick{std::chrono::seconds(1)};
  std::chrono::milliseconds realtime_tick{std::chrono::seconds(10)};
  // A backup without progress for this long is stopped (the configuration's
  // stall setting when unset); a stopped restic is killed `kill_grace`
  // after its interrupt.
  std::optional<std::chrono::milliseconds> stall;
  std::chrono::milliseconds kill_grace{std::chrono::seconds(30)};
  // Dumps the database of database jobs before their backup.
  std::function<Result<DatabaseDump>(JobRunContext&)> database_phase;
  // Hourly snapshot clean-up and six-hourly update check; the update check
  // also runs once at start.
  std::function<void()> delete_old_tasks;
  std::function<void()> auto_upgrade;
  // Time source of the scheduler; the system clock when unset.
  Clock* clock = nullptr;
  // Called when a binding replaces the repository credentials (cached
  // snapshot listings belong to the old repository).
  std::function<void()> on_rebound;
};

class DeviceServiceImpl : public DeviceService {
 public:
  DeviceServiceImpl(const config::Config& cfg, apiserver::ApiServerService& api,
                    config::Store& store, DeviceServiceOptions options = {});
  // Stops the loops and the job scheduler, and waits for the runs going on
  // (the agent's own service lives for the whole process and is never
  // destroyed).
  ~DeviceServiceImpl() override;

  // Starts the background work: the scheduler with its two periodic
  // entries, a first token refresh (in the caller's flow), the update check
  // and the two repeat loops.
  void Start();

  Result<DeviceInfo> GetDevice() override;
  Status InitDevice(const std::string& user_token, const korva::DeviceInfo& host) override;
  Status InitDevice2(const std::string& user_token, const korva::DeviceInfo& host) override;
  bool IsOK() override;
  std::string PossibleDeviceUUID() override;
  Result<Repo> RepoConfig() override;

  // The installed jobs; these forward to jobs().
  Status AddOrDeleteJob(const TbBackupJob& job) override;
  Status reInstallJob(std::int64_t job_id) override;
  Result<TaskResult> runJob(const std::string& session_key, std::int64_t job_id) override;
  Result<std::string> jobStatus(std::int64_t job_id) override;
  Status deleteJob(std::int64_t job_id) override;
  Result<TaskResult> task(std::int64_t task_id) override;

  // Renews the token and asks the server whether it still knows the
  // device; what the refresh loop runs every hour.
  Status refreshToken() ABSL_LOCKS_EXCLUDED(op_mu_, mu_);

  // The API server's numeric id of the device: 0 until a registration
  // answers it, -1 once the device was cleared.
  std::int64_t DeviceID();

  // The installed jobs, their schedule and their runs.
  JobScheduler& jobs() { return *jobs_; }

 private:
  struct State {
    std::string device_uuid;
    std::int64_t device_id = 0;
    config::TokenSection token;
    Repo repo;
    std::string status = kStatusUnauthorized;
  };

  State Snapshot() ABSL_LOCKS_EXCLUDED(mu_);
  void SetStatus(const char* status) ABSL_LOCKS_EXCLUDED(mu_);
  std::optional<BoundDevice> Bound() ABSL_LOCKS_EXCLUDED(mu_);
  std::vector<std::string> ResticConfigArgs();

  // The server's registration answer, its device uuid kept: the opening
  // of both registrations.
  Result<InitDeviceData> Register(const std::string& user_token, const korva::DeviceInfo& host)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(op_mu_);
  // Checks the repository that `env` names (at `endpoint`), or creates it.
  Status PrepareRepository(const std::string& program, const std::vector<std::string>& env,
                           const std::string& endpoint);
  void clearDevice() ABSL_EXCLUSIVE_LOCKS_REQUIRED(op_mu_);
  Status saveInitResult(InitDeviceData answer) ABSL_EXCLUSIVE_LOCKS_REQUIRED(op_mu_);
  Status saveDeviceUUID(const InitDeviceData& answer) ABSL_EXCLUSIVE_LOCKS_REQUIRED(op_mu_);

  Status RefreshStep();
  Status PullJobsStep();

  apiserver::ApiServerService& api_;
  config::Store& store_;
  DeviceServiceOptions options_;

  // One identity operation at a time: a refresh, a registration or a
  // re-registration each reads the device, waits on the API server and
  // writes what it answered. Overlapping, a refresh would apply its answer
  // about the device it started from to a device bound meanwhile (or clear
  // it), and two registrations would both bind. Held across the server
  // calls and restic: at worst a refresh waits out a whole registration.
  korva::Mutex op_mu_ ABSL_ACQUIRED_BEFORE(mu_);

  // Guards state_: readers see each field old or new, never a mixture.
  korva::Mutex mu_;
  State state_ ABSL_GUARDED_BY(mu_);

  std::unique_ptr<JobScheduler> jobs_;
  std::vector<std::jthread> threads_;  // the repeat loops and start-up checks
};

// What a repeat loop sees of a step: only a server-class failure (code
// 100500..100599) is a failure, retried after the short period.
Status ServerFailuresOnly(Status step);

// Creates the process-wide service from a copy of the configuration,
// publishes it and starts it.
DeviceServiceImpl& InitDeviceService(const config::Config& cfg, DeviceServiceOptions options = {});

// True when `repo` holds plain credentials: the signature field begins with
// "S3v" and is longer than two characters.
bool IsOpen(const Repo& repo);

// The process-wide service; set once at start.
DeviceService* DefaultDeviceService();
void SetDefaultDeviceService(DeviceService* service);

}  // namespace korva::services

// The device: which device this host is, its bearer token, the repository
// credentials and whether the device may work ("ok") or not
// ("unauthorized").
//
// Registration binds the host to the logged-in user's account, checks or
// creates the repository with restic and keeps the answer sealed in the
// configuration file. A refresh loop renews the token and checks every
// hour that the server still knows the device; a second loop pulls the
// device's jobs through the function it is given.
//
// DeviceService adds the operations on the device's installed jobs; the
// agent's implementation forwards them to its job scheduler.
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
#include "apiserver/api_server_service.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/records.h"
#include "config/config.h"
#include "device/device_values.h"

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

// The device's identity: binding, re-binding and whether it may work.
class DeviceIdentity : public DeviceCredentials {
 public:
  virtual Status InitDevice(const std::string& user_token, const korva::DeviceInfo& host) = 0;
  virtual Status InitDevice2(const std::string& user_token, const korva::DeviceInfo& host) = 0;
  virtual bool IsOK() = 0;
  virtual std::string PossibleDeviceUUID() = 0;
};

class DeviceService : public DeviceIdentity {
 public:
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

// The device as the API server knows it, while it is bound.
struct BoundDevice {
  std::string token;
  std::string uuid;
};

// Collaborators and periods; tests shorten the periods and fake the rest.
struct DeviceIdentityOptions {
  std::chrono::milliseconds repeat_good{std::chrono::hours(1)};
  std::chrono::milliseconds repeat_bad{std::chrono::seconds(5)};
  // Where restic is (registration checks or creates the repository with
  // it); restic::BinaryPath when unset.
  std::function<Result<std::string>()> restic_path;
  // Pulls the device's jobs (after registration and in the job loop);
  // nothing to pull when unset.
  std::function<Status()> pull_jobs;
  // Called when a binding replaces the repository credentials (cached
  // snapshot listings belong to the old repository).
  std::function<void()> on_rebound;
  // Whether a run of this agent uses the repository at `endpoint` (its
  // lock is then no stale one); none does when unset.
  std::function<bool(const std::string& endpoint)> repo_in_use;
  // Where the bound device's uuid is kept for the heartbeat; nowhere when
  // unset.
  AccountValues* account = nullptr;
};

class DeviceIdentityImpl : public DeviceIdentity {
 public:
  DeviceIdentityImpl(const config::Config& cfg, apiserver::ApiServerService& api,
                     config::Store& store, DeviceIdentityOptions options = {});
  // StopLoops().
  ~DeviceIdentityImpl() override;

  // Starts the refresh loop and the job pulling loop.
  void StartLoops();
  // Ends both loops and waits for them; a second call does nothing.
  void StopLoops();

  Result<DeviceInfo> GetDevice() override;
  Status InitDevice(const std::string& user_token, const korva::DeviceInfo& host) override;
  Status InitDevice2(const std::string& user_token, const korva::DeviceInfo& host) override;
  bool IsOK() override;
  std::string PossibleDeviceUUID() override;
  Result<Repo> RepoConfig() override;

  // Renews the token and asks the server whether it still knows the
  // device; what the refresh loop runs every hour.
  Status refreshToken() ABSL_LOCKS_EXCLUDED(op_mu_, mu_);

  // The API server's numeric id of the device: 0 until a registration
  // answers it, -1 once the device was cleared.
  std::int64_t DeviceID();

  // The bound device; nothing while the device may not work.
  std::optional<BoundDevice> Bound() ABSL_LOCKS_EXCLUDED(mu_);

  // The configuration's restic tuning options.
  std::vector<std::string> ResticConfigArgs();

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
  void KeepUUID(const std::string& uuid);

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
  DeviceIdentityOptions options_;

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

  std::vector<std::jthread> loops_;
};

// What a repeat loop sees of a step: only a server-class failure (code
// 100500..100599) is a failure, retried after the short period.
Status ServerFailuresOnly(Status step);

// True when `repo` holds plain credentials: the signature field begins with
// "S3v" and is longer than two characters.
bool IsOpen(const Repo& repo);

// The process-wide service; set once at start.
DeviceService* DefaultDeviceService();
void SetDefaultDeviceService(DeviceService* service);

}  // namespace korva::services

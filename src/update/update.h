// The agent's half of a self-update: learn that a newer client is
// published, download its Linux package into the working directory, check
// it, hand it over to the upgrader `korvuprade` and end the agent so the
// upgrader can replace its files and start it again.
//
// Files in the working directory:
//   korvanest-upgrade.tmp      the download while it runs (mode 0600)
//   korvanest-upgrade.up       the complete, checked package (mode 0600)
//   korvanest-upgrade.version  the version being installed, written just
//                              before the hand-over; the next start removes
//                              it when it runs that version and otherwise
//                              renames it to korvanest-upgrade.failed
//   korvanest-upgrade.failed   a version that did not install; automatic
//                              updates skip it for one period
//
// Only a package address that the API server publishes for this client now
// (its `linux_package`) is installed, only over https (http too when the
// API server itself is addressed over http). One update runs at a time in
// the process. Progress goes to the listener as records of status
// "running" (percent capped at 98 while downloading, 99 once the package
// is in place), then one "success" (100, the agent ends right after) or
// "fail" record.
//
// An update from the periodic check waits (up to `quiet_wait`) until no
// backup or restoration runs, starting none meanwhile, and gives up until
// the next period otherwise; one asked for in the console ends what runs
// and says so in its records.
//
// The hand-over: the agent starts the upgrader and waits until it holds
// its port (an upgrader that can't take it ends, and nothing would start
// the agent again); when it doesn't, the update fails and the agent keeps
// running, its runs untouched. Once it does, the agent stops the programs
// it runs (interrupt, bounded wait, kill), unlocks the repository, reports
// and ends: no restic outlives it holding locks, with its task unreported.
//
//   UpdateServiceImpl updates(options);
//   Status s = updates.Upgrade(session_key, device_uuid, file_url, user_token);
//   device_options.auto_upgrade = [&] { updates.cronAutoUpgradeTask(); };
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "absl/base/thread_annotations.h"
#include "activity/activity_gate.h"
#include "apiserver/api_server_service.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/process.h"
#include "device/device_service.h"
#include "metrics/metrics.h"

namespace korva::services {

inline constexpr char kUpdateRunning[] = "running";
inline constexpr char kUpdateSuccess[] = "success";
inline constexpr char kUpdateFail[] = "fail";

inline constexpr char kUpgradeTmpFile[] = "korvanest-upgrade.tmp";
inline constexpr char kUpgradePackageFile[] = "korvanest-upgrade.up";
inline constexpr char kUpgradeVersionFile[] = "korvanest-upgrade.version";
inline constexpr char kUpgradeFailedFile[] = "korvanest-upgrade.failed";

inline constexpr char kUpdateBusy[] = "当前已有一个更新进程在运行，请稍后";
inline constexpr char kNotPublished[] = "安装包地址不是服务器当前发布的客户端安装包，已拒绝";

// What listeners of an update receive.
struct UpdateProgress {
  std::string sessionKey;  // not serialised
  std::string DeviceuuID;
  std::string Status;
  std::int64_t Progress = 0;
  std::string Msg;

  // {"deviceuu_id","status","progress","msg"} in this order.
  boost::json::object ToJson() const;
};

using UpdateProgressListener = std::function<void(const UpdateProgress&)>;

// The network side of a download.
struct DownloadOutcome {
  bool complete = false;  // a 2xx answer, its body whole and stored
  bool answered = false;  // the server answered at all
  std::string error;      // for the log
};
class Downloader {
 public:
  virtual ~Downloader() = default;
  // GETs `url` and hands the body over chunk by chunk: first the announced
  // length (nothing when none was), then the chunks; a sink that answers
  // false stops the download. Bodies of non-2xx answers are not handed
  // over.
  virtual DownloadOutcome Fetch(const std::string& url, bool https_only,
                                const std::function<void(std::optional<std::uint64_t>)>& on_length,
                                const std::function<bool(std::string_view)>& on_chunk) = 0;
};

class UpdateService {
 public:
  virtual ~UpdateService() = default;
  // Starts installing the package at `fileUrl` on a thread of its own,
  // reporting to the console session `sessionKey`. `userToken` asks the
  // API server what it publishes while the host is not bound. Fails with
  // 100400 when the address is not the published one or not allowed, or
  // while another update runs; with the API server's error when it can't
  // be asked.
  virtual Status Upgrade(const std::string& sessionKey, const std::string& deviceUUID,
                         const std::string& fileUrl, const std::string& userToken) = 0;
};

struct UpdateOptions {
  apiserver::ApiServerService* api = nullptr;
  // The bound device: its token asks the API server, its repository is
  // unlocked after a hand-over. No device when unset.
  DeviceCredentials* device = nullptr;
  std::shared_ptr<Downloader> downloader;
  // Receives every record of a console update (the hub's update listener).
  UpdateProgressListener listener;
  // Backup runs and restorations; a gate of the service's own when unset.
  ActivityGate* gate = nullptr;
  // Where update attempts are counted; nowhere when unset.
  metrics::Sink* metrics = nullptr;
  // restic's settings from the configuration, for the unlock after a
  // hand-over; none when unset.
  std::function<std::vector<std::string>()> tuning_args;
  // The installation: where the files above go.
  std::string dir = ".";
  std::string client_version = apiserver::kClientVersion;
  // The configured API server address: its scheme decides whether plain
  // http packages are allowed.
  std::function<std::string()> api_server_address;
  // Where the upgrader is found: `korvuprade` on the search path, else
  // beside the agent's own executable.
  std::function<Result<std::string>(std::string_view name)> look_path = [](std::string_view name) {
    return process::LookPath(name);
  };
  std::function<Result<std::string>()> executable_path = process::ExecutablePath;
  // Starts the upgrader `program` with no arguments and returns once it
  // holds its port; an error when it ended first or didn't in time. The
  // default starts it sharing the agent's output streams, or in a unit of
  // its own under a service manager (update/upgrader_unit.h).
  std::function<Status(const std::string& program)> start_upgrader;
  // Ends the programs the agent runs (restic, dump tools) once the
  // upgrader holds its port, and unlocks the repository they used; the
  // number of programs stopped. Default: StopRunningChildren, then a plain
  // restic unlock of the device's repository when any was stopped.
  std::function<int()> stop_runs;
  // Ends the agent once the upgrader runs; default: flush the log and
  // _exit with the effective group id.
  std::function<void()> exit_agent;
  // How long an automatic update waits for running work to end.
  std::chrono::milliseconds quiet_wait{std::chrono::minutes(30)};
  // The check's period: how long a failed version is skipped.
  std::chrono::milliseconds period{std::chrono::hours(6)};
};

class UpdateServiceImpl : public UpdateService {
 public:
  explicit UpdateServiceImpl(UpdateOptions options);
  // Waits for an update that runs (tests; the agent's lives for good).
  ~UpdateServiceImpl() override;
  UpdateServiceImpl(const UpdateServiceImpl&) = delete;
  UpdateServiceImpl& operator=(const UpdateServiceImpl&) = delete;

  Status Upgrade(const std::string& sessionKey, const std::string& deviceUUID,
                 const std::string& fileUrl, const std::string& userToken) override;

  // The periodic check: asks what is published and, when it is newer than
  // this client and not a version that failed within the period, runs the
  // whole update in the caller's thread. Only logs.
  void cronAutoUpgradeTask();

  // True while an update runs.
  bool Running() const;
  // Waits until no update runs, at most `limit`; false on time-out.
  bool WaitIdle(std::chrono::milliseconds limit) const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// At start: a version marker left by the last hand-over is removed when
// `running_version` is that version, and renamed to the failed marker
// otherwise. Both in `dir`.
void SettleUpgradeMarker(const std::string& dir, const std::string& running_version);

// Whether `url` may be fetched: http or https with a host, and https
// unless `api_server_address` is itself http.
Status CheckPackageAddress(const std::string& url, const std::string& api_server_address);

// The process-wide service; set once at start.
UpdateService* DefaultUpdateService();
void SetDefaultUpdateService(UpdateService* service);

}  // namespace korva::services

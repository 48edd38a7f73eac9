#include "update/update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/url/parse.hpp>
#include <glog/logging.h>

#include "common/files.h"
#include "common/logging.h"
#include "common/process.h"
#include "common/strings.h"
#include "device/restic_repo.h"
#include "restic/restic.h"
#include "restic/size.h"
#include "update/child_stop.h"
#include "update/upgrade_package.h"
#include "update/upgrader_unit.h"
#include "update/versions.h"

namespace korva::services {
namespace {

namespace fs = std::filesystem;

constexpr char kUpgraderName[] = "korvuprade";
constexpr char kUpgraderStartFailure[] =
    "由于权限问题，升级更新失败,请手动运行安装目录下的！korvanest-upgrade.exe文件";

std::atomic<UpdateService*> g_default{nullptr};

bool SameVersion(const std::string& a, const std::string& b) {
  std::optional<int> c = CompareVersions(a, b);
  return c ? *c == 0 : a == b;
}

std::optional<std::string> ReadSmallFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(256, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  return std::string(strings::Trim(text));
}

// Opens `path` for writing, created or emptied, private to the agent's
// user; never through a symbolic link standing there.
int OpenPrivate(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0 && ::fchmod(fd, 0600) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

Status WritePrivateFile(const fs::path& path, std::string_view text) {
  int fd = OpenPrivate(path);
  if (fd < 0) return FromError("open " + path.string() + ": " + std::strerror(errno));
  bool ok = files::WriteAll(fd, text);
  if (::close(fd) != 0) ok = false;
  if (!ok) return FromError("write " + path.string() + ": " + std::strerror(errno));
  return OkStatus();
}

void Unlink(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Starts the upgrader `program` in `dir` and waits until it listens.
Status StartUpgrader(const std::string& program, const std::string& dir) {
  // Under a service manager the agent's unit stops everything in it once
  // the agent ends: the upgrader runs in a unit of its own.
  if (std::string unit = AgentSystemdUnit(); !unit.empty())
    return StartUpgraderUnit(unit, program, dir);
  return StartUpgraderProcess(program, dir);
}

// Stopping what the agent runs before it ends. The upgrader waits a minute
// for the agent to end, so all of it together stays well below that:
// stopped programs get kStopGrace to end, then are killed (kKillWait);
// their runs get kReportWait to report how they ended; what those start
// meanwhile (their own unlock, a prune) is stopped the same way, quicker;
// then the unlock (kUnlockLimit).
constexpr auto kStopGrace = std::chrono::seconds(10);
constexpr auto kKillWait = std::chrono::seconds(3);
constexpr auto kReportWait = std::chrono::seconds(10);
constexpr auto kLateStopGrace = std::chrono::seconds(5);
constexpr auto kLateKillWait = std::chrono::seconds(2);
constexpr auto kUnlockLimit = std::chrono::seconds(15);

// A plain unlock (stale locks only) of the device's repository, bounded in
// time; `tuning_args` are restic's settings from the configuration.
void UnlockRepository(DeviceCredentials* device, const std::vector<std::string>& tuning_args) {
  if (device == nullptr) return;
  Result<Repo> repo = device->RepoConfig();
  if (!repo.ok()) return;
  Result<std::string> restic = restic::BinaryPath();
  if (!restic.ok()) {
    LOG(ERROR) << "[ update ] no unlock: " << restic.error().Errmsg;
    return;
  }
  process::Options o;
  o.program = *restic;
  o.args = restic::UnlockArgs(false, tuning_args);
  o.env = restic::getEnviron(ToolRepo(*repo));
  o.stdout_mode = process::Stream::kNull;
  o.stderr_mode = process::Stream::kCollect;
  Result<std::unique_ptr<process::Child>> child = process::Start(o);
  if (!child.ok()) {
    LOG(ERROR) << "[ update ] fail to unlock the repository: " << child.error().Errmsg;
    return;
  }
  if (!(*child)->WaitFor(kUnlockLimit)) {
    (void)(*child)->Kill();
    LOG(ERROR) << "[ update ] the repository's unlock did not end in time";
  }
  Result<process::ExitStatus> st = (*child)->Wait();
  if (st.ok() && !st->success()) {
    LOG(ERROR) << "[ update ] fail to unlock the repository: " << st->Describe() << ": "
               << (*child)->Stderr().Tail();
  }
}

}  // namespace

boost::json::object UpdateProgress::ToJson() const {
  boost::json::object o;
  o["deviceuu_id"] = DeviceuuID;
  o["status"] = Status;
  o["progress"] = Progress;
  o["msg"] = Msg;
  return o;
}

UpdateService* DefaultUpdateService() { return g_default.load(); }
void SetDefaultUpdateService(UpdateService* service) { g_default.store(service); }

namespace {

// Plain http only where the API server itself is spoken to over http (a
// lab or the sandbox).
bool PlainHttpAllowed(const std::string& api_server_address) {
  auto api = boost::urls::parse_uri(api_server_address);
  return api && strings::ToLower(api->scheme()) == "http";
}

}  // namespace

Status CheckPackageAddress(const std::string& url, const std::string& api_server_address) {
  auto u = boost::urls::parse_uri(url);
  if (!u || u->host().empty()) {
    return Error(code::kBadRequest, "安装包地址无效: " + url);
  }
  const std::string scheme = strings::ToLower(u->scheme());
  if (scheme == "https") return OkStatus();
  if (scheme == "http") {
    if (PlainHttpAllowed(api_server_address)) return OkStatus();
    return Error(code::kBadRequest, "安装包地址必须使用https: " + url);
  }
  return Error(code::kBadRequest, "安装包地址只能是http或https地址: " + url);
}

void SettleUpgradeMarker(const std::string& dir, const std::string& running_version) {
  const fs::path marker = fs::path(dir) / kUpgradeVersionFile;
  std::optional<std::string> installed = ReadSmallFile(marker);
  if (!installed) return;
  std::error_code ec;
  if (SameVersion(*installed, running_version)) {
    LOG(INFO) << "[ update ] version " << running_version << " installed";
    fs::remove(marker, ec);
  } else {
    LOG(ERROR) << "[ update ] version " << *installed << " did not install, still running "
               << running_version;
    fs::rename(marker, fs::path(dir) / kUpgradeFailedFile, ec);
  }
  if (ec) LOG(ERROR) << "[ update ] fail to settle " << marker.string() << ": " << ec.message();
}

// ------------------------------------------------------------------ Shared

struct UpdateServiceImpl::Shared {
  explicit Shared(UpdateOptions options) : o(std::move(options)) {
    if (!o.gate) {
      own_gate = std::make_unique<ActivityGate>();
      o.gate = own_gate.get();
    }
    if (!o.metrics) o.metrics = &metrics::NoMetrics();
    if (!o.tuning_args) o.tuning_args = [] { return std::vector<std::string>(); };
    if (!o.api_server_address) o.api_server_address = [] { return std::string(); };
    if (!o.start_upgrader) {
      o.start_upgrader = [dir = o.dir](const std::string& program) {
        return StartUpgrader(program, dir);
      };
    }
    if (!o.stop_runs) {
      o.stop_runs = [this] {
        int stopped = StopRunningChildren(kStopGrace, kKillWait);
        if (stopped == 0) return 0;
        if (!o.gate->CloseAndWait(kReportWait)) {
          LOG(WARNING) << "[ update ] runs still report after their programs ended";
        }
        stopped += StopRunningChildren(kLateStopGrace, kLateKillWait);
        UnlockRepository(o.device, o.tuning_args());
        return stopped;
      };
    }
    if (!o.exit_agent) {
      o.exit_agent = [] { logging::Exit(static_cast<int>(::getegid())); };
    }
  }

  fs::path File(const char* name) const { return fs::path(o.dir) / name; }

  // The upgrader's program: beside `korvuprade` found on the search path,
  // else beside the agent's own executable.
  Result<std::string> UpgraderProgram() const {
    std::string base;
    if (Result<std::string> found = o.look_path(kUpgraderName); found.ok()) {
      base = *found;
    } else if (Result<std::string> exe = o.executable_path(); exe.ok()) {
      base = *exe;
    } else {
      LOG(ERROR) << "fail to executable path :" << exe.error().Errmsg;
      return exe.error();
    }
    std::error_code ec;
    fs::path absolute = fs::absolute(base, ec);
    if (ec || base.empty()) {
      return FromError("path of [" + base + "]: " + (ec ? ec.message() : "empty"));
    }
    return (absolute.parent_path() / kUpgraderName).string();
  }
  Result<DeviceInfo> GetDevice() const {
    if (o.device == nullptr) return Error(code::kInternal, "设备未初始化");
    return o.device->GetDevice();
  }

  // Claims the one update slot of the process.
  Status newUpdate(const std::string& session_key, const std::string& device_uuid) {
    korva::MutexLock lock(&activityLock);
    if (!updateActivities.empty()) {
      LOG(ERROR) << "[ update-context ] updateing of device[" << device_uuid << "] is running";
      return Error(code::kBadRequest, kUpdateBusy);
    }
    updateActivities[device_uuid] = session_key;
    ++flows;
    return OkStatus();
  }
  void remove(const std::string& device_uuid) {
    korva::MutexLock lock(&activityLock);
    updateActivities.erase(device_uuid);
  }
  void FlowEnded() {
    korva::MutexLock lock(&activityLock);
    --flows;
  }
  bool Idle() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(activityLock) { return flows == 0; }

  bool RecentlyFailed(const std::string& version) const {
    const fs::path marker = File(kUpgradeFailedFile);
    std::optional<std::string> failed = ReadSmallFile(marker);
    if (!failed || !SameVersion(*failed, version)) return false;
    std::error_code ec;
    fs::file_time_type when = fs::last_write_time(marker, ec);
    if (ec) return false;
    return fs::file_time_type::clock::now() - when < o.period;
  }

  // Stands in for the gate when none was given.
  std::unique_ptr<ActivityGate> own_gate;
  UpdateOptions o;
  mutable korva::Mutex activityLock;
  // Device uuid -> session key of the update that runs; at most one entry.
  std::map<std::string, std::string> updateActivities ABSL_GUARDED_BY(activityLock);
  int flows ABSL_GUARDED_BY(activityLock) = 0;  // updates whose thread still runs
};

// ------------------------------------------------------------------ one update

namespace {

class UpdateContext {
 public:
  UpdateContext(std::shared_ptr<UpdateServiceImpl::Shared> shared, std::string session_key,
                std::string device_uuid, std::string url, std::string version, bool automatic)
      : s_(std::move(shared)),
        sessionKey_(std::move(session_key)),
        deviceUUID_(std::move(device_uuid)),
        remoteFileUrl_(std::move(url)),
        version_(std::move(version)),
        automatic_(automatic) {}

  // The whole update; always ends with one record other than "running"
  // (unless the agent ends first). Nothing thrown leaves it: it fails the
  // update instead.
  void Run() {
    try {
      if (!downladFile()) return;
      if (!checkPackage()) return;
      std::optional<int> stopped = waitForQuiet();
      if (!stopped) return;
      upradeProcess(*stopped);
    } catch (const std::exception& e) {
      Failed(e.what());
    } catch (...) {
      Failed("unknown exception");
    }
  }

 private:
  void sendProgress(const std::string& status, const std::string& msg, std::int64_t progress) {
    UpdateProgress record{sessionKey_, deviceUUID_, status, progress, msg};
    // The slot is free before anyone hears of the outcome.
    if (status != kUpdateRunning) {
      s_->remove(deviceUUID_);
      s_->o.metrics->UpdateAttempt(status);
    }
    if (s_->o.listener) s_->o.listener(record);
  }

  bool Write(int fd, std::string_view chunk) {
    if (!files::WriteAll(fd, chunk)) return false;
    currentSize_ += chunk.size();
    Progress();
    return true;
  }

  void Progress() {
    // With no announced size the quotient is unbounded: capped before it
    // becomes an integer.
    double percent = totalSize_ == 0 ? HUGE_VAL
                                     : std::floor(static_cast<double>(currentSize_) /
                                                  static_cast<double>(totalSize_) * 100.0);
    double capped = std::isfinite(percent) ? std::min(percent, 98.0) : 98.0;
    double shown = std::isfinite(percent) ? std::min(percent, 100.0) : capped;
    const auto sent = static_cast<std::int64_t>(capped);
    const auto printed = static_cast<std::int64_t>(shown);
    if (printed != lastPrinted_) {
      lastPrinted_ = printed;
      std::printf(
          "Downloading... %s complete, Progress: %lld\n",
          restic::humanateBytes(currentSize_, {"B", "kB", "MB", "GB", "TB", "PB", "EB"}, 1000)
              .c_str(),
          static_cast<long long>(printed));
      std::fflush(stdout);
    }
    // A record only when the percent moves: thousands of chunks carry the
    // same news.
    if (sent != lastSent_) {
      lastSent_ = sent;
      sendProgress(kUpdateRunning, "", sent);
    }
  }

  bool downladFile() {
    const fs::path tmp = s_->File(kUpgradeTmpFile);
    int fd = OpenPrivate(tmp);
    if (fd < 0) {
      LOG(ERROR) << "[ update ] fail to create " << tmp.string() << ": " << std::strerror(errno);
      sendProgress(kUpdateFail, "创建临时文件失败", 0);
      return false;
    }
    const bool https_only = !PlainHttpAllowed(s_->o.api_server_address());
    DownloadOutcome got = s_->o.downloader->Fetch(
        remoteFileUrl_, https_only,
        [this](std::optional<std::uint64_t> length) { totalSize_ = length.value_or(0); },
        [this, fd](std::string_view chunk) { return Write(fd, chunk); });
    if (::close(fd) != 0 && got.complete) {
      got.complete = false;
      got.error = std::string("close: ") + std::strerror(errno);
    }
    if (!got.complete) {
      Unlink(tmp);
      LOG(ERROR) << "[ update ] fail to download " << remoteFileUrl_ << ": " << got.error;
      if (!got.answered) {
        sendProgress(kUpdateFail, "解析下载地址出错", 0);
      } else {
        sendProgress(kUpdateFail, "最新版本安装包下载失败", 100);
      }
      return false;
    }
    std::error_code ec;
    fs::rename(tmp, s_->File(kUpgradePackageFile), ec);
    if (ec) {
      Unlink(tmp);
      LOG(ERROR) << "[ update ] fail to move the package: " << ec.message();
      sendProgress(kUpdateFail, "移动安装包失败", 100);
      return false;
    }
    sendProgress(kUpdateRunning, "", 99);
    return true;
  }

  // An unexpected failure: the gate opens again and the update fails.
  void Failed(const std::string& why) {
    LOG(ERROR) << "[ update ] the update to " << version_ << " failed: " << why;
    s_->o.gate->Open();
    Abandon(kUpgraderStartFailure);
  }

  // Fails the update: nothing of it stays behind and runs may start again.
  void Abandon(const std::string& msg) {
    Unlink(s_->File(kUpgradeVersionFile));
    Unlink(s_->File(kUpgradePackageFile));
    sendProgress(kUpdateFail, msg, 100);
  }

  bool checkPackage() {
    Status s = CheckUpgradePackage(s_->File(kUpgradePackageFile).string());
    if (s.ok()) return true;
    LOG(ERROR) << "[ update ] package from " << remoteFileUrl_ << " refused: " << s.error().Errmsg;
    Abandon("安装包损坏或含有不允许的内容，已删除: " + s.error().Errmsg);
    return false;
  }

  // Closes the gate to new runs. An automatic update waits for the running
  // ones; a requested one ends them with the agent. The number of runs
  // that end with it, or nothing when the update gives up.
  std::optional<int> waitForQuiet() {
    ActivityGate& gate = *s_->o.gate;
    if (!automatic_) return gate.Close();
    if (gate.CloseAndWait(s_->o.quiet_wait)) return 0;
    gate.Open();
    LOG(WARNING) << "[ update ] backups or restorations still run; the update to " << version_
                 << " waits for the next check";
    Abandon("仍有备份或恢复任务在运行，下个周期再升级");
    return std::nullopt;
  }

  void upradeProcess(int stopped) {
    if (Status s = WritePrivateFile(s_->File(kUpgradeVersionFile), version_); !s.ok()) {
      LOG(ERROR) << "[ update ] fail to write the version marker: " << s.error().Errmsg;
      s_->o.gate->Open();
      Abandon("写入升级标记失败");
      return;
    }
    Result<std::string> program = s_->UpgraderProgram();
    Status started = program.ok() ? s_->o.start_upgrader(*program) : Status(program.error());
    if (!started.ok()) {
      LOG(ERROR) << "fail to start uprade process :" << started.error().Errmsg;
      s_->o.gate->Open();
      Abandon(kUpgraderStartFailure);
      return;
    }
    // The upgrader holds its port and waits for the agent to end: what the
    // agent runs ends first, so that nothing outlives it.
    const int programs = s_->o.stop_runs();
    std::string msg;
    if (stopped > 0) {
      msg = "客户端正在重启升级，已停止正在运行的" + std::to_string(stopped) + "个备份或恢复任务";
      LOG(WARNING) << "[ update ] " << stopped << " backups or restorations end with the agent";
    }
    if (programs > 0) LOG(WARNING) << "[ update ] " << programs << " programs of the agent stopped";
    LOG(INFO) << "[ update ] the upgrader installs " << version_ << "; the agent ends";
    sendProgress(kUpdateSuccess, msg, 100);
    s_->o.exit_agent();
  }

  const std::shared_ptr<UpdateServiceImpl::Shared> s_;
  const std::string sessionKey_;
  const std::string deviceUUID_;
  const std::string remoteFileUrl_;
  const std::string version_;
  const bool automatic_;
  // Used by the update's one thread only.
  std::uint64_t totalSize_ = 0;
  std::uint64_t currentSize_ = 0;
  std::int64_t lastSent_ = -1;
  std::int64_t lastPrinted_ = -1;
};

}  // namespace

// ------------------------------------------------------------------ service

UpdateServiceImpl::UpdateServiceImpl(UpdateOptions options)
    : shared_(std::make_shared<Shared>(std::move(options))) {}

UpdateServiceImpl::~UpdateServiceImpl() {
  korva::MutexLock lock(&shared_->activityLock);
  shared_->activityLock.Await(korva::Condition(shared_.get(), &Shared::Idle));
}

bool UpdateServiceImpl::Running() const {
  korva::MutexLock lock(&shared_->activityLock);
  return shared_->flows > 0;
}

bool UpdateServiceImpl::WaitIdle(std::chrono::milliseconds limit) const {
  korva::MutexLock lock(&shared_->activityLock);
  return shared_->activityLock.AwaitWithTimeout(korva::Condition(shared_.get(), &Shared::Idle),
                                                absl::FromChrono(limit));
}

Status UpdateServiceImpl::Upgrade(const std::string& sessionKey, const std::string& deviceUUID,
                                  const std::string& fileUrl, const std::string& userToken) {
  Shared& s = *shared_;
  if (Status ok = CheckPackageAddress(fileUrl, s.o.api_server_address()); !ok.ok()) {
    LOG(ERROR) << "[ update ] fail to upgrade " << ok.error().Errmsg;
    return ok;
  }
  // Only what the server publishes for this client now is installed.
  Result<DeviceInfo> device = s.GetDevice();
  const std::string token = device.ok() ? device->BearerToken : userToken;
  Result<TbClientVersion> published = s.o.api->CheckUpdate(token);
  if (!published.ok()) {
    LOG(ERROR) << "[ update ] fail to upgrade " << published.error().Errmsg;
    return published.error();
  }
  if (published->LinuxPackage.empty() || published->LinuxPackage != fileUrl) {
    LOG(ERROR) << "[ update ] fail to upgrade: [" << fileUrl << "] is not the published package ["
               << published->LinuxPackage << "]";
    return Error(code::kBadRequest, kNotPublished);
  }
  if (Status claimed = s.newUpdate(sessionKey, deviceUUID); !claimed.ok()) {
    LOG(ERROR) << "[ update ] fail to upgrade " << claimed.error().Errmsg;
    return claimed;
  }
  auto ctx = std::make_shared<UpdateContext>(shared_, sessionKey, deviceUUID, fileUrl,
                                             published->VersionNumber, /*automatic=*/false);
  try {
    std::thread([ctx, shared = shared_] {
      ctx->Run();
      shared->FlowEnded();
    }).detach();
  } catch (const std::system_error& e) {
    s.remove(deviceUUID);
    s.FlowEnded();
    LOG(ERROR) << "[ update ] fail to upgrade " << e.what();
    return FromError(e.what());
  }
  return OkStatus();
}

void UpdateServiceImpl::cronAutoUpgradeTask() {
  Shared& s = *shared_;
  DeviceInfo device;
  if (Result<DeviceInfo> d = s.GetDevice(); d.ok()) device = *d;
  Result<TbClientVersion> published = s.o.api->CheckUpdate(device.BearerToken);
  if (!published.ok()) {
    LOG(WARNING) << "check upgrade version failed with: " << published.error().Errmsg;
    return;
  }
  const std::string& version = published->VersionNumber;
  std::optional<int> newer = CompareVersions(version, s.o.client_version);
  if (!newer || *newer <= 0) {
    VLOG(3) << "[ update ] published version [" << version << "] is not newer than "
            << s.o.client_version;
    return;
  }
  const std::string& url = published->LinuxPackage;
  if (url.empty()) {
    LOG(WARNING) << "invalid upgrade url: " << url;
    return;
  }
  if (s.RecentlyFailed(version)) {
    LOG(WARNING) << "[ update ] version " << version
                 << " failed to install within the last period; not again yet";
    return;
  }
  Status ok = CheckPackageAddress(url, s.o.api_server_address());
  if (ok.ok()) ok = s.newUpdate("", device.DeviceUUID);
  if (!ok.ok()) {
    LOG(WARNING) << "client " << s.o.client_version
                 << " upgrade failed with: " << ok.error().Errmsg;
    return;
  }
  UpdateContext(shared_, "", device.DeviceUUID, url, version, /*automatic=*/true).Run();
  s.FlowEnded();
}

}  // namespace korva::services

#include "jobs/job_runner.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <thread>

#include <glog/logging.h>

#include "absl/time/clock.h"
#include "common/ticker.h"
#include "device/restic_repo.h"
#include "restic/restic.h"

namespace korva::services {
namespace {

std::string Now() { return Time::Now().ToConfigForm(); }

// The argument list as a literal with every element quoted.
std::string Literal(const std::vector<std::string>& args) {
  std::string out = "{";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"' + args[i] + '"';
  }
  return out + "}";
}

// Runs restic; a failure is only logged, with what restic said.
bool RunRepoTool(process::Launcher& launcher, const std::string& program,
                 std::vector<std::string> args, const std::vector<std::string>& env,
                 const char* failure_log) {
  restic::ToolRun r = restic::RunTool(launcher, program, std::move(args), env);
  if (!r.ok) LOG(ERROR) << failure_log << r.error_text;
  return r.ok;
}

// The class under which a failed restic call is counted.
const char* FailureClass(const Result<process::ExitStatus>& ended, bool stalled) {
  if (stalled) return metrics::kFailStall;
  if (!ended.ok()) return metrics::kFailStart;
  return ended->signal != 0 ? metrics::kFailSignal : metrics::kFailExit;
}

constexpr char kUnlockFailure[] = "[ exec-job ] fail to unlock repository error: ";
constexpr char kPruneFailure[] =
    "==============================[ exec-job ] fail to remove unneeded data from the "
    "repository error: ";
constexpr std::string_view kQuotaText = "QuotaExceeded";
// restic's words when another process holds the repository's lock.
constexpr std::string_view kLockedText = "repository is already locked";

}  // namespace

// --------------------------------------------------------------- RunTracker

RunTracker::RunTracker() : count_(std::make_shared<Count>()) {}

void RunTracker::Launch(std::shared_ptr<JobRunContext> ctx) {
  Spawn([ctx = std::move(ctx)] { ctx->run(); });
}

void RunTracker::Spawn(std::function<void()> work) {
  {
    korva::MutexLock lock(&count_->mu);
    ++count_->active;
  }
  std::thread([count = count_, work = std::move(work)]() mutable {
    work();
    // What the work holds (a run, its runner and environment) goes before
    // the owner hears that nothing runs any more.
    work = nullptr;
    korva::MutexLock lock(&count->mu);
    --count->active;
  }).detach();
}

bool RunTracker::WaitIdle(std::chrono::milliseconds limit) {
  korva::MutexLock lock(&count_->mu);
  return count_->mu.AwaitWithTimeout(korva::Condition(count_.get(), &Count::Idle),
                                     absl::FromChrono(limit));
}

ResticEnd ClassifyResticEnd(const Result<process::ExitStatus>& ended, bool snapshot_seen) {
  // restic's exit status for a snapshot made without some of the files.
  constexpr int kIncomplete = 3;
  if (!ended.ok()) return {ended.error().Errmsg, true};
  if (ended->signal != 0) return {ended->Describe(), true};
  if (ended->code == 0 || (ended->code == kIncomplete && snapshot_seen)) return {};
  return {ended->Describe(), false};
}

// ---------------------------------------------------------------- JobRunner

JobRunner::JobRunner(std::shared_ptr<const JobRunnerEnv> env, const TbBackupJob& job)
    : env_(std::move(env)), job_(CreateJobDetail(job)) {}

std::string JobRunner::status() const {
  korva::MutexLock lock(&locker_);
  return status_;
}

void JobRunner::Finished() {
  korva::MutexLock lock(&locker_);
  status_ = kRunnerIdle;
  pass_.reset();
  if (env_->running != nullptr) env_->running->Delete(job_.ID);
}

void JobRunner::Run() {
  if (!job_.IsEnabled) {
    LOG(INFO) << "[cmd backup] job[" << job_.ID << "] is disabled, ignore it";
    return;
  }
  LOG(INFO) << "[cmd backup] start to run job[" << job_.ID << "]";
  if (job_.ScheduleType == "realtime" && status() != kRunnerIdle) return;
  Result<std::shared_ptr<JobRunContext>> ctx = newRunContext("");
  if (!ctx.ok()) {
    LOG(ERROR) << "[ job-runner ] fail to create backup context: " << ctx.error().Errmsg;
    return;
  }
  env_->runs->Launch(*ctx);
}

Result<std::shared_ptr<JobRunContext>> JobRunner::newRunContext(const std::string& session_key) {
  korva::MutexLock lock(&locker_);
  LOG(INFO) << "[cmd backup] start to run job[ " << job_.ID << " ]";
  if (status_ != kRunnerIdle) {
    LOG(ERROR) << "[ cmd backup ] JobRunner status is [ " << status_ << " ], wont' run";
    return Error(code::kBadRequest, "该任务有其他例程在运行,请等待");
  }
  auto refuse = [this](const Error& err) {
    TaskResult r;
    r.Status = "fail";
    r.Log = err.Errmsg;
    env_->tasks->sendResult(r);
    return err;
  };
  Result<DeviceInfo> device = env_->device->GetDevice();
  if (!device.ok()) {
    LOG(ERROR) << "[ cmd backup ] fail to get device info: " << device.error().Errmsg;
    return refuse(device.error());
  }
  Result<Repo> repo = env_->device->RepoConfig();
  if (!repo.ok()) {
    LOG(ERROR) << "[ cmd backup ] fail to get repo-config: " << repo.error().Errmsg;
    return refuse(repo.error());
  }
  if (env_->gate != nullptr) pass_ = env_->gate->Enter();
  if (env_->gate != nullptr && !pass_) {
    LOG(WARNING) << "[ cmd backup ] the agent is being updated, job[" << job_.ID << "] won't run";
    return refuse(Error(code::kBadRequest, kUpdatingRefusal));
  }
  status_ = kRunnerRunning;
  return std::make_shared<JobRunContext>(shared_from_this(), session_key, device->BearerToken,
                                         *repo, env_->tasks->Listeners());
}

// ------------------------------------------------------------ JobRunContext

JobRunContext::JobRunContext(std::shared_ptr<JobRunner> runner, std::string session_key,
                             std::string bearer_token, config::RepoSection repo,
                             std::vector<Listener> listeners)
    : runner_(std::move(runner)),
      env_(runner_->env_),
      session_key_(std::move(session_key)),
      job_(runner_->job_),
      bearer_token_(std::move(bearer_token)),
      repo_(std::move(repo)),
      listeners_(std::move(listeners)) {}

void JobRunContext::AddListener(Listener listener) {
  korva::MutexLock lock(&mu_);
  listeners_.push_back(std::move(listener));
}

void JobRunContext::Fail(Error err) {
  korva::MutexLock lock(&mu_);
  err_ = std::move(err);
  status_ = "fail";
}

TaskResult JobRunContext::Current() const {
  korva::MutexLock lock(&mu_);
  TaskResult r;
  r.SessionKey = session_key_;
  r.JobID = job_.ID;
  r.Progress = progress_;
  r.Status = status_;
  r.Log = err_ ? err_->Errmsg : "";
  // The counts so far and the task let a watching browser show what the
  // run has done, not only how far it is.
  if (task_) r.TaskID = task_->ID;
  r.LastDataSize = processed_bytes_;
  r.NewDataSize = new_data_size_;
  r.NewFileCount = new_file_count_;
  r.FilesDone = files_done_;
  r.BytesDone = bytes_done_;
  r.FilesChanged = changed_file_count_;
  r.FilesUnmodified = unmodified_file_count_;
  return r;
}

bool JobRunContext::SkipRealtimeProgress() const {
  return job_.ScheduleType == "realtime" && new_data_size_ == 0 && new_file_count_ == 0;
}

void JobRunContext::sendProgress() {
  TaskResult record = Current();
  std::vector<Listener> listeners;
  {
    korva::MutexLock lock(&mu_);
    listeners = listeners_;
  }
  if (task_) {
    TaskResult stored = record;
    stored.TaskID = task_->ID;
    env_->tasks->putTask(stored);
  }
  for (const Listener& l : listeners) l(record);
}

void JobRunContext::run() {
  started_ = std::chrono::steady_clock::now();
  Metrics().RunStarted(job_.ID, job_.JobName);
  before();
  execBackupJob();
  after();
}

void JobRunContext::before() {
  const char* refusal = nullptr;
  if (env_->account != nullptr && env_->account->UserStatus() == "notok") {
    LOG(ERROR) << "[ job-runner ] user[" << job_.ID << "] is disabled, cannot run";
    refusal = "用户已经被冻结，无法使用备份功能";
  } else if (!job_.IsEnabled) {
    LOG(ERROR) << "[ job-runner ] job[" << job_.ID << "] is disabled, cannot run";
    refusal = "任务已暂停,请先打开任务";
  }
  if (refusal != nullptr) {
    {
      korva::MutexLock lock(&mu_);
      progress_ = 0;
      status_ = "fail";
      err_ = Error(code::kBadRequest, refusal);
    }
    sendProgress();
    return;
  }

  Result<TbBackupTask> task = env_->api->CreateTask(bearer_token_, job_.ID);
  {
    korva::MutexLock lock(&mu_);
    if (!task.ok()) {
      LOG(ERROR) << "[ job runner ] fail to create task for job[" << job_.ID
                 << "]: " << task.error().Errmsg;
      err_ = task.error();
      status_ = "fail";
    } else {
      status_ = "running";
      task_ = *task;
      snapshot_tag_ = "device_id:" + std::to_string(task->DeviceID) +
                      ":job_id:" + std::to_string(job_.ID) + ":task_id:" + std::to_string(task->ID);
    }
    progress_ = 0;
  }
  sendProgress();
  if (task_) {
    job_.SqlDataBase = task_->DataBasename;
    job_.SqlPwd = task_->Pwd;
    job_.SqlIP = task_->Host;
    job_.Filetype = task_->FileType;
    job_.Sqlport = task_->Port;
    job_.SqlName = task_->UserName;
  }
}

void JobRunContext::SendProgressUnlessIdleRealtime() {
  bool skip;
  {
    korva::MutexLock lock(&mu_);
    skip = SkipRealtimeProgress();
  }
  if (!skip) sendProgress();
}

struct JobRunContext::Monitor {
  process::Handle* child = nullptr;  // none when restic didn't start
  std::int64_t task_id = 0;
  std::optional<UserStorageBackend> storage;  // unknown when the query failed
  restic::BackupOutputParser parser;
  std::string err_tail;  // end of the error output already searched
  bool quota_text_seen = false;
  bool locked_text_seen = false;
  bool quota_handled = false;
  bool stopped = false;  // restic was stopped: the ticks are over
  // Stops a stalled restic: interrupt, then kill.
  std::unique_ptr<process::Deadline> stopper;
  std::int64_t bytes_done = 0, files_done = 0;
  std::chrono::steady_clock::time_point moved;  // when the progress last changed
  bool stalled = false;
};

void JobRunContext::Tick(Monitor& m) {
  if (m.stopped) return;
  CheckDeletion(m);
  Absorb(m, false);
  CheckQuota(m);
  CheckStall(m);
  SendProgressUnlessIdleRealtime();
}

void JobRunContext::CheckStall(Monitor& m) {
  if (m.stopped || m.stopper == nullptr || env_->stall <= std::chrono::milliseconds::zero()) return;
  const restic::ResticBackupOutput& r = m.parser.Record();
  const auto now = std::chrono::steady_clock::now();
  if (r.BytesDone != m.bytes_done || r.FilesDone != m.files_done) {
    m.bytes_done = r.BytesDone;
    m.files_done = r.FilesDone;
    m.moved = now;
    return;
  }
  if (now - m.moved < env_->stall) return;
  LOG(ERROR) << "[ exec-job ] task[" << m.task_id << "] of job[" << job_.ID
             << "] made no progress for " << absl::FormatDuration(absl::FromChrono(env_->stall))
             << ": stopping restic";
  m.stalled = true;
  m.stopped = true;
  m.stopper->Trip();
}

void JobRunContext::CheckDeletion(Monitor& m) {
  if (env_->deleting == nullptr || !env_->deleting->Contains(job_.ID)) return;
  // restic stops before anyone hears about it.
  if (m.child != nullptr) (void)m.child->Kill();
  m.stopped = true;
  Fail(FromError("备份任务[" + std::to_string(m.task_id) +
                 "]失败, 任务在备份过程中尝试删除任务，可以继续删除或重新执行备份"));
  std::cout << "备份任务[" << m.task_id << "]失败, 任务已经被删除" << std::endl;
  env_->deleting->Delete(job_.ID);
  if (env_->running != nullptr) env_->running->Delete(job_.ID);
  std::cout << "已经成功删除了哈" << std::endl;
}

void JobRunContext::Absorb(Monitor& m, bool last) {
  // What was taken is dropped from memory, however long restic runs.
  std::string fresh = m.child != nullptr ? m.child->Stdout().Take() : "";
  if (!fresh.empty()) std::cout << "备份日志信息" << fresh << std::flush;
  m.parser.Feed(fresh);
  if (last) m.parser.Finish();
  const restic::backupStats& stats = m.parser.Stats();

  std::string errors = m.child != nullptr ? m.child->Stderr().Take() : "";
  std::string window = m.err_tail + errors;
  if (window.find(kQuotaText) != std::string::npos) m.quota_text_seen = true;
  if (window.find(kLockedText) != std::string::npos) m.locked_text_seen = true;
  constexpr size_t kKeep = std::max(kQuotaText.size(), kLockedText.size());
  m.err_tail = window.size() > kKeep ? window.substr(window.size() - kKeep) : window;
  korva::MutexLock lock(&mu_);
  new_file_count_ = stats.NewFiles;
  changed_file_count_ = m.parser.Record().FilesChanged;
  unmodified_file_count_ = m.parser.Record().FilesUnmodified;
  files_done_ = m.parser.Record().FilesDone;
  bytes_done_ = m.parser.Record().BytesDone;
  new_data_size_ = stats.NewDataSize;
  snapshot_hash_ = stats.SnapshotHash;
  total_data_size_ = stats.TotalSize;
  processed_bytes_ = stats.TotalSize > 0 ? stats.TotalSize
                                         : stats.TotalBytes / 100 * stats.Progress;
  // restic's percent is of the bytes it has found so far, and falls while
  // it finds more: what the run shows never goes back.
  progress_ = std::max(progress_, stats.Progress);
}

namespace {

// size - used < need, for any values the server may send.
bool RoomBelow(std::int64_t size, std::int64_t used, std::int64_t need) {
  std::int64_t room = 0;
  if (__builtin_sub_overflow(size, used, &room)) return used > 0;
  return room < need;
}

}  // namespace

void JobRunContext::CheckQuota(Monitor& m) {
  const restic::backupStats& stats = m.parser.Stats();
  // Sizes that were never learned (the storage query failed, the heartbeat
  // hasn't answered yet) are unknown, not zero: they stop nothing.
  // The heartbeat's second figure is what the account already uses (the
  // server names it "left", but answers the used bytes in it): the room
  // is the size minus that.
  const AccountValues* account = env_->account;
  const bool size_known = account != nullptr && account->UserSizeKnown();
  const bool room_known = size_known && account->UserUseSizeKnown();
  const bool over_quota =
      (m.storage && m.storage->AvailableStorageSize < stats.NewDataSize) || m.quota_text_seen ||
      (room_known && RoomBelow(account->UserSize(), account->UserUseSize(), stats.NewDataSize)) ||
      (size_known && account->UserSize() < stats.TotalBytes);
  if (!over_quota) return;
  if (!m.quota_handled && m.child != nullptr) (void)m.child->Kill();
  if (!m.quota_handled) Metrics().ResticFailure(metrics::kFailQuota);
  Fail(FromError("备份任务[" + std::to_string(m.task_id) + "]失败, 存储空间不足"));
  LOG(ERROR) << "备份任务:" << job_.JobName << " [" << m.task_id << "]失败, 存储空间不足";
  if (m.quota_handled) return;
  m.quota_handled = true;
  m.stopped = true;
  // restic is already gone: the server's time limits don't keep it running.
  JobUpdateReq disable;
  disable.JobStatus = "disabled";
  if (Status s = env_->api->UpdateJob(bearer_token_, job_.ID, disable); s.ok()) {
    if (env_->reinstall) (void)env_->reinstall(job_.ID);
  } else {
    LOG(ERROR) << "[ close-job ] fail to close job error: " << s.error().Errmsg;
  }
}

void JobRunContext::RecoverRepository(const std::string& program,
                                      const std::vector<std::string>& environment) {
  // Plain unlock: it removes stale locks only, which the killed restic's
  // is. "--remove-all" would also take the locks of other runs of the
  // repository (a removal's prune among them) from under them.
  if (RunRepoTool(*env_->launcher, program, restic::UnlockArgs(false, env_->tuning_args()),
                  environment, kUnlockFailure)) {
    Metrics().StaleLockRemoved();
  }
  // No prune beside another run of ours: it could drop data that run still
  // needs. The unreferenced data waits for the next prune.
  std::optional<RepoActivity::Lease> alone =
      env_->activity != nullptr ? env_->activity->Exclusive(repo_.Endpoint, RepoActivity::kPrune)
                                : std::optional<RepoActivity::Lease>(RepoActivity::Lease());
  if (!alone) {
    LOG(WARNING) << "[ exec-job ] repository is in use, no prune after task of job[" << job_.ID
                 << "]";
    return;
  }
  // The prune may outlive the run (and the runner): it owns what it uses.
  env_->runs->Spawn([launcher = env_->launcher, program,
                     args = restic::PruneArgs(env_->tuning_args()), environment,
                     lease = std::make_shared<RepoActivity::Lease>(std::move(*alone))] {
    RunRepoTool(*launcher, program, args, environment, kPruneFailure);
    lease->Release();
  });
}

metrics::Sink& JobRunContext::Metrics() const {
  return env_->metrics != nullptr ? *env_->metrics : metrics::NoMetrics();
}

RepoActivity::Lease JobRunContext::EnterRepo(std::int64_t task_id) const {
  if (env_->activity == nullptr) return RepoActivity::Lease();
  return env_->activity->Enter(repo_.Endpoint, RepoActivity::kBackup, task_id);
}

bool JobRunContext::DumpDatabase(std::string& archive) {
  if ((job_.Filetype != "mysql" && job_.Filetype != "sqlserver") || !env_->database_phase) {
    return true;
  }
  Result<DatabaseDump> dump = env_->database_phase(*this);
  if (!dump.ok()) {
    korva::MutexLock lock(&mu_);
    if (!err_) err_ = dump.error();
    status_ = "fail";
    return false;
  }
  archive = dump->archive_path;
  korva::MutexLock lock(&mu_);
  if (err_) {
    if (!archive.empty()) ::unlink(archive.c_str());
    return false;
  }
  return true;
}

Result<process::ExitStatus> JobRunContext::RunRestic(
    Monitor& m, Result<std::unique_ptr<process::Handle>>& child) {
  if (child.ok()) {
    m.child = child->get();
    m.stopper = std::make_unique<process::Deadline>(**child, std::chrono::milliseconds::zero(),
                                                    env_->kill_grace);
    m.moved = std::chrono::steady_clock::now();
  }

  Result<UserStorageBackend> storage = env_->api->GetUserStorageBackend(bearer_token_, job_.UserID);
  if (storage.ok()) {
    m.storage = *storage;
  } else {
    LOG(ERROR) << "[ user-storage ] fail to get user storage backend: " << storage.error().Errmsg;
  }

  if (!child.ok()) return child.error();
  Ticker monitor(env_->tick, [&] { Tick(m); });
  Result<process::ExitStatus> st = (*child)->Wait();
  monitor.Stop();
  m.stopper->Disarm();
  return st;
}

void JobRunContext::SettleResticEnd(Monitor& m, const Result<process::ExitStatus>& ended,
                                    const std::string& program,
                                    const std::vector<std::string>& environment,
                                    RepoActivity::Lease& in_use) {
  bool snapshot_seen;
  {
    korva::MutexLock lock(&mu_);
    snapshot_seen = !snapshot_hash_.empty();
  }
  ResticEnd end = ClassifyResticEnd(ended, snapshot_seen);
  if (m.stalled) {
    // However restic ended after the interrupt, the run failed and may
    // have left a lock behind.
    end.failure = "restic stalled: no progress for " +
                  absl::FormatDuration(absl::FromChrono(env_->stall)) + ", stopped";
    end.recover = true;
  }
  if (!end.failure) {
    korva::MutexLock lock(&mu_);
    status_ = "running";
    return;
  }
  LOG(ERROR) << "[ exec-job ] output: " << (m.child != nullptr ? m.child->Stdout().Tail() : "");
  std::string msg = "[ exec-job ] fail to exec task[" + std::to_string(m.task_id) + "] of job[" +
                    std::to_string(job_.ID) + "]: " + *end.failure;
  LOG(ERROR) << msg;
  Fail(FromError(msg));
  in_use.Release();  // restic is gone: the clean-up may have the repository
  Metrics().ResticFailure(FailureClass(ended, m.stalled));
  if (end.recover) {
    RecoverRepository(program, environment);
  } else if (m.locked_text_seen) {
    // A lock left by a restic that died would refuse every later run:
    // remove the stale locks (only those: a live process keeps its own).
    RunRepoTool(*env_->launcher, program, restic::UnlockArgs(false, env_->tuning_args()),
                environment, kUnlockFailure);
  }
}

void JobRunContext::execBackupJob() {
  {
    korva::MutexLock lock(&mu_);
    if (err_) return;
  }
  Monitor m;
  m.task_id = task_ ? task_->ID : 0;
  LOG(INFO) << "[ exec-job ] start run task[" << m.task_id << "] of job[" << job_.ID << "]";

  std::string archive;
  if (!DumpDatabase(archive)) return;

  std::vector<std::string> environment = restic::getEnviron(ToolRepo(repo_));
  std::vector<std::string> args =
      restic::BackupArgs(snapshot_tag_, job_.Source, env_->tuning_args());
  LOG(INFO) << "[restic cmd] info: " << Literal(args);
  Result<std::string> program = env_->restic_path();

  process::Options o;
  o.program = program.ok() ? *program : "restic";
  o.args = args;
  o.env = environment;
  o.stdout_mode = process::Stream::kCollect;
  o.stderr_mode = process::Stream::kCollect;
  o.consume = true;
  RepoActivity::Lease in_use = EnterRepo(m.task_id);
  Result<std::unique_ptr<process::Handle>> child = env_->launcher->Start(o);
  if (env_->running != nullptr) env_->running->Store(job_.ID);

  Result<process::ExitStatus> ended = RunRestic(m, child);
  // The last look reads what the ticks left, so the snapshot id is known.
  Absorb(m, true);
  SettleResticEnd(m, ended, o.program, environment, in_use);
  // A deletion request or the quota seen at the very end still count, and
  // the quota's message is the one the run reports.
  CheckDeletion(m);
  CheckQuota(m);

  {
    korva::MutexLock lock(&mu_);
    if (progress_ < 99) progress_ = 99;
  }
  SendProgressUnlessIdleRealtime();

  if (!archive.empty()) {
    std::error_code ec;
    std::filesystem::remove(archive, ec);
  }
  std::cout << "备份日志信息----------bakEnd-------------" << Now() << std::endl;
}

void JobRunContext::after() {
  TaskResultWithErrcode report;
  metrics::RunFigures figures;
  bool deleted;
  {
    korva::MutexLock lock(&mu_);
    status_ = (err_ || snapshot_hash_.empty()) ? "fail" : "success";
    progress_ = 100;
    deleted = SkipRealtimeProgress();
    report.Errcode = err_ ? 1 : 0;
    report.Errmsg = err_ ? err_->Errmsg : "success";
    report.Status = status_;
    report.SnapshotHash = snapshot_hash_;
    report.NewDataSize = new_data_size_;
    report.TotalDataSize = report.LastDataSize = total_data_size_;
    report.NewFileCount = new_file_count_;
    figures.success = status_ == "success";
    figures.bytes_added = new_data_size_;
    figures.bytes_processed = total_data_size_;
    figures.files_new = new_file_count_;
    figures.files_changed = changed_file_count_;
  }
  figures.duration_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  figures.ended_unix_seconds = absl::ToUnixSeconds(absl::Now());
  if (task_) {
    report.JobID = job_.ID;
    report.TaskID = task_->ID;
    report.Progress = 100;
    report.Deleted = deleted;
    if (Status s = env_->api->ReportTask(bearer_token_, report); !s.ok()) {
      LOG(ERROR) << "[ job runner ] fail to report task[" << task_->ID
                 << "] result: " << s.error().Errmsg;
    }
  }
  sendProgress();
  Metrics().RunEnded(job_.ID, job_.JobName, figures);
  if (figures.success && env_->snapshot_made) env_->snapshot_made(job_.ID, report.SnapshotHash);
  runner_->Finished();
}

}  // namespace korva::services

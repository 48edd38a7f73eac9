/*
 * Carries out backup jobs by running restic as a child process and reporting how far it has got. A
 * JobRunner admits one run at a time and makes a JobRunContext for it, which RunTracker runs on a
 * detached thread. The context creates the task on the server, runs restic while a second thread
 * reads its output, then reports the result and sets the runner idle. Progress, status and error
 * are shared between those threads under the context's mutex. The last step must be reached on
 * every path, since the runner refuses new runs until then.
 */
#include "services/job_runner.h"

#include <filesystem>
#include <iostream>
#include <thread>

#include <glog/logging.h>

#include "absl/time/clock.h"
#include "restic/restic.h"
#include "services/device_service.h"
#include "services/device_values.h"

namespace korva::services {
namespace {

std::string Now() { return Time::Now().ToConfigForm(); }

// The argument list as a literal with every element quoted.
std::string Literal(const std::vector<std::string>& args) {
  // Written for the log: quotes inside an element are not escaped.
  std::string out = "{";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"' + args[i] + '"';
  }
  return out + "}";
}

restic::Repo ToolRepo(const config::RepoSection& repo) {
  restic::Repo r;
  r.Endpoint = repo.Endpoint;
  r.Password = repo.Password;
  r.AccessKey = repo.AccessKey;
  r.SecretKey = repo.SecretKey;
  r.SignatureType = repo.SignatureType;
  r.Setting.Proxy = repo.Setting.Proxy;
  r.Setting.CpuNumber = repo.Setting.CpuNumber;
  return r;
}

// Runs restic; a failure is only logged, with what restic said.
void RunRepoTool(const std::string& program, std::vector<std::string> args,
                 const std::vector<std::string>& env, const char* failure_log) {
  restic::ToolRun r = restic::RunTool(program, std::move(args), env);
  if (!r.ok) LOG(ERROR) << failure_log << r.error_text;
}

constexpr char kUnlockFailure[] = "[ exec-job ] fail to unlock repository error: ";
constexpr char kPruneFailure[] =
    "==============================[ exec-job ] fail to remove unneeded data from the "
    "repository error: ";
constexpr std::string_view kQuotaText = "QuotaExceeded";

}  // namespace

// --------------------------------------------------------------- RunTracker

void RunTracker::Launch(std::shared_ptr<JobRunContext> ctx) {
  Spawn([ctx = std::move(ctx)] { ctx->run(); });
}

// Counts the work before its thread starts, so a WaitIdle right after this call can't find zero.
// The thread is detached and uses the tracker when it ends, so the tracker must outlive the work.
void RunTracker::Spawn(std::function<void()> work) {
  {
    std::lock_guard lock(mu_);
    ++active_;
  }
  std::thread([this, work = std::move(work)] {
    work();
    std::lock_guard lock(mu_);
    --active_;
    // Notified with the lock held, so a waiter can't return, and perhaps destroy the tracker,
    // while notify_all is still at work.
    cv_.notify_all();
  }).detach();
}

// True at once when nothing is active, false when work is still active at the limit; the work
// isn't interrupted.
bool RunTracker::WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [this] { return active_ == 0; });
}

// ---------------------------------------------------------------- JobRunner

JobRunner::JobRunner(std::shared_ptr<const JobRunnerEnv> env, const TbBackupJob& job)
    : env_(std::move(env)), job_(CreateJobDetail(job)) {}

std::string JobRunner::status() const {
  std::lock_guard lock(locker_);
  return status_;
}

// Frees the runner for the next run. The id is dropped under the same lock that newRunContext
// takes, so it can't remove the id a following run of this runner stores.
void JobRunner::Finished() {
  std::lock_guard lock(locker_);
  status_ = kRunnerIdle;
  SyncRunJobs().Delete(job_.ID);
}

// Entry point for triggers: no session key, and failures only go to the log.
void JobRunner::Run() {
  if (!job_.IsEnabled) {
    LOG(INFO) << "[cmd backup] job[" << job_.ID << "] is disabled, ignore it";
    return;
  }
  LOG(INFO) << "[cmd backup] start to run job[" << job_.ID << "]";
  // A shortcut that lets changes arriving during a realtime run pass without an error in the log.
  // The binding check is the one under the lock in newRunContext.
  if (job_.ScheduleType == "realtime" && status() != kRunnerIdle) return;
  Result<std::shared_ptr<JobRunContext>> ctx = newRunContext("");
  if (!ctx.ok()) {
    LOG(ERROR) << "[ job-runner ] fail to create backup context: " << ctx.error().Errmsg;
    return;
  }
  env_->runs->Launch(*ctx);
}

// Checks and claims the runner under one lock, so of two simultaneous callers one is refused. The
// lock is also held while the device and repository are looked up, and status() waits that long.
// On success the runner stays busy until the context's after() calls Finished, so the context has
// to be run.
Result<std::shared_ptr<JobRunContext>> JobRunner::newRunContext(const std::string& session_key) {
  std::lock_guard lock(locker_);
  LOG(INFO) << "[cmd backup] start to run job[ " << job_.ID << " ]";
  if (status_ != kRunnerIdle) {
    LOG(ERROR) << "[ cmd backup ] JobRunner status is [ " << status_ << " ], wont' run";
    return Error(code::kBadRequest, "该任务有其他例程在运行,请等待");
  }
  // No task exists yet, so the listeners get a bare "fail" with the reason, and the caller gets
  // the same error back.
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
  SetMydevicesuuid(device->DeviceUUID);
  Result<Repo> repo = env_->device->RepoConfig();
  if (!repo.ok()) {
    LOG(ERROR) << "[ cmd backup ] fail to get repo-config: " << repo.error().Errmsg;
    return refuse(repo.error());
  }
  // Claimed only after both lookups have succeeded; a failed one leaves the runner idle for
  // another try. The context takes shared ownership of the runner, so removing the job from the
  // device doesn't destroy it during the run.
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

// A listener hears only the reports sent after it was added, so it has to be added before the
// launch to hear the first.
void JobRunContext::AddListener(Listener listener) {
  std::lock_guard lock(mu_);
  listeners_.push_back(std::move(listener));
}

// A later failure replaces an earlier one. It takes mu_ itself, so call it without the lock.
void JobRunContext::Fail(Error err) {
  std::lock_guard lock(mu_);
  err_ = std::move(err);
  status_ = "fail";
}

TaskResult JobRunContext::Current() const {
  std::lock_guard lock(mu_);
  TaskResult r;
  r.SessionKey = session_key_;
  r.JobID = job_.ID;
  r.Progress = progress_;
  r.Status = status_;
  r.Log = err_ ? err_->Errmsg : "";
  return r;
}

// True for a realtime run that has found nothing new, whose interim reports are then held back.
// Reads fields guarded by mu_, so the caller holds the lock.
bool JobRunContext::SkipRealtimeProgress() const {
  return job_.ScheduleType == "realtime" && new_data_size_ == 0 && new_file_count_ == 0;
}

void JobRunContext::sendProgress() {
  TaskResult record = Current();
  std::vector<Listener> listeners;
  {
    std::lock_guard lock(mu_);
    // The listeners are copied and then called without the lock, so a slow one doesn't hold up the
    // run and one that calls back into the context doesn't block itself.
    listeners = listeners_;
  }
  if (task_) {
    TaskResult stored = record;
    stored.TaskID = task_->ID;
    env_->tasks->putTask(stored);
  }
  for (const Listener& l : listeners) l(record);
}

// after() runs even when before() refused the run or the backup failed, because it is what sets
// the runner idle again.
void JobRunContext::run() {
  before();
  execBackupJob();
  after();
}

// Decides whether the run may start and creates its task. A refusal, a failed creation and a
// success each send one report, which is what runJob waits for. The first two leave err_ set, and
// execBackupJob then returns at once.
void JobRunContext::before() {
  const char* refusal = nullptr;
  if (UserStatus() == "notok") {
    LOG(ERROR) << "[ job-runner ] user[" << job_.ID << "] is disabled, cannot run";
    refusal = "用户已经被冻结，无法使用备份功能";
  } else if (!job_.IsEnabled) {
    LOG(ERROR) << "[ job-runner ] job[" << job_.ID << "] is disabled, cannot run";
    refusal = "任务已暂停,请先打开任务";
  }
  if (refusal != nullptr) {
    {
      std::lock_guard lock(mu_);
      progress_ = 0;
      status_ = "fail";
      err_ = Error(code::kBadRequest, refusal);
    }
    sendProgress();
    return;
  }

  Result<TbBackupTask> task = env_->api->CreateTask(bearer_token_, job_.ID);
  {
    std::lock_guard lock(mu_);
    if (!task.ok()) {
      LOG(ERROR) << "[ job runner ] fail to create task for job[" << job_.ID
                 << "]: " << task.error().Errmsg;
      err_ = task.error();
      status_ = "fail";
    } else {
      status_ = "running";
      task_ = *task;
      // For device 3, job 7 and task 42 the tag is "device_id:3:job_id:7:task_id:42", which ties
      // the snapshot to its task.
      snapshot_tag_ = "device_id:" + std::to_string(task->DeviceID) +
                      ":job_id:" + std::to_string(job_.ID) +
                      ":task_id:" + std::to_string(task->ID);
    }
    progress_ = 0;
  }
  sendProgress();
  if (task_) {
    // The connection values and the file type come with the task, so they can be filled in only
    // now; execBackupJob decides by Filetype whether to dump a database first.
    job_.SqlDataBase = task_->DataBasename;
    job_.SqlPwd = task_->Pwd;
    job_.SqlIP = task_->Host;
    job_.Filetype = task_->FileType;
    job_.Sqlport = task_->Port;
    job_.SqlName = task_->UserName;
  }
}

// What the looks at a running restic carry from one to the next. It is filled before the monitor
// thread starts and then used by that thread alone, so it needs no lock.
struct JobRunContext::Monitor {
  // Null when restic didn't start; the looks then find no output.
  process::Child* child = nullptr;
  UserStorageBackend storage;
  bool storage_known = false;
  restic::BackupOutputParser parser;
  size_t out_seen = 0;
  size_t err_seen = 0;
  std::string err_tail;  // end of the error output already searched
  // Stays set once the text was found, as the error output is searched only once.
  bool quota_text_seen = false;
  // Keeps the job from being disabled on the server again by later looks.
  bool quota_handled = false;
  // Ends the periodic looks; the final one still takes place.
  bool ticker_stopped = false;
};

// One look at the run: handles a request to delete the job, takes in new output, publishes the
// figures and checks the quota. It runs on the monitor thread, with `last` set for the look after
// restic has ended.
void JobRunContext::Update(Monitor& m, bool last) {
  const std::int64_t task_id = task_ ? task_->ID : 0;
  bool kill = false;
  // Deleting the job during a backup shows up as its id in this set. The run fails, restic is
  // killed, and the id leaves both sets so that it doesn't affect a later run.
  if (SyncDeleteJobs().Contains(job_.ID)) {
    Fail(FromError("备份任务[" + std::to_string(task_id) +
                   "]失败, 任务在备份过程中尝试删除任务，可以继续删除或重新执行备份"));
    std::cout << "备份任务[" << task_id << "]失败, 任务已经被删除" << std::endl;
    kill = true;
    m.ticker_stopped = true;
    SyncDeleteJobs().Delete(job_.ID);
    SyncRunJobs().Delete(job_.ID);
    std::cout << "已经成功删除了哈" << std::endl;
  }

  // Only what restic wrote since the last look is printed and parsed.
  std::string fresh = m.child != nullptr ? m.child->Stdout().ReadFrom(m.out_seen) : "";
  m.out_seen += fresh.size();
  if (!fresh.empty()) std::cout << "备份日志信息" << fresh << std::flush;
  m.parser.Feed(fresh);
  if (last) m.parser.Finish();
  const restic::backupStats& stats = m.parser.Stats();

  std::string errors = m.child != nullptr ? m.child->Stderr().ReadFrom(m.err_seen) : "";
  m.err_seen += errors.size();
  // The end of the earlier output is put in front of the new, so the text is found even when one
  // read ends in "Quota" and the next begins with "Exceeded". Keeping as many characters as the
  // text has is enough for that.
  std::string window = m.err_tail + errors;
  if (window.find(kQuotaText) != std::string::npos) m.quota_text_seen = true;
  m.err_tail = window.size() > kQuotaText.size() ? window.substr(window.size() - kQuotaText.size())
                                                  : window;
  {
    std::lock_guard lock(mu_);
    new_file_count_ = stats.NewFiles;
    new_data_size_ = stats.NewDataSize;
    snapshot_hash_ = stats.SnapshotHash;
    total_data_size_ = stats.TotalSize;
    // Figures without progress keep the last value instead of setting the display back to 0.
    if (stats.Progress > 0) progress_ = stats.Progress;
  }

  // Sizes that were never learned (the storage query failed, the heartbeat
  // hasn't answered yet) are unknown, not zero: they stop nothing.
  const bool known = UserSizeKnown();
  // Any one sign is enough: too little room in the storage, restic's own quota error, too little
  // left of the account's quota, or a source larger than the whole quota. With a quota of 100 and
  // 90 used, 20 of new data is over, since 10 < 20.
  const bool over_quota =
      (m.storage_known && m.storage.AvailableStorageSize < stats.NewDataSize) ||
      m.quota_text_seen || (known && UserSize() - UserUseSize() < stats.NewDataSize) ||
      (known && UserSize() < stats.TotalBytes);
  if (over_quota) {
    // Set again on each look that finds the quota exceeded. The last look comes after
    // execBackupJob has recorded the killed child as a failure, so the quota text replaces that
    // message.
    Fail(FromError("备份任务[" + std::to_string(task_id) + "]失败, 存储空间不足"));
    LOG(ERROR) << "备份任务:" << job_.JobName << " [" << task_id << "]失败, 存储空间不足";
    if (!m.quota_handled) {
      m.quota_handled = true;
      // Disables the job on the server first, then pulls it again so that the device's copy
      // follows. This run keeps its own runner, so a replacement in the job map doesn't end it.
      JobUpdateReq disable;
      disable.JobStatus = "disabled";
      if (Status s = env_->api->UpdateJob(bearer_token_, job_.ID, disable); s.ok()) {
        (void)env_->device->reInstallJob(job_.ID);
      } else {
        LOG(ERROR) << "[ close-job ] fail to close job error: " << s.error().Errmsg;
      }
      kill = true;
      m.ticker_stopped = true;
    }
  }
  // Comes last, after the reason was recorded, because the kill wakes the thread that waits for
  // restic.
  if (kill && m.child != nullptr) (void)m.child->Kill();
}

// Runs restic from start to end: an optional database dump, the child process, a monitor thread
// beside it, then the wait and the cleanup. It leaves its outcome in the shared fields for after()
// to judge.
void JobRunContext::execBackupJob() {
  {
    std::lock_guard lock(mu_);
    if (err_) return;
  }
  const std::int64_t task_id = task_ ? task_->ID : 0;
  LOG(INFO) << "[ exec-job ] start run task[" << task_id << "] of job[" << job_.ID << "]";

  std::string archive;
  if ((job_.Filetype == "mysql" || job_.Filetype == "sqlserver") && env_->database_phase) {
    // The phase gets the whole context and may record an error of its own, which is kept in
    // preference to the returned one and checked for even after success.
    Result<DatabaseDump> dump = env_->database_phase(*this);
    if (!dump.ok()) {
      std::lock_guard lock(mu_);
      if (!err_) err_ = dump.error();
      status_ = "fail";
      return;
    }
    archive = dump->archive_path;
    std::lock_guard lock(mu_);
    if (err_) return;
  }

  std::vector<std::string> environment = restic::getEnviron(ToolRepo(repo_));
  std::vector<std::string> args =
      restic::BackupArgs(snapshot_tag_, job_.Source, env_->tuning_args());
  LOG(INFO) << "[restic cmd] info: " << Literal(args);
  Result<std::string> program = env_->restic_path();

  process::Options o;
  // The bare name stands in when no path could be found; the unlock and prune calls below use this
  // same value.
  o.program = program.ok() ? *program : "restic";
  o.args = args;
  o.env = environment;
  // Both streams are collected so that Update can read them piece by piece from its own offsets.
  o.stdout_mode = process::Stream::kCollect;
  o.stderr_mode = process::Stream::kCollect;
  Result<std::unique_ptr<process::Child>> child = process::Start(o);
  // Marks the job as running; Finished or a deletion seen in Update removes the mark.
  SyncRunJobs().Store(job_.ID);

  Monitor m;
  if (child.ok()) m.child = child->get();
  Result<UserStorageBackend> storage = env_->api->GetUserStorageBackend(bearer_token_, job_.UserID);
  if (storage.ok()) {
    m.storage = *storage;
    m.storage_known = true;
  } else {
    LOG(ERROR) << "[ user-storage ] fail to get user storage backend: " << storage.error().Errmsg;
  }

  // The monitor looks every tick until told to stop, then once more.
  std::mutex stop_mu;
  std::condition_variable stop_cv;
  bool stop = false;
  std::thread monitor([&] {
    std::unique_lock lock(stop_mu);
    while (!stop) {
      // The predicate is tested before waiting, so a stop that was set during a look isn't missed.
      stop_cv.wait_for(lock, env_->tick, [&] { return stop; });
      if (stop) break;
      // The thread stays and waits for the stop, because the final look is still to come.
      if (m.ticker_stopped) continue;
      // Unlocked during the look and the report, so that the stop can be set while they are in
      // progress.
      lock.unlock();
      Update(m, false);
      bool skip;
      {
        std::lock_guard l(mu_);
        skip = SkipRealtimeProgress();
      }
      if (!skip) sendProgress();
      lock.lock();
    }
    lock.unlock();
    Update(m, true);
  });

  std::optional<std::string> failure;
  if (!child.ok()) {
    failure = child.error().Errmsg;
  } else {
    Result<process::ExitStatus> ended = (*child)->Wait();
    if (!ended.ok()) {
      failure = ended.error().Errmsg;
    } else if (ended->signal != 0) {
      failure = ended->Describe();
    }
  }
  if (failure && failure->find("exit status") == std::string::npos) {
    LOG(ERROR) << "[ exec-job ] output: " << (child.ok() ? (*child)->Stdout().All() : "");
    std::string msg = "[ exec-job ] fail to exec task[" + std::to_string(task_id) + "] of job[" +
                      std::to_string(job_.ID) + "]: " + *failure;
    LOG(ERROR) << msg;
    Fail(FromError(msg));
    // A restic that was killed can leave its lock in the repository, and prune needs the
    // repository to itself, so the unlock is run to its end first. The prune then goes through the
    // tracker on its own thread, with its own copies of the arguments, as this call's locals may
    // be gone by then.
    RunRepoTool(o.program, restic::UnlockArgs(true, env_->tuning_args()), environment,
                kUnlockFailure);
    // The prune may outlive the run.
    env_->runs->Spawn([program = o.program, args = restic::PruneArgs(env_->tuning_args()),
                       environment] {
      RunRepoTool(program, args, environment, kPruneFailure);
    });
  } else {
    std::lock_guard lock(mu_);
    status_ = "running";
  }

  {
    std::lock_guard lock(stop_mu);
    // Set under stop_mu, so the change can't fall between the monitor's test and its wait. The
    // join that follows is needed before the locals the thread refers to are destroyed, and it
    // makes the last look's figures available below.
    stop = true;
  }
  stop_cv.notify_all();
  monitor.join();

  bool skip;
  {
    std::lock_guard lock(mu_);
    // restic has ended but the result isn't reported yet: a run last seen at 40 now shows 99, and
    // after() makes it 100.
    if (progress_ < 99) progress_ = 99;
    skip = SkipRealtimeProgress();
  }
  if (!skip) sendProgress();

  if (!archive.empty()) {
    // The error_code form doesn't throw; an exception leaving this thread would end the process.
    std::error_code ec;
    std::filesystem::remove(archive, ec);
  }
  std::cout << "备份日志信息----------bakEnd-------------" << Now() << std::endl;
}

// Settles the outcome, reports it to the server and the listeners, and frees the runner.
void JobRunContext::after() {
  TaskResultWithErrcode report;
  bool deleted;
  {
    std::lock_guard lock(mu_);
    // Success takes both the absence of an error and a snapshot hash, so a restic that ended
    // without reporting a snapshot counts as failed.
    status_ = (err_ || snapshot_hash_.empty()) ? "fail" : "success";
    progress_ = 100;
    // Tells the server, through Deleted, that this was a realtime run with nothing new.
    deleted = SkipRealtimeProgress();
    report.Errcode = err_ ? 1 : 0;
    report.Errmsg = err_ ? err_->Errmsg : "success";
    report.Status = status_;
    report.SnapshotHash = snapshot_hash_;
    report.NewDataSize = new_data_size_;
    report.TotalDataSize = report.LastDataSize = total_data_size_;
    report.NewFileCount = new_file_count_;
  }
  // Without a task the server has nothing to attach a result to. A report that fails is only
  // logged, so the listeners are still told and the runner is still freed.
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
  // Last, because a new run may begin as soon as it returns; this run's final report is then
  // already out.
  runner_->Finished();
}

}  // namespace korva::services

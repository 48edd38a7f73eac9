/*
 * Restores a snapshot by running restic as a child process and tells listeners how it ended.
 * RestoreManager::newRestore registers one context per task together with a pass from the activity
 * gate; the caller then adds listeners and calls restore, which checks the snapshot before
 * restoring from it. The ways out of restore end in a closing progress record, and sending that
 * record takes the task off the manager. The manager's destructor waits for this, so a context
 * that is created but never sends a closing record would block it forever.
 */
#include "services/restore.h"

#include <thread>
#include <utility>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <glog/logging.h>

#include "absl/time/time.h"

#include "common/metrics.h"
#include "restic/listing.h"
#include "services/repo_activity.h"
#include "services/restic_repo.h"

namespace korva::services {
namespace {

// restic's words for an id that names no snapshot, and for a damaged cache.
constexpr char kNoMatchingId[] = "no matching ID found";
constexpr char kInvalidCharacter[] = "invalid character";

// Case-sensitive substring search, so the constants above have to match restic's wording exactly.
bool Contains(const std::string& text, const char* word) {
  return text.find(word) != std::string::npos;
}

// Fills in just the hooks left unset, so a caller can replace one and keep the rest. The result is
// const and shared by the manager's contexts.
std::shared_ptr<const RestoreTool> WithDefaults(RestoreTool tool) {
  if (!tool.launcher) tool.launcher = process::SystemLauncher();
  if (!tool.restic_path) tool.restic_path = [] { return restic::BinaryPath(); };
  if (!tool.environ) {
    tool.environ = [](const restic::Repo& repo) { return restic::getEnviron(repo); };
  }
  // Asked anew at each restoration, so changed options take effect without a new manager; the time
  // limit below is read once.
  if (!tool.tuning) tool.tuning = [] { return config::Instance().GetResticCfgArgs(); };
  if (!tool.sleep) tool.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  // A negative limit means "take the configured one". Zero isn't negative and is kept as given.
  if (tool.time_limit < std::chrono::milliseconds::zero()) {
    tool.time_limit = config::ToolTimeLimit(config::Instance().Get().Repo.Setting);
  }
  return std::make_shared<const RestoreTool>(std::move(tool));
}

}  // namespace

// The session key, which the record also carries, isn't part of the JSON.
boost::json::object RestoreProgress::ToJson() const {
  boost::json::object o;
  o["task_id"] = TaskID;
  o["status"] = Status;
  o["progress"] = Progress;
  o["msg"] = Msg;
  return o;
}

// ----------------------------------------------------------- RestoreContext

RestoreContext::RestoreContext(RestoreManager& manager, std::shared_ptr<const RestoreTool> tool,
                               config::RepoSection repo, std::string snapshot_hash,
                               std::string session_key, std::int64_t task_id,
                               std::string backup_type, std::string target)
    : manager_(manager),
      tool_(std::move(tool)),
      repo_(std::move(repo)),
      snapshot_hash_(std::move(snapshot_hash)),
      session_key_(std::move(session_key)),
      task_id_(task_id),
      backup_type_(std::move(backup_type)),
      target_(std::move(target)) {}

// Returns a random key under which the listener is stored. A listener added after the closing
// record hears nothing.
std::string RestoreContext::addListener(RestoreProgressListener listener) {
  std::string key = boost::uuids::to_string(boost::uuids::random_generator()());
  korva::MutexLock lock(&mu_);
  listeners_[key] = std::move(listener);
  return key;
}

// A status other than running closes the restoration. The manager then drops its reference to this
// context, so whoever calls restore must hold a shared_ptr of its own until the call returns.
void RestoreContext::sendProgress(const std::string& status, const std::string& msg,
                                  std::int64_t progress) {
  RestoreProgress record{session_key_, task_id_, status, progress, msg};
  // Copied under the lock and called after it is released, so a listener may call addListener
  // without a deadlock.
  std::vector<RestoreProgressListener> listeners;
  {
    korva::MutexLock lock(&mu_);
    for (const auto& [key, l] : listeners_) listeners.push_back(l);
  }
  // The task is free before anyone hears of the outcome, so a console that
  // asks again as soon as it has the record is accepted. This is the last
  // touch of the manager, which may be gone once the entry is.
  if (status != kRestoreRunning) manager_.remove(task_id_);
  for (const RestoreProgressListener& l : listeners) l(record);
}

// Starts the program, follows its error output to the end and turns the outcome into a Ran:
// success, a description of the failure, the tail of the error output and whether the time limit
// struck.
RestoreContext::Ran RestoreContext::Run(const std::string& program, std::vector<std::string> args,
                                        const std::vector<std::string>& env,
                                        process::Stream out) const {
  process::Options o;
  o.program = program;
  o.args = std::move(args);
  o.env = env;
  o.stdout_mode = out;
  o.stderr_mode = process::Stream::kCollect;
  // A restore that fails on many files reports each one: only the end of
  // the error output is kept, which is where restic's verdict is.
  o.consume = true;
  Result<std::unique_ptr<process::Handle>> child = tool_->launcher->Start(o);
  if (!child.ok()) return {false, child.error().Errmsg, ""};
  process::Deadline deadline(**child, tool_->time_limit, tool_->kill_grace);
  process::Output& errors = (*child)->Stderr();
  while (!errors.Closed()) {
    // The bound only lets the loop look again; restic takes as long as it
    // needs.
    errors.WaitForMore(errors.Size(), std::chrono::seconds(1));
    // The returned text is dropped; what gets reported later comes from Tail.
    errors.Take();
  }
  Result<process::ExitStatus> st = (*child)->Wait();
  deadline.Disarm();
  errors.Take();
  // Asked before the exit status: a stopped child also counts as failed, and taking it for an
  // ordinary failure would skip the unlock in TimedOut.
  if (deadline.Expired()) {
    return {false, "restic ran longer than " +
                       absl::FormatDuration(absl::FromChrono(tool_->time_limit)) + ", stopped",
            errors.Tail(), true};
  }
  if (!st.ok()) return {false, st.error().Errmsg, errors.Tail()};
  if (st->success()) return {true, "", ""};
  return {false, st->Describe(), errors.Tail()};
}

// Blocks until the outcome is known. The checks run from cheap to costly, and a failed one sends
// the closing record and returns, so nothing is written to the target before the snapshot has been
// found.
void RestoreContext::restore(const std::vector<std::string>& paths) {
  const std::string& id = snapshot_hash_;
  if (id.empty()) {
    tool_->sleep(kEmptySnapshotDelay);
    sendProgress(kRestoreFail, "当前备份快照无效，无法恢复", 100);
    return;
  }
  // The id goes onto restic's command line: only a snapshot id gets there.
  if (!restic::IsSnapshotId(id)) {
    LOG(ERROR) << "[ restore ] snapshot id [" << id << "] is not a snapshot id";
    sendProgress(kRestoreFail, "快照id " + id + " 无效", 100);
    return;
  }

  // No prune of this agent starts while the restoration reads.
  RepoActivity::Lease in_use = DefaultRepoActivity().Enter(repo_.Endpoint, RepoActivity::kRestore);
  // Gathered once, then used for the check, the restoration and, after a time-out, the unlock.
  const std::vector<std::string> env = tool_->environ(ToolRepo(repo_));
  const restic::Args tuning = tool_->tuning();
  Result<std::string> program = tool_->restic_path();

  // A missing program is turned into a failed Ran, so it takes the same reporting path. Its
  // timed_out stays false, which keeps the next line from dereferencing an empty result.
  Ran check = program.ok()
                  ? Run(*program, restic::CatSnapshotArgs(id, tuning), env, process::Stream::kNull)
                  : Ran{false, program.error().Errmsg, ""};
  if (check.timed_out) return TimedOut(*program, env, tuning);
  if (!check.ok) {
    LOG(ERROR) << "[ restore ] fail to run 'restic stats " << id << "' command: " << check.error
               << ", err output: " << check.errors;
    // The first match wins: output with both phrases is reported as an invalid id. Output with
    // neither, such as the empty text of a missing program, gives the general check failure.
    if (Contains(check.errors, kNoMatchingId)) {
      sendProgress(kRestoreFail, "快照id " + id + " 无效", 100);
    } else if (!Contains(check.errors, kInvalidCharacter)) {
      sendProgress(kRestoreFail, "检查备份快照失败 " + id, 100);
    } else {
      sendProgress(kRestoreFail, "快照" + id + "缓存被破坏，清空缓存后再重试", 100);
    }
    return;
  }

  // Tested after the snapshot check, so an unusable snapshot is reported ahead of an unsupported
  // type.
  if (backup_type_ != "file") {
    sendProgress(kRestoreFail, "不支持的备份类型: " + backup_type_, 100);
    return;
  }

  Ran run = Run(*program, restic::RestoreArgs(target_, id, paths, tuning), env,
                process::Stream::kInherit);
  if (run.ok) {
    sendProgress(kRestoreSuccess, "恢复成功", 100);
    return;
  }
  // TimedOut sends the closing record itself; without the return a second one would follow.
  if (run.timed_out) return TimedOut(*program, env, tuning);
  LOG(ERROR) << "[ restore ] fail to run 'restic restore " << id << "' command: " << run.error
             << ", err output: " << run.errors;
  // The snapshot passed the check but can be removed before this second call reads it.
  sendProgress(kRestoreFail,
               Contains(run.errors, kNoMatchingId) ? "snapshot id not found" : "恢复失败", 100);
}

// Unlocks first and reports last: the closing record frees the task, and a retry started at once
// could otherwise meet the old lock. The unlock runs under a fresh deadline of the same length, so
// this can take up to another full limit.
void RestoreContext::TimedOut(const std::string& program, const std::vector<std::string>& env,
                              const restic::Args& tuning) {
  const std::string limit = absl::FormatDuration(absl::FromChrono(tool_->time_limit));
  LOG(ERROR) << "[ restore ] restic ran longer than " << limit << ": stopped";
  // A stopped restic may have left its lock behind.
  Ran unlock = Run(program, restic::UnlockArgs(false, tuning), env, process::Stream::kNull);
  // Counted whether or not the unlock works.
  metrics::Default().ResticFailure(metrics::kFailTimeout);
  if (unlock.ok) {
    metrics::Default().StaleLockRemoved();
  } else {
    // A failed unlock is just logged; listeners still get the time-out as the reason.
    LOG(ERROR) << "[ restore ] fail to unlock repository error: " << unlock.error << " "
               << unlock.errors;
  }
  sendProgress(kRestoreFail, "恢复失败: restic ran longer than " + limit + ", stopped", 100);
}

// ----------------------------------------------------------- RestoreManager

RestoreManager::RestoreManager(RestoreTool tool) : tool_(WithDefaults(std::move(tool))) {}

// Await releases the lock while it waits, so remove can get in and empty the map. Contexts refer
// to the manager by plain reference, so it must not go away while one is still registered.
RestoreManager::~RestoreManager() {
  korva::MutexLock lock(&activityLock_);
  auto idle = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(activityLock_) {
    return restoreActivities_.empty();
  };
  activityLock_.Await(korva::Condition(&idle));
}

Result<std::shared_ptr<RestoreContext>> RestoreManager::newRestore(
    const std::string& session_key, std::int64_t task_id, const std::string& snapshot_id,
    const std::string& target, const std::string& backup_type, const config::RepoSection& repo) {
  // Held from the lookup to the insertion, so two requests for the same task can't both get
  // through.
  korva::MutexLock lock(&activityLock_);
  if (restoreActivities_.count(task_id)) {
    LOG(ERROR) << "[ restore-context ] restoration of task[" << task_id << "] is running";
    return Error(code::kBadRequest, "当前已有一个恢复例程在运行,请稍后");
  }
  // No pass is given while the agent is being updated. This comes after the duplicate check, so a
  // refused duplicate doesn't take one.
  std::optional<ActivityGate::Pass> pass = DefaultActivityGate().Enter();
  if (!pass) {
    LOG(WARNING) << "[ restore-context ] the agent is being updated, task[" << task_id
                 << "] won't be restored";
    return Error(code::kBadRequest, kUpdatingRefusal);
  }
  // Kept under the task's id until remove, so the pass lasts as long as the restoration and not
  // just this call.
  passes_.emplace(task_id, std::move(*pass));
  auto ctx = std::make_shared<RestoreContext>(*this, tool_, repo, snapshot_id, session_key,
                                              task_id, backup_type, target);
  restoreActivities_.emplace(task_id, ctx);
  return ctx;
}

// Drops the context and its pass under one lock. An unknown id changes nothing.
void RestoreManager::remove(std::int64_t task_id) {
  korva::MutexLock lock(&activityLock_);
  restoreActivities_.erase(task_id);
  passes_.erase(task_id);
}

// True from newRestore on, even before restore is called, until the closing record is sent.
bool RestoreManager::running(std::int64_t task_id) const {
  korva::MutexLock lock(&activityLock_);
  return restoreActivities_.count(task_id) > 0;
}

}  // namespace korva::services

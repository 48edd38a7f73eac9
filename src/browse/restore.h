// Restore sessions: one task's snapshot restored into a directory of the
// host, on request of a console user.
//
// A restoration runs on a thread of its own and ends with exactly one
// outcome record (status "success" or "fail", progress 100) sent to the
// listeners of its context; nothing is sent before the outcome. At most one
// restoration per task runs at a time: the manager holds an entry per task
// from newRestore until the outcome is sent, and drops it just before the
// listeners hear of it.
//
//   RestoreManager manager(tool);
//   Result<std::shared_ptr<RestoreContext>> ctx =
//       manager.newRestore(session_key, task_id, snapshot_id, "/srv/back", "file", repo);
//   if (!ctx.ok()) return ctx.error();     // (1, 100400) while one runs
//   (*ctx)->addListener(hub_listener);
//   std::thread([c = *ctx, paths] { c->restore(paths); }).detach();
//
// Text from the console (snapshot id, target, paths) never reaches restic
// where it looks for an option: the id must be a hexadecimal snapshot id,
// and the target and paths are joined to their options. Each path is a
// selection of one entry of the snapshot: it must be one the snapshot
// holds, and it reaches restic with its pattern characters escaped, so it
// matches only itself. A restore that exits well but left a selection (or
// the target) missing fails.
//
// restic may run as long as it makes progress: its error output, its reads
// and writes or its processor time advancing. When none moves for the stall
// period it is stopped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "absl/base/thread_annotations.h"
#include "activity/activity_gate.h"
#include "activity/repo_activity.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/process.h"
#include "config/config.h"
#include "metrics/metrics.h"
#include "restic/restic.h"

namespace korva::services {

inline constexpr char kRestoreRunning[] = "running";
inline constexpr char kRestoreSuccess[] = "success";
inline constexpr char kRestoreFail[] = "fail";

// What listeners of a restoration receive.
struct RestoreProgress {
  std::string sessionKey;  // the console session to reach; not serialised
  std::int64_t TaskID = 0;
  std::string Status;         // kRestoreRunning, kRestoreSuccess or kRestoreFail
  std::int64_t Progress = 0;  // percent
  std::string Msg;
  // Where the files are after a success; restic's first error line (or why
  // the restore was refused) after a failure.
  std::string Detail;

  // {"task_id","status","progress","msg","detail"} in this order.
  boost::json::object ToJson() const;
};

using RestoreProgressListener = std::function<void(const RestoreProgress&)>;

class SnapshotListing;

// How restic is found and run, how the wait before refusing an empty
// snapshot id is spent, and what a restoration reports to; tests replace
// these. Unset functions take the real ones (see RestoreManager); an unset
// collaborator is none.
struct RestoreTool {
  std::shared_ptr<process::Launcher> launcher;       // process::SystemLauncher()
  std::function<Result<std::string>()> restic_path;  // restic::BinaryPath
  std::function<std::vector<std::string>(const restic::Repo&)> environ;  // restic::getEnviron
  // restic's tuning options of the configuration (GetResticCfgArgs);
  // unset: none.
  std::function<std::vector<std::string>()> tuning;
  std::function<void(std::chrono::milliseconds)> sleep;  // std::this_thread::sleep_for
  // How long one restic call may go without progress before it is stopped
  // (interrupt, then a kill `kill_grace` later); zero or less: no limit.
  std::chrono::milliseconds stall_limit{0};
  std::chrono::milliseconds kill_grace{std::chrono::seconds(30)};
  // A count that grows while the child works (ChildWork).
  std::function<std::uint64_t(process::Handle&)> work;
  // The selections the snapshot doesn't hold (SelectionsMissingFrom
  // `listing`; with neither, a restoration of selections fails).
  std::function<Result<std::vector<std::string>>(const std::string& snapshot_id,
                                                 const std::vector<std::string>& paths)>
      missing;

  // The listing whose snapshots' entries the selections are checked against.
  SnapshotListing* listing = nullptr;
  // Where a restoration registers while it reads the repository, so that no
  // prune of this agent runs under it.
  RepoActivity* repos = nullptr;
  // The gate every restoration passes to start; an update closes it.
  ActivityGate* gate = nullptr;
  // Where stalled restic runs and the locks removed after them are counted.
  metrics::Sink* metrics = nullptr;
};

// A count that grows while a started child works: the bytes it has read
// and written and the processor time it has used so far, as far as /proc
// tells them; 0 for a handle that is no real child.
std::uint64_t ChildWork(process::Handle& child);

// The `paths` that `listing` doesn't find in the snapshot, in their order;
// or the listing's failure.
Result<std::vector<std::string>> SelectionsMissingFrom(SnapshotListing& listing,
                                                       const std::string& snapshot_id,
                                                       const std::vector<std::string>& paths);

// `path` as a restic include pattern that matches only that path: its
// pattern characters (* ? [ ] \) escaped.
std::string LiteralPattern(const std::string& path);

// How long a restoration of an empty snapshot id waits before it fails.
inline constexpr std::chrono::milliseconds kEmptySnapshotDelay{1000};

class RestoreManager;

// One restoration. Made by RestoreManager::newRestore; shared between the
// manager's registry and the thread that runs it.
//
// Thread-safety: addListener and sendProgress may be called from any
// thread; restore runs once, on the restoration's thread.
class RestoreContext {
 public:
  RestoreContext(RestoreManager& manager, std::shared_ptr<const RestoreTool> tool,
                 config::RepoSection repo, std::string snapshot_hash, std::string session_key,
                 std::int64_t task_id, std::string backup_type, std::string target);
  RestoreContext(const RestoreContext&) = delete;
  RestoreContext& operator=(const RestoreContext&) = delete;

  // Stores the listener under a new random key (a version-4 UUID) and
  // returns the key.
  std::string addListener(RestoreProgressListener listener);

  // Calls every listener with the context's session key and task id and
  // these values. A status other than "running" first ends the restoration
  // in its manager (which may be destroyed from then on), so the task is
  // free again by the time a listener hears of the outcome.
  void sendProgress(const std::string& status, const std::string& msg, std::int64_t progress,
                    const std::string& detail = "");

  // Checks the snapshot and that it holds each of `paths`, restores them
  // (everything when empty) into the target and checks they are there;
  // always ends with one sendProgress.
  void restore(const std::vector<std::string>& paths);

  std::int64_t taskID() const { return task_id_; }
  const std::string& sessionKey() const { return session_key_; }

 private:
  // How one restic call ended: its run error ("exit status 1", or why it
  // didn't start), the end of its error output and its first line.
  struct Ran {
    bool ok = false;
    std::string error;
    std::string errors;
    bool stalled = false;  // stopped for making no progress
    std::string first;     // the error output's first line (or its start)
    // Why it failed: restic's first error line, which names the cause (the
    // later ones are mostly its consequences), with how many more it
    // reported ("… (and 15 more errors)"); else its last error line, else
    // the run error.
    std::string Reason() const;
  };
  // After a call stopped for making no progress: unlock and fail.
  void Stalled(const std::string& program, const std::vector<std::string>& env,
               const restic::Args& tuning);
  // Fails after the snapshot's check failed, saying why.
  void CheckFailed(const Ran& check);
  // Fails unless every selection (the target, without selections) exists
  // in the target; succeeds saying where the files are.
  void Verify(const std::vector<std::string>& paths);
  Ran Run(const std::string& program, std::vector<std::string> args,
          const std::vector<std::string>& env, process::Stream out) const;

  RestoreManager& manager_;
  const std::shared_ptr<const RestoreTool> tool_;
  const config::RepoSection repo_;
  const std::string snapshot_hash_;
  const std::string session_key_;
  const std::int64_t task_id_;
  const std::string backup_type_;
  const std::string target_;

  mutable korva::Mutex mu_;
  std::map<std::string, RestoreProgressListener> listeners_ ABSL_GUARDED_BY(mu_);
};

// The registry of running restorations, one per task.
//
// Thread-safety: every operation may be called from any thread.
// Restorations of different tasks run side by side.
class RestoreManager {
 public:
  explicit RestoreManager(RestoreTool tool = {});
  // Waits until every restoration has reached its outcome (their threads
  // only touch the manager until then; the listeners they call afterwards
  // must not depend on it).
  ~RestoreManager();
  RestoreManager(const RestoreManager&) = delete;
  RestoreManager& operator=(const RestoreManager&) = delete;

  // Registers a restoration of the task, or fails with (1, 100400,
  // "当前已有一个恢复例程在运行,请稍后") while one of that task is
  // registered. `repo` is the open form of the credentials.
  Result<std::shared_ptr<RestoreContext>> newRestore(
      const std::string& session_key, std::int64_t task_id, const std::string& snapshot_id,
      const std::string& target, const std::string& backup_type, const config::RepoSection& repo);
  // Ends the task's registration.
  void remove(std::int64_t task_id);
  // True while a restoration of the task is registered.
  bool running(std::int64_t task_id) const;

 private:
  const std::shared_ptr<const RestoreTool> tool_;
  mutable korva::Mutex activityLock_;
  std::map<std::int64_t, std::shared_ptr<RestoreContext>> restoreActivities_
      ABSL_GUARDED_BY(activityLock_);
  // One per registered restoration: an update waits for them to end.
  std::map<std::int64_t, ActivityGate::Pass> passes_ ABSL_GUARDED_BY(activityLock_);
};

}  // namespace korva::services

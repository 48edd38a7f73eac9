// Restore sessions: one task's snapshot restored into a directory of the
// host, on request of a console user.
//
// A restoration runs on a thread of its own and ends with exactly one
// outcome record (status "success" or "fail", progress 100) sent to the
// listeners of its context. Before it, while restic restores, "running"
// records tell the bytes restic has written (at most one a period, and only
// when the figure moved), against the selection's bytes when the snapshot's
// listing is at hand: their percent is 1 to 99 and never goes down. At most
// one restoration per task runs at a time: the manager holds an entry per
// task from newRestore until the outcome is sent, and drops it just before
// the listeners hear of it; it keeps each task's last record for the
// console that comes back to it, and stops a restoration on request.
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
// period it is stopped. A stop asked for by the console interrupts restic
// (then kills it after the grace period); what it wrote stays where it is.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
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
  // Of a "running" record: the bytes restic has written so far, and the
  // bytes and files of the selection where they are known.
  std::optional<std::uint64_t> BytesDone = {}, BytesTotal = {}, FilesTotal = {};

  // {"task_id","status","progress","msg","detail"} in this order, then
  // "bytes_done", "bytes_total" and "files_total" where they are known.
  boost::json::object ToJson() const;
};

// The msg of "running" records, and the msg and detail of a stopped
// restoration's outcome.
inline constexpr char kRestoreRunningMsg[] = "恢复中";
inline constexpr char kRestoreCancelled[] = "恢复已取消";

// What a selection holds: its bytes and the entries that are no folders.
struct RestoreTotals {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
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
  // The bytes the child has written so far (ChildWritten).
  std::function<std::uint64_t(process::Handle&)> written;
  // What the selections (the whole snapshot when empty) hold, when it can
  // be told without listing the snapshot; unset: SelectionTotals of
  // `listing`'s cached listing, if any.
  std::function<std::optional<RestoreTotals>(const std::string& snapshot_id,
                                             const std::vector<std::string>& paths)>
      totals;
  // At most one "running" record a period.
  std::chrono::milliseconds progress_period{std::chrono::seconds(1)};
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

// The bytes a started child has passed to write calls so far (of files,
// pipes and terminals alike); 0 for a handle that is no real child. These
// count as soon as the child writes, where the bytes that reached storage
// lag behind the page cache (and stay 0 on a file system in memory).
std::uint64_t ChildWritten(process::Handle& child);

class Listing;

// What the selections hold in `listing` (the whole snapshot when `paths`
// is empty); a selection beneath another one counts once. nullopt when a
// selection isn't in the listing.
std::optional<RestoreTotals> SelectionTotals(const Listing& listing,
                                             const std::vector<std::string>& paths);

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
// Thread-safety: addListener, sendProgress, Stop and Last may be called
// from any thread; restore runs once, on the restoration's thread.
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

  // Asks the restoration to stop: the restic call running now is
  // interrupted (then killed after the grace period) and none starts after
  // it; the outcome is "fail", kRestoreCancelled, unless restic had already
  // finished well. False when a stop was asked for before.
  bool Stop();
  // The last record sent; before the first, "running" at 0.
  RestoreProgress Last() const;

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
    std::string first = {};  // the error output's first line (or its start)
    bool stopped = false;  // stopped on request (Stop)
    bool started = false;  // restic ran
    std::uint64_t written = 0;  // by the child, as last seen
    // Why it failed: restic's first error line, which names the cause (the
    // later ones are mostly its consequences), with how many more it
    // reported ("… (and 15 more errors)"); else its last error line, else
    // the run error.
    std::string Reason() const;
  };
  // After a call stopped for making no progress: unlock and fail.
  void Stalled(const std::string& program, const std::vector<std::string>& env,
               const restic::Args& tuning);
  // After a stop on request: unlock (after the restore itself) and fail
  // saying what was written where.
  void Cancelled(const std::string& program, const std::vector<std::string>& env,
                 const restic::Args& tuning, const Ran* restore);
  bool StopAsked() const;
  // Sends the record to every listener, and ends the restoration first
  // when it is an outcome.
  void Send(const RestoreProgress& record);
  // Fails after the snapshot's check failed, saying why.
  void CheckFailed(const Ran& check);
  // Fails unless every selection (the target, without selections) exists
  // in the target; succeeds saying where the files are.
  void Verify(const std::vector<std::string>& paths);
  // Runs restic until it ends; a Stop interrupts it when `stoppable`
  // (and one asked before keeps it from starting). With `totals`, sends
  // "running" records of what it writes.
  Ran Run(const std::string& program, std::vector<std::string> args,
          const std::vector<std::string>& env, process::Stream out, bool stoppable = true,
          const std::optional<RestoreTotals>* totals = nullptr);
  // Sends a "running" record of `written` bytes, its percent of `totals`
  // never below the last one.
  void Report(std::uint64_t written, const std::optional<RestoreTotals>& totals);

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
  RestoreProgress last_ ABSL_GUARDED_BY(mu_);
  bool stop_ ABSL_GUARDED_BY(mu_) = false;
  // The stoppable restic call running now, if any.
  process::Deadline* running_ ABSL_GUARDED_BY(mu_) = nullptr;
  process::Handle* running_child_ ABSL_GUARDED_BY(mu_) = nullptr;
  // Held from the restore's start to its outcome: no prune of this agent
  // runs meanwhile.
  RepoActivity::Lease in_use_ ABSL_GUARDED_BY(mu_);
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

  // Stops the task's restoration started by the console session
  // `session_key` (RestoreContext::Stop; a second stop does nothing more).
  // (1, 100404) when none of that session runs.
  Status Stop(std::int64_t task_id, const std::string& session_key);
  // The last record of the task's restoration by the session: the running
  // one's, or the outcome of the latest (the latest kFinishedKept tasks'
  // are kept). (1, 100404) when there is none.
  Result<RestoreProgress> Last(std::int64_t task_id, const std::string& session_key) const;
  static constexpr std::size_t kFinishedKept = 256;

 private:
  friend class RestoreContext;
  // Ends the registration of the restoration whose outcome this is, and
  // keeps the outcome.
  void Finish(const RestoreProgress& outcome);

  const std::shared_ptr<const RestoreTool> tool_;
  mutable korva::Mutex activityLock_;
  std::map<std::int64_t, std::shared_ptr<RestoreContext>> restoreActivities_
      ABSL_GUARDED_BY(activityLock_);
  // One per registered restoration: an update waits for them to end.
  std::map<std::int64_t, ActivityGate::Pass> passes_ ABSL_GUARDED_BY(activityLock_);
  // The outcomes of finished restorations by task, and the tasks in the
  // order they finished (oldest first).
  std::map<std::int64_t, RestoreProgress> finished_ ABSL_GUARDED_BY(activityLock_);
  std::list<std::int64_t> finish_order_ ABSL_GUARDED_BY(activityLock_);
};

}  // namespace korva::services

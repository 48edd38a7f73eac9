// Removing the snapshots of deleted tasks from the repository.
//
// The API server decides which tasks are deleted; the agent forgets and
// prunes each one's snapshot with restic and reports the removal (the
// task's NewDataSize as freed size) so the server can account for the
// space. Removals come from the hourly pick-up (one deleted task the
// server lists) and from the console's task deletion; both go through the
// message processor, whose handler is removeTaskSnapshot.
//
// A task whose snapshot id is empty or not a snapshot id has no snapshot
// to remove and is reported at once; restic never sees such an id (restic
// takes "" as a prefix of every id). A prune starts only while no other
// restic of this agent uses the repository.
//
// A removal is reported only once a prune has run to its end: restic
// forgets the snapshot before it prunes, so a prune that was stopped or
// failed leaves the snapshot forgotten and its data in place. The next
// attempt then hears that the id matches no snapshot, and runs the prune
// on its own before it reports.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "activity/activity_gate.h"
#include "activity/repo_activity.h"
#include "apiserver/api_server_service.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/process.h"
#include "common/records.h"
#include "device/device_service.h"
#include "metrics/metrics.h"
#include "restic/restic.h"

namespace korva::services {

struct SnapshotRemovalOptions {
  apiserver::ApiServerService* api = nullptr;
  DeviceCredentials* device = nullptr;
  std::shared_ptr<process::Launcher> launcher;            // real processes when unset
  std::function<Result<std::string>()> restic_path;       // restic::BinaryPath
  std::function<std::vector<std::string>()> tuning_args;  // none when unset
  std::function<std::vector<std::string>(const restic::Repo&)> environ;  // restic::getEnviron
  // The registry of the runs of each repository; a registry of the
  // removal's own when unset.
  RepoActivity* activity = nullptr;
  // Backup runs and restorations: a closed gate (an update waiting for
  // quiet) starts no removal. Removals are never held back when unset.
  ActivityGate* gate = nullptr;
  // Where stalls and removed stale locks are counted; nowhere when unset.
  metrics::Sink* metrics = nullptr;
  // How long a removal waits for the other runs of the repository to end
  // before it gives up (the hourly pick-up offers the task again).
  std::chrono::milliseconds busy_wait{std::chrono::minutes(10)};
  // A forget or prune that prints nothing for this long is stopped
  // (interrupt, then kill after `kill_grace`) and its stale lock removed;
  // zero: no limit. Work that goes on printing is never stopped.
  std::chrono::milliseconds stall{0};
  std::chrono::milliseconds kill_grace{std::chrono::seconds(30)};
  // Called with a snapshot's id once its task is handed over for removal
  // and once restic may have removed it (cached listings of it go); may be
  // unset.
  std::function<void(const std::string&)> snapshot_removed;
  // Hand a removal to the message processor: `enqueue` may wait while its
  // queue is full, `try_enqueue` never does (false: not queued).
  std::function<void(const TaskResult&)> enqueue;
  std::function<bool(const TaskResult&)> try_enqueue;
};

class SnapshotRemoval {
 public:
  explicit SnapshotRemoval(SnapshotRemovalOptions options);

  // The hourly pick-up: queues the first task the server lists as deleted,
  // unless that task is queued or being removed already.
  void cronDeleteOldTask();
  // The console's hand-over of a task it has just deleted; never waits. A
  // task that doesn't fit into the queue is left to the hourly pick-up.
  void QueueRemoval(const TaskResult& task);

  // The processor's handler: removes the snapshot of the TaskResult in
  // `payload` and reports it. Another payload succeeds without work.
  Status removeTaskSnapshot(const std::any& payload);
  // The same for a task fetched from the server by its id.
  Status DeepRemoveTask(std::int64_t task_id);

  // Ids of the tasks queued or being removed.
  std::set<std::int64_t> Pending() const;

 private:
  enum class Caller { kQueued, kById };
  // Claims the task for one removal; false when it has one already.
  bool Claim(std::int64_t task_id);
  void Unclaim(std::int64_t task_id);
  // How a restic run ended: `failed` OK on success, else why.
  struct ToolEnd {
    Status failed;
    bool stalled = false;  // stopped for making no progress
    std::string out, err;
  };
  // Runs restic with its collected streams to its end, or until it stays
  // silent for the stall period.
  ToolEnd RunRestic(const process::Options& o);
  // After a stalled run `o`: removes the stale lock and says why it ended.
  Status Stalled(process::Options o);
  // Forgets and prunes `task`'s snapshot and reports it for `report_id`.
  Status Remove(const DeviceInfo& device, const TaskResult& task, std::int64_t report_id,
                Caller caller);
  // Forgets and prunes the snapshot of `task`, alone on the repository.
  Status ForgetAndPrune(const Repo& repo, const TaskResult& task, Caller caller);
  // The prune on its own with the forget's options `o`; its output.
  Result<std::string> PruneAgain(process::Options o);

  SnapshotRemovalOptions options_;
  // What stands in for the collaborators not given.
  std::unique_ptr<RepoActivity> own_activity_;
  std::unique_ptr<ActivityGate> own_gate_;
  mutable korva::Mutex mu_;
  std::set<std::int64_t> pending_ ABSL_GUARDED_BY(mu_);
};

}  // namespace korva::services

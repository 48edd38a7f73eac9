#include "maintenance/snapshot_removal.h"

#include <iostream>

#include <glog/logging.h>

#include "absl/time/time.h"
#include "device/restic_repo.h"
#include "restic/listing.h"
#include "restic/output.h"

namespace korva::services {
namespace {

// restic's word for an id that names no snapshot (any more).
constexpr std::string_view kNoMatch = "no matching ID found";

}  // namespace

SnapshotRemoval::SnapshotRemoval(SnapshotRemovalOptions options) : options_(std::move(options)) {
  if (!options_.launcher) options_.launcher = process::SystemLauncher();
  if (!options_.restic_path) options_.restic_path = restic::BinaryPath;
  if (!options_.tuning_args) options_.tuning_args = [] { return std::vector<std::string>(); };
  if (!options_.environ) {
    options_.environ = [](const restic::Repo& r) { return restic::getEnviron(r); };
  }
  if (options_.activity == nullptr) {
    own_activity_ = std::make_unique<RepoActivity>();
    options_.activity = own_activity_.get();
  }
  if (options_.gate == nullptr) {
    own_gate_ = std::make_unique<ActivityGate>();
    options_.gate = own_gate_.get();
  }
  if (options_.metrics == nullptr) options_.metrics = &metrics::NoMetrics();
}

bool SnapshotRemoval::Claim(std::int64_t task_id) {
  korva::MutexLock lock(&mu_);
  return pending_.insert(task_id).second;
}

void SnapshotRemoval::Unclaim(std::int64_t task_id) {
  korva::MutexLock lock(&mu_);
  pending_.erase(task_id);
}

std::set<std::int64_t> SnapshotRemoval::Pending() const {
  korva::MutexLock lock(&mu_);
  return pending_;
}

void SnapshotRemoval::cronDeleteOldTask() {
  // GetDevice logs why the device can't work; nothing to add here.
  Result<DeviceInfo> device = options_.device->GetDevice();
  if (!device.ok()) return;
  Result<std::vector<TaskResult>> deleted =
      options_.api->GetDeletedTasks(device->BearerToken, device->DeviceUUID, 0, 1);
  if (!deleted.ok() || deleted->empty()) return;
  const TaskResult& task = deleted->front();
  // A prune can take hours: the same task listed again meanwhile is not
  // queued a second time.
  if (!Claim(task.TaskID)) {
    VLOG(3) << "[ remove-snapshot ] task[" << task.TaskID << "] is being removed already";
    return;
  }
  options_.enqueue(task);
}

void SnapshotRemoval::QueueRemoval(const TaskResult& task) {
  // The task is deleted: its snapshot is no longer offered for browsing,
  // even before restic gets to it.
  if (options_.snapshot_removed && restic::IsSnapshotId(task.SnapshotHash)) {
    options_.snapshot_removed(task.SnapshotHash);
  }
  if (!Claim(task.TaskID)) return;
  if (options_.try_enqueue(task)) return;
  Unclaim(task.TaskID);
  LOG(WARNING) << "[ remove-snapshot ] queue is full, task[" << task.TaskID
               << "] is left to the hourly clean-up";
}

Status SnapshotRemoval::removeTaskSnapshot(const std::any& payload) {
  const TaskResult* task = std::any_cast<TaskResult>(&payload);
  if (task == nullptr) return OkStatus();
  // Whatever the outcome, the task may be queued again afterwards.
  struct Done {
    SnapshotRemoval* self;
    std::int64_t id;
    ~Done() { self->Unclaim(id); }
  } done{this, task->TaskID};

  Result<DeviceInfo> device = options_.device->GetDevice();
  if (!device.ok()) {
    LOG(ERROR) << "fail to query device-info: " << device.error().Errmsg;
    return device.error();
  }
  return Remove(*device, *task, task->TaskID, Caller::kQueued);
}

Status SnapshotRemoval::DeepRemoveTask(std::int64_t task_id) {
  Result<DeviceInfo> device = options_.device->GetDevice();
  if (!device.ok()) {
    LOG(ERROR) << "[ remove task ] device error: " << device.error().Errmsg;
    return FromError(device.error());
  }
  Result<TaskResult> task = options_.api->Task(device->BearerToken, task_id);
  if (!task.ok()) {
    LOG(ERROR) << "[ remove task ] fail to query task[" << task_id << "]: " << task.error().Errmsg;
    return FromError(task.error());
  }
  return Remove(*device, *task, task_id, Caller::kById);
}

SnapshotRemoval::ToolEnd SnapshotRemoval::RunRestic(const process::Options& o) {
  ToolEnd end;
  Result<std::unique_ptr<process::Handle>> child = options_.launcher->Start(o);
  if (!child.ok()) {
    end.failed = child.error();
    return end;
  }
  // restic prints as it goes: silence for the stall period means it is
  // stuck, however long it has worked so far.
  process::Deadline stall(**child, options_.stall, options_.kill_grace,
                          {&(*child)->Stdout(), &(*child)->Stderr()});
  Result<process::ExitStatus> ended = (*child)->Wait();
  stall.Disarm();
  end.stalled = stall.Expired();
  end.failed = ended.ok() ? ended->AsStatus() : Status(ended.error());
  end.out = (*child)->Stdout().All();
  end.err = (*child)->Stderr().All();
  return end;
}

Status SnapshotRemoval::Stalled(process::Options o) {
  const std::string silent = absl::FormatDuration(absl::FromChrono(options_.stall));
  LOG(ERROR) << "[ remove-snapshot ] restic made no progress for " << silent << ": stopped";
  options_.metrics->ResticFailure(metrics::kFailStall);
  // The stopped restic's lock is stale; other runs' locks stay.
  o.args = restic::UnlockArgs(false, options_.tuning_args());
  o.stdout_mode = process::Stream::kNull;
  o.stderr_mode = process::Stream::kNull;
  if (auto unlock = options_.launcher->Start(o); unlock.ok()) {
    if (Result<process::ExitStatus> u = (*unlock)->Wait(); u.ok() && u->AsStatus().ok()) {
      options_.metrics->StaleLockRemoved();
    }
  }
  return FromError("restic stalled: no progress for " + silent + ", stopped");
}

Status SnapshotRemoval::Remove(const DeviceInfo& device, const TaskResult& task,
                               std::int64_t report_id, Caller caller) {
  Result<Repo> repo = options_.device->RepoConfig();
  if (!repo.ok()) {
    LOG(ERROR) << (caller == Caller::kById ? "[ remove task ] fail to query repo-config: "
                                           : "fail to query repo-config: ")
               << repo.error().Errmsg;
    return caller == Caller::kById ? FromError(repo.error()) : repo.error();
  }

  if (!restic::IsSnapshotId(task.SnapshotHash)) {
    // A run that is still going has no snapshot id yet; it gets one.
    if (options_.activity->RunningTask(task.TaskID)) {
      LOG(WARNING) << "[ remove-snapshot ] task[" << task.TaskID
                   << "] is running, its snapshot is removed later";
      return FromError("task[" + std::to_string(task.TaskID) + "] is running");
    }
    LOG(INFO) << "[ remove-snapshot ] task[" << task.TaskID << "] has no snapshot ["
              << task.SnapshotHash << "] to remove";
  } else if (Status s = ForgetAndPrune(*repo, task, caller); !s.ok()) {
    return s;
  }

  DeletedTaskResult report;
  report.FreeSize = task.NewDataSize;
  if (Status s = options_.api->ReportDeletedTaskResult(device.BearerToken, report_id, report);
      !s.ok()) {
    LOG(ERROR) << "[ remove-snapshot ] fail to report deleted-result of task[" << report_id
               << "]: " << s.error().Errmsg;
    return FromError(s.error());
  }
  if (caller == Caller::kById) {
    LOG(INFO) << "[ remove-snapshot ] task[" << report_id << "] has been deleted";
  } else {
    LOG(INFO) << "[ remove-snapshot ] jobId:" << task.JobID << " taskId:" << task.TaskID
              << " snapshot:" << task.SnapshotHash << " has been deleted";
  }
  return OkStatus();
}

Status SnapshotRemoval::ForgetAndPrune(const Repo& repo, const TaskResult& task, Caller caller) {
  // A prune beside another run of ours could drop data that run still
  // needs (or prune twice): wait until the repository is ours alone.
  std::optional<RepoActivity::Lease> alone =
      options_.activity->Exclusive(repo.Endpoint, RepoActivity::kRemoval, options_.busy_wait);
  if (!alone) {
    LOG(WARNING) << "[ remove-snapshot ] repository is busy, task[" << task.TaskID
                 << "] is removed later";
    return FromError("repository is busy");
  }
  // An update waiting for quiet starts no removal meanwhile.
  std::optional<ActivityGate::Pass> pass = options_.gate->Enter();
  if (!pass) {
    LOG(WARNING) << "[ remove-snapshot ] client is updating, task[" << task.TaskID
                 << "] is removed later";
    return FromError(kUpdatingRefusal);
  }
  Result<std::string> program = options_.restic_path();
  process::Options o;
  o.program = program.ok() ? *program : "restic";
  o.args = restic::ForgetPruneArgs(task.SnapshotHash, options_.tuning_args());
  o.env = options_.environ(ToolRepo(repo));
  o.stdout_mode = process::Stream::kCollect;
  o.stderr_mode = process::Stream::kCollect;
  ToolEnd forget = RunRestic(o);
  // Whatever restic said, the snapshot may be gone now: a listing of it
  // is not served any more.
  if (options_.snapshot_removed) options_.snapshot_removed(task.SnapshotHash);
  if (forget.stalled) return Stalled(o);
  if (!forget.err.empty()) std::cerr << forget.err << std::flush;

  // restic forgets the snapshot first and prunes after. An id that names
  // no snapshot any more was forgotten by an earlier attempt whose prune
  // may have been stopped or failed; restic then prunes nothing, so the
  // prune is run here. The space counts as freed only once a prune has
  // run to its end.
  const bool gone = forget.err.find(kNoMatch) != std::string::npos;
  if (!forget.failed.ok() && !gone) {
    if (caller == Caller::kById) {
      LOG(ERROR) << "[ remove-snapshot ] output: " << forget.out;
    } else {
      LOG(ERROR) << "[ remove-snapshot ] output: " << forget.out << forget.failed.error().Errmsg;
    }
    return forget.failed;
  }
  std::string pruned = forget.out;
  if (gone) {
    LOG(INFO) << "[ remove-snapshot ] snapshot " << task.SnapshotHash
              << " is gone already; pruning the repository";
    Result<std::string> out = PruneAgain(std::move(o));
    if (!out.ok()) return out.error();
    pruned = std::move(*out);
  }
  alone->Release();
  const std::int64_t freed = restic::parseResticRemoveSnapshotOutput(pruned).FreeSize;
  LOG(INFO) << "[ remove-snapshot ] free size: " << freed;
  return OkStatus();
}

Result<std::string> SnapshotRemoval::PruneAgain(process::Options o) {
  o.args = restic::PruneArgs(options_.tuning_args());
  ToolEnd prune = RunRestic(o);
  if (prune.stalled) return Stalled(o).error();
  if (!prune.err.empty()) std::cerr << prune.err << std::flush;
  if (!prune.failed.ok()) {
    LOG(ERROR) << "[ remove-snapshot ] prune output: " << prune.out << prune.failed.error().Errmsg;
    return prune.failed.error();
  }
  return prune.out;
}

}  // namespace korva::services

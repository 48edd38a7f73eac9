// One installed backup job (JobRunner) and one execution of it
// (JobRunContext).
//
// A run creates a task on the API server, sends a first progress record,
// optionally dumps the job's database, runs `restic backup --json` while a
// monitor reads its new output every tick (progress, quota, deletion
// requests), reports the task and sends the final record. The runner is
// "idle" or "running"; a second run of a running job is refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "activity/activity_gate.h"
#include "activity/repo_activity.h"
#include "apiserver/api_server_service.h"
#include "common/cron.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/process.h"
#include "common/records.h"
#include "config/config.h"
#include "device/device_service.h"
#include "device/device_values.h"
#include "jobs/task_manager.h"
#include "metrics/metrics.h"
#include "restic/output.h"

namespace korva::services {

class JobRunContext;

inline constexpr char kRunnerIdle[] = "idle";
inline constexpr char kRunnerRunning[] = "running";

// What a database job leaves for the backup: the archive to delete after
// it, or the error that ends the run.
struct DatabaseDump {
  std::string archive_path;
};

// Counts the runs (and the work they leave behind, such as a prune) going
// on, so an owner that goes away can wait for them. The threads share the
// count with the tracker, so a thread that outlives the tracker (its owner
// gave up waiting) touches nothing that is gone.
class RunTracker {
 public:
  RunTracker();
  // Runs `ctx` on a thread of its own; the thread keeps `ctx` alive.
  void Launch(std::shared_ptr<JobRunContext> ctx);
  // Runs `work` on a thread of its own. `work` must own (or share) all it
  // uses: it may outlive whoever spawned it.
  void Spawn(std::function<void()> work);
  // Waits until no run is going on, at most `limit`; false on time-out.
  bool WaitIdle(std::chrono::milliseconds limit);

 private:
  struct Count {
    korva::Mutex mu;
    int active ABSL_GUARDED_BY(mu) = 0;
    bool Idle() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) { return active == 0; }
  };
  std::shared_ptr<Count> count_;
};

// Collaborators every runner of the device shares. Runs hold the
// environment (shared) until they end; what the pointers name must outlive
// the runs. An optional collaborator left unset is none: no gate to pass,
// no registry to enter, no figures kept, account values unknown, no job
// ids kept.
struct JobRunnerEnv {
  apiserver::ApiServerService* api = nullptr;
  // The bound device and its repository credentials.
  DeviceCredentials* device = nullptr;
  TaskManager* tasks = nullptr;
  // Pulls the job again and installs it (a run over quota disabled it).
  std::function<Status(std::int64_t job_id)> reinstall;
  // Runs wait at this gate while the agent is being updated.
  ActivityGate* gate = nullptr;
  // Registers the runs on their repository.
  RepoActivity* activity = nullptr;
  metrics::Sink* metrics = nullptr;
  // The account's status and sizes, as the heartbeat last read them.
  const AccountValues* account = nullptr;
  // Jobs whose restic backup is running, and running jobs the console asked
  // to delete (the run stops at its next tick).
  JobIdSet* running = nullptr;
  JobIdSet* deleting = nullptr;
  std::function<Result<std::string>()> restic_path;
  // The configuration's restic tuning options: after each call's own
  // options, before its operands.
  std::function<std::vector<std::string>()> tuning_args;
  // How often the monitor looks at restic's output.
  std::chrono::milliseconds tick{std::chrono::seconds(1)};
  // A backup whose progress (bytes and files done) stays still this long
  // is stopped and fails; zero: never. Stopping interrupts restic and kills
  // it when it hasn't ended `kill_grace` later.
  std::chrono::milliseconds stall{std::chrono::minutes(30)};
  std::chrono::milliseconds kill_grace{std::chrono::seconds(30)};
  // Called when a run ends with a snapshot, with the job's id and the
  // snapshot's (the snapshot is listed ahead of its first opening); in the
  // run's flow, so it must return soon. Unset: nothing.
  std::function<void(std::int64_t job_id, const std::string& snapshot_id)> snapshot_made;
  // Dumps the database of "mysql" and "sqlserver" jobs before the backup.
  // Unset: such jobs back up their sources as they are.
  std::function<Result<DatabaseDump>(JobRunContext&)> database_phase;
  std::shared_ptr<RunTracker> runs = std::make_shared<RunTracker>();
  // Starts restic.
  std::shared_ptr<process::Launcher> launcher = process::SystemLauncher();
};

// How a run counts the end of `restic backup`. Exit status 0 is done; 3
// (some files could not be read) is done when a snapshot was written, and
// a failure otherwise; any other exit status is a failure. A kill, a start
// that failed and a wait that failed are failures after which restic may
// have left a lock and unreferenced data in the repository: `recover`.
struct ResticEnd {
  std::optional<std::string> failure;  // why the backup failed
  bool recover = false;
};
ResticEnd ClassifyResticEnd(const Result<process::ExitStatus>& ended, bool snapshot_seen);

class JobRunner : public std::enable_shared_from_this<JobRunner> {
 public:
  JobRunner(std::shared_ptr<const JobRunnerEnv> env, const TbBackupJob& job);

  // Entry of the scheduler and the realtime watcher: returns at once, the
  // run goes on on a thread of its own.
  void Run();

  // Marks the runner "running" and prepares a run, or says why not.
  Result<std::shared_ptr<JobRunContext>> newRunContext(const std::string& session_key);

  const JobDetail& job() const { return job_; }
  std::string status() const;

  // The cron entry of the job (0: none). Guarded by the job scheduler's
  // lock.
  cron::EntryID JobEntryID = 0;
  // Stops the realtime watcher of the job.
  std::stop_source realtimer;

 private:
  friend class JobRunContext;
  void Finished();  // back to "idle"

  std::shared_ptr<const JobRunnerEnv> env_;
  const JobDetail job_;
  mutable korva::Mutex locker_;
  std::string status_ ABSL_GUARDED_BY(locker_) = kRunnerIdle;
  // Held while running: an update waits for the runs to end.
  std::optional<ActivityGate::Pass> pass_ ABSL_GUARDED_BY(locker_);
};

class JobRunContext {
 public:
  JobRunContext(std::shared_ptr<JobRunner> runner, std::string session_key,
                std::string bearer_token, config::RepoSection repo,
                std::vector<Listener> listeners);

  // before, the backup, after. Blocks until the run has ended.
  void run();

  void AddListener(Listener listener);

  // The run's job; its database fields come from the task.
  const JobDetail& job() const { return job_; }
  std::optional<TbBackupTask> task() const { return task_; }
  // The run's stall period and kill grace (the database phase holds its
  // dump to them as the backup is held).
  std::chrono::milliseconds stall() const { return env_->stall; }
  std::chrono::milliseconds kill_grace() const { return env_->kill_grace; }
  // Sets the run's failure (used by the database phase).
  void Fail(Error err);
  void sendProgress();

  // Progress as the run sees it now.
  TaskResult Current() const;

 private:
  void before();
  void execBackupJob();
  void after();
  bool SkipRealtimeProgress() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // sendProgress unless a realtime run has added nothing.
  void SendProgressUnlessIdleRealtime();

  // The monitor's view of one restic run; used by the ticker's thread while
  // restic runs, then by the run thread.
  struct Monitor;
  // One tick: a deletion request, restic's new output, the quota.
  void Tick(Monitor& m);
  // A deletion request for the job stops restic.
  void CheckDeletion(Monitor& m);
  // Prints and parses what restic wrote since the last look; `last`: the
  // output has ended.
  void Absorb(Monitor& m, bool last);
  // Over quota: restic is stopped and the job disabled.
  void CheckQuota(Monitor& m);
  // No progress for the stall period: restic is stopped.
  void CheckStall(Monitor& m);
  // The backup's steps.
  // Dumps the database of a database job; false when the run ends there.
  bool DumpDatabase(std::string& archive);
  // Runs restic until it ends, the monitor ticking meanwhile.
  Result<process::ExitStatus> RunRestic(Monitor& m,
                                        Result<std::unique_ptr<process::Handle>>& child);
  // How restic's end counts for the run; a failure is recorded.
  void SettleResticEnd(Monitor& m, const Result<process::ExitStatus>& ended,
                       const std::string& program, const std::vector<std::string>& environment,
                       RepoActivity::Lease& in_use);
  // The collaborators, or what stands in for one left unset.
  metrics::Sink& Metrics() const;
  RepoActivity::Lease EnterRepo(std::int64_t task_id) const;
  // After a kill or a lost restic: unlock now, prune on a thread of its own.
  void RecoverRepository(const std::string& program, const std::vector<std::string>& environment);

  std::shared_ptr<JobRunner> runner_;
  std::shared_ptr<const JobRunnerEnv> env_;
  const std::string session_key_;
  // Set by before() on the run thread, before the monitor starts.
  JobDetail job_;
  const std::string bearer_token_;
  config::RepoSection repo_;
  std::string snapshot_tag_;
  std::optional<TbBackupTask> task_;

  // Written by the monitor while the run thread and listeners read.
  mutable korva::Mutex mu_;
  std::int64_t progress_ ABSL_GUARDED_BY(mu_) = 0;
  std::optional<Error> err_ ABSL_GUARDED_BY(mu_);
  std::string status_ ABSL_GUARDED_BY(mu_);
  std::string snapshot_hash_ ABSL_GUARDED_BY(mu_);
  std::int64_t new_data_size_ ABSL_GUARDED_BY(mu_) = 0;
  std::int64_t total_data_size_ ABSL_GUARDED_BY(mu_) = 0;
  // Bytes read so far: restic's share of its total while it runs, the
  // processed total once it has summed up.
  std::int64_t processed_bytes_ ABSL_GUARDED_BY(mu_) = 0;
  std::int64_t new_file_count_ ABSL_GUARDED_BY(mu_) = 0;
  std::int64_t changed_file_count_ ABSL_GUARDED_BY(mu_) = 0;
  std::int64_t unmodified_file_count_ ABSL_GUARDED_BY(mu_) = 0;
  // restic's running counts of what it has read.
  std::int64_t files_done_ ABSL_GUARDED_BY(mu_) = 0;
  std::int64_t bytes_done_ ABSL_GUARDED_BY(mu_) = 0;
  std::vector<Listener> listeners_ ABSL_GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point started_;  // set by run()
};

}  // namespace korva::services

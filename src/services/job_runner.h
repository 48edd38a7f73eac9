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
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "apiserver/api_server_service.h"
#include "common/cron.h"
#include "common/error.h"
#include "common/process.h"
#include "common/records.h"
#include "config/config.h"
#include "restic/output.h"
#include "services/task_manager.h"

namespace korva::services {

class DeviceService;
class JobRunContext;

inline constexpr char kRunnerIdle[] = "idle";
inline constexpr char kRunnerRunning[] = "running";

// What a database job leaves for the backup: the archive to delete after
// it, or the error that ends the run.
struct DatabaseDump {
  std::string archive_path;
};

// Counts the runs (and the work they leave behind, such as a prune) going
// on, so an owner that goes away can wait for them.
class RunTracker {
 public:
  // Runs `ctx` on a thread of its own.
  void Launch(std::shared_ptr<JobRunContext> ctx);
  // Runs `work` on a thread of its own.
  void Spawn(std::function<void()> work);
  // Waits until no run is going on, at most `limit`; false on time-out.
  bool WaitIdle(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int active_ = 0;
};

// Collaborators every runner of the device shares.
struct JobRunnerEnv {
  apiserver::ApiServerService* api = nullptr;
  DeviceService* device = nullptr;
  TaskManager* tasks = nullptr;
  std::function<Result<std::string>()> restic_path;
  // The configuration's restic tuning options, appended to every call.
  std::function<std::vector<std::string>()> tuning_args;
  // How often the monitor looks at restic's output.
  std::chrono::milliseconds tick{std::chrono::seconds(1)};
  // Dumps the database of "mysql" and "sqlserver" jobs before the backup.
  // Unset: such jobs back up their sources as they are.
  std::function<Result<DatabaseDump>(JobRunContext&)> database_phase;
  std::shared_ptr<RunTracker> runs = std::make_shared<RunTracker>();
};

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

  // The scheduler's entry of the job (0: none). Guarded by the device
  // service's job lock.
  cron::EntryID JobEntryID = 0;
  // Stops the realtime watcher of the job.
  std::stop_source realtimer;

 private:
  friend class JobRunContext;
  void Finished();  // back to "idle"

  std::shared_ptr<const JobRunnerEnv> env_;
  const JobDetail job_;
  mutable std::mutex locker_;  // guards status_
  std::string status_ = kRunnerIdle;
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
  // Sets the run's failure (used by the database phase).
  void Fail(Error err);
  void sendProgress();

  // Progress as the run sees it now.
  TaskResult Current() const;

 private:
  void before();
  void execBackupJob();
  void after();
  bool SkipRealtimeProgress() const;  // with mu_ held

  // One look at restic's new output: progress, deletion request, quota.
  struct Monitor;
  void Update(Monitor& m, bool last);

  std::shared_ptr<JobRunner> runner_;
  std::shared_ptr<const JobRunnerEnv> env_;
  const std::string session_key_;
  JobDetail job_;
  const std::string bearer_token_;
  config::RepoSection repo_;
  std::string snapshot_tag_;
  std::optional<TbBackupTask> task_;

  // Written by the monitor thread while the run thread and listeners read.
  mutable std::mutex mu_;
  std::int64_t progress_ = 0;
  std::optional<Error> err_;
  std::string status_;
  std::string snapshot_hash_;
  std::int64_t new_data_size_ = 0;
  std::int64_t total_data_size_ = 0;
  std::int64_t new_file_count_ = 0;
  std::vector<Listener> listeners_;
};

}  // namespace korva::services

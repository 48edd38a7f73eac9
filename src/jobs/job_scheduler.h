// The device's installed backup jobs and what makes them run: the cron
// scheduler (which also carries the agent's periodic entries), a
// realtime watcher thread for each enabled realtime job, and the task
// manager that knows the running tasks.
//
// Jobs come from the API server, all of the device's at once
// (addAllBackupJobs) or one again (reInstallJob); AddOrDeleteJob installs,
// updates (higher version) or removes (deleted flag) each by its record.
//
//   JobScheduler jobs(options);
//   jobs.Start();
//   jobs.addAllBackupJobs();
//   Result<TaskResult> first = jobs.runJob(session_key, job_id);
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "common/clock.h"
#include "common/cron.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/records.h"
#include "device/device_service.h"
#include "jobs/dump_files.h"
#include "jobs/job_runner.h"
#include "jobs/task_manager.h"

namespace korva::services {

struct JobSchedulerOptions {
  // Collaborators every runner shares; `tasks` is replaced by the
  // scheduler's own task manager, `reinstall` by its reInstallJob.
  JobRunnerEnv runner;
  // The bound device; nothing while the device may not work, which makes
  // addAllBackupJobs and reInstallJob refuse.
  std::function<std::optional<BoundDevice>()> bound_device;
  // Listeners every run reports to (the websocket hub).
  std::vector<Listener> run_listeners;
  // How often a realtime watcher looks for changes.
  std::chrono::milliseconds realtime_tick{std::chrono::seconds(10)};
  // The files the database runs write, which the realtime watchers pass
  // over; none when unset.
  const OwnFiles* own_files = nullptr;
  // Time source of the cron scheduler; the system clock when unset.
  Clock* clock = nullptr;
};

// A copy of what is installed for one job.
struct InstalledJob {
  JobDetail job;
  cron::EntryID entry = 0;  // the job's cron entry; 0 when it has none
  std::string status;       // the runner's: "idle" or "running"
};

class JobScheduler {
 public:
  explicit JobScheduler(JobSchedulerOptions options);
  // Stop().
  ~JobScheduler();
  JobScheduler(const JobScheduler&) = delete;
  JobScheduler& operator=(const JobScheduler&) = delete;

  // Starts the cron scheduler; entries added before wait for it.
  Status Start();
  // Ends the schedule for good: no entry starts again, the realtime
  // watchers end, later installations are refused; then waits for the
  // runs going on, however long they take (logging every minute). Runs use the
  // runner collaborators until they end, so their owner calls this before
  // they go away. A second call does nothing.
  void Stop();

  // A periodic entry of the device itself (clean-up, update check).
  Result<cron::EntryID> AddPeriodic(std::string_view schedule, std::function<void()> work);
  // Every cron entry, the jobs' and the periodic ones, ordered by id.
  std::vector<cron::EntryInfo> CronEntries() const;

  // Pulls the device's jobs from the server and installs each; a job that
  // fails to install doesn't stop the others.
  Status addAllBackupJobs();
  // Installs, updates (higher version) or removes (deleted flag) one job.
  Status AddOrDeleteJob(const TbBackupJob& job);
  // Pulls one job from the server again and installs it by its version.
  Status reInstallJob(std::int64_t job_id);
  // Runs a job now for a console session; answers the run's first report.
  Result<TaskResult> runJob(const std::string& session_key, std::int64_t job_id);
  Result<std::string> jobStatus(std::int64_t job_id);
  Status deleteJob(std::int64_t job_id);
  // The latest progress of a running task.
  Result<TaskResult> task(std::int64_t task_id);

  // What is installed for `job_id`, if anything.
  std::optional<InstalledJob> Installed(std::int64_t job_id) const;

 private:
  struct Watcher {
    std::thread thread;
    std::stop_source stop;
    std::shared_ptr<std::atomic<bool>> done;
  };

  std::shared_ptr<JobRunner> Find(std::int64_t job_id) const;
  Status Install(const TbBackupJob& job) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Ends a runner's schedule: its watcher or its cron entry.
  void Unschedule(JobRunner& runner) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  std::optional<BoundDevice> Bound(const char* action) const;

  JobSchedulerOptions options_;
  TaskManager tasks_;
  std::shared_ptr<JobRunnerEnv> runner_env_;
  std::unique_ptr<cron::Scheduler> cron_;

  // Held for the whole of AddOrDeleteJob and deleteJob, for lookups
  // otherwise; also guards each runner's JobEntryID.
  mutable korva::Mutex mu_;
  std::map<std::int64_t, std::shared_ptr<JobRunner>> jobs_ ABSL_GUARDED_BY(mu_);
  std::vector<Watcher> watchers_ ABSL_GUARDED_BY(mu_);  // joined by Stop
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace korva::services

/*
 * Keeps a map from job id to runner and ties the runner to what triggers it: a cron entry, a
 * watcher thread or a direct request through runJob. Job records pulled from the API server go
 * through AddOrDeleteJob, which compares versions and leaves the set-up to Install and the
 * tear-down to Unschedule. One mutex guards the map, the watcher list and the stopped flag; server
 * pulls and the wait for runs happen outside it, because a run may call back into reInstallJob,
 * which needs it. Removing a job ends its trigger, while a run going on keeps its own reference to
 * the runner.
 */
#include "jobs/job_scheduler.h"

#include <future>
#include <mutex>

#include <glog/logging.h>

#include "absl/time/clock.h"
#include "jobs/realtime_watcher.h"

namespace korva::services {

// The runners get a copy of the caller's environment with `tasks` and `reinstall` replaced;
// options_.runner stays as given and still supplies the API server for the pulls below.
JobScheduler::JobScheduler(JobSchedulerOptions options) : options_(std::move(options)) {
  for (Listener& l : options_.run_listeners) tasks_.AddListener(std::move(l));
  options_.run_listeners.clear();
  auto env = std::make_shared<JobRunnerEnv>(options_.runner);
  env->tasks = &tasks_;
  // The scheduler outlives the runs (Stop waits for them).
  env->reinstall = [this](std::int64_t job_id) { return reInstallJob(job_id); };
  runner_env_ = std::move(env);
  cron_ = std::make_unique<cron::Scheduler>(
      options_.clock != nullptr ? *options_.clock : SystemClock(), absl::LocalTimeZone());
}

JobScheduler::~JobScheduler() { Stop(); }

Status JobScheduler::Start() { return cron_->Start(); }

void JobScheduler::Stop() {
  std::vector<Watcher> watchers;
  {
    // The lock covers only the flag and the swap. Waiting for runs under it could deadlock: a run
    // that reinstalls its job needs mu_ in AddOrDeleteJob before it can end.
    korva::MutexLock lock(&mu_);
    if (stopped_) return;
    stopped_ = true;
    watchers.swap(watchers_);
  }
  // The triggers end before the wait below; in the other order a cron entry or a watcher could
  // start a run after the count had reached zero.
  cron_->Stop();
  for (Watcher& w : watchers) {
    w.stop.request_stop();
    w.thread.join();
  }
  // Runs use this scheduler's collaborators until they end, so giving up
  // would leave them pointing at freed objects: wait, and say why.
  while (!runner_env_->runs->WaitIdle(std::chrono::seconds(60))) {
    LOG(ERROR) << "backup runs still going on while the job scheduler ends";
  }
}

Result<cron::EntryID> JobScheduler::AddPeriodic(std::string_view schedule,
                                                std::function<void()> work) {
  return cron_->AddFunc(schedule, std::move(work));
}

std::vector<cron::EntryInfo> JobScheduler::CronEntries() const { return cron_->Entries(); }

// The shared reference keeps the runner usable after the lock is released, even if the job is
// removed meanwhile. Null when the job isn't installed.
std::shared_ptr<JobRunner> JobScheduler::Find(std::int64_t job_id) const {
  korva::MutexLock lock(&mu_);
  auto it = jobs_.find(job_id);
  return it == jobs_.end() ? nullptr : it->second;
}

std::optional<InstalledJob> JobScheduler::Installed(std::int64_t job_id) const {
  korva::MutexLock lock(&mu_);
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) return std::nullopt;
  return InstalledJob{it->second->job(), it->second->JobEntryID, it->second->status()};
}

std::optional<BoundDevice> JobScheduler::Bound(const char* action) const {
  std::optional<BoundDevice> device;
  if (options_.bound_device) device = options_.bound_device();
  if (!device) LOG(ERROR) << "[ " << action << " ] device is not in ok state, abort action";
  return device;
}

Status JobScheduler::addAllBackupJobs() {
  std::optional<BoundDevice> device = Bound("add all backup jobs");
  if (!device) return Error(code::kUnauthorized, "未认证或设备为绑定");
  Result<List<TbBackupJob>> jobs = options_.runner.api->Jobs(device->token, device->uuid, 0, -1);
  if (!jobs.ok()) {
    LOG(ERROR) << "[ add all backup jobs ] fail to pull jobs: " << jobs.error().Errmsg;
    return jobs.error();
  }
  LOG(INFO) << "[ add all backup jobs ] total jobs : " << jobs->TotalCount;
  for (const TbBackupJob& job : jobs->Data) {
    // A failure is only logged, so an OK result means that the list was pulled, not that each job
    // in it was installed.
    if (Status st = AddOrDeleteJob(job); !st.ok()) {
      LOG(ERROR) << "[ add all backup jobs ] fail to add job[" << job.ID
                 << "]: " << st.error().Errmsg;
    }
  }
  return OkStatus();
}

// The runner's stop source shares its state with the copy in watchers_, so the request reaches the
// thread. Joining is left to a later Install or to Stop. A "none" job has entry 0 and nothing to
// end.
void JobScheduler::Unschedule(JobRunner& runner) {
  if (runner.job().ScheduleType == "realtime") {
    runner.realtimer.request_stop();
  } else if (runner.JobEntryID != 0) {
    cron_->Remove(runner.JobEntryID);
  }
}

Status JobScheduler::Install(const TbBackupJob& job) {
  // Once stopped, nothing may start a watcher or an entry that no one
  // would end.
  if (stopped_) return FromError("添加任务失败: the job scheduler has stopped");
  auto runner = std::make_shared<JobRunner>(runner_env_, job);
  const std::string& type = runner->job().ScheduleType;
  // A paused realtime job gets no watcher but is still recorded in jobs_, so it can be looked up
  // and later replaced by a higher version.
  if (type == "realtime") {
    if (runner->job().IsEnabled) {
      RealtimeOptions ro;
      ro.tick = options_.realtime_tick;
      ro.own_files = options_.own_files;
      // Finished watchers (their job was removed) are let go here.
      std::erase_if(watchers_, [](Watcher& w) {
        // The flag is the last thing the thread sets, so this join under mu_ is brief. It must
        // precede the erase: destroying a joinable std::thread terminates the process.
        if (!w.done->load()) return false;
        w.thread.join();
        return true;
      });
      auto done = std::make_shared<std::atomic<bool>>(false);
      watchers_.push_back(Watcher{std::thread([runner, source = job.Source,
                                               stop = runner->realtimer.get_token(), ro, done] {
                                    WatchRealtime(runner, source, stop, ro);
                                    done->store(true);
                                  }),
                                  runner->realtimer, done});
    }
  } else if (type != "none") {
    // The entry holds the runner weakly, so it doesn't keep a removed job alive; a late firing
    // does nothing once the last reference is gone.
    std::weak_ptr<JobRunner> weak = runner;
    Result<cron::EntryID> id = cron_->AddFunc(runner->job().Cron, [weak] {
      if (auto r = weak.lock()) r->Run();
    });
    if (!id.ok()) {
      LOG(ERROR) << "fail to add backup job[" << job.ID << "]: " << id.error().Errmsg;
      return FromError("添加任务失败: " + id.error().Errmsg);
    }
    runner->JobEntryID = *id;
  }
  // Reached only when scheduling succeeded, so a refused cron expression leaves no runner in the
  // map.
  jobs_[job.ID] = std::move(runner);
  return OkStatus();
}

Status JobScheduler::AddOrDeleteJob(const TbBackupJob& job) {
  korva::MutexLock lock(&mu_);
  auto it = jobs_.find(job.ID);
  if (job.Deleted) {
    LOG(INFO) << "job[" << job.ID << "] is marked deleted in server.";
    if (it == jobs_.end()) {
      LOG(INFO) << "job[" << job.ID << "] does not exist on this device, ignore it.";
      return OkStatus();
    }
    Unschedule(*it->second);
    jobs_.erase(it);
    LOG(INFO) << "job[" << job.ID << "] is deleted from this device.";
    return OkStatus();
  }
  if (it != jobs_.end()) {
    // With version 5 installed, a record of version 5 or 4 changes nothing, while 6 replaces the
    // runner.
    if (it->second->job().Version >= job.Version) {
      LOG(INFO) << "job[id:" << job.ID << ", version:" << job.Version
                << ", cron-entry-id: " << it->second->JobEntryID << "] is already added";
      return OkStatus();
    }
    LOG(INFO) << "job[" << job.ID << "] has a new version and is needed to update";
    // The old trigger goes before the new one is set up, so the two never fire side by side.
    Unschedule(*it->second);
    jobs_.erase(it);
    if (Status s = Install(job); !s.ok()) {
      LOG(INFO) << "fail to update job[id:" << job.ID << ", version:" << job.Version << "]";
      return s;
    }
    LOG(INFO) << "update job[id:" << job.ID << ", version:" << job.Version << "]";
    return OkStatus();
  }
  if (Status s = Install(job); !s.ok()) {
    LOG(ERROR) << "fail to add job: " << s.error().Errmsg;
    return s;
  }
  LOG(INFO) << "add a new job[id:" << job.ID << "]";
  return OkStatus();
}

Status JobScheduler::reInstallJob(std::int64_t job_id) {
  std::optional<BoundDevice> device = Bound("reinstall-job");
  if (!device) return Error(code::kUnauthorized, "未认证或设备为绑定");
  // The pull runs without mu_, so a slow server doesn't block lookups.
  Result<TbBackupJob> job = options_.runner.api->Job(device->token, job_id);
  if (!job.ok()) {
    LOG(ERROR) << "[ reinstall-job ] fail to pull job[" << job_id << "]: " << job.error().Errmsg;
    return job.error();
  }
  if (Status s = AddOrDeleteJob(*job); !s.ok()) {
    LOG(ERROR) << "[ reinstall-job ] fail to add job[" << job_id << "]: " << s.error().Errmsg;
    return s;
  }
  return OkStatus();
}

Result<TaskResult> JobScheduler::runJob(const std::string& session_key, std::int64_t job_id) {
  std::shared_ptr<JobRunner> runner = Find(job_id);
  if (!runner) return Error(code::kBadRequest, "任务不存在");
  if (!runner->job().IsEnabled) return Error(code::kDecode, "任务已暂停,请先打开任务");
  Result<std::shared_ptr<JobRunContext>> ctx = runner->newRunContext(session_key);
  if (!ctx.ok()) {
    LOG(ERROR) << "[ run-job ] fail to create backup context: " << ctx.error().Errmsg;
    return ctx.error();
  }
  // The first report of the run answers the caller; later ones go only to
  // the other listeners.
  auto first = std::make_shared<std::promise<TaskResult>>();
  // The listener can be called long after runJob has returned, hence the shared ownership. The
  // flag is needed because a second set_value on the same promise throws.
  auto taken = std::make_shared<std::once_flag>();
  (*ctx)->AddListener([first, taken](const TaskResult& r) {
    std::call_once(*taken, [&] { first->set_value(r); });
  });
  std::future<TaskResult> answer = first->get_future();
  // The listener is attached before the launch, so the first report can't be missed; get() then
  // blocks the caller until it arrives.
  runner_env_->runs->Launch(*ctx);
  return answer.get();
}

Result<std::string> JobScheduler::jobStatus(std::int64_t job_id) {
  std::shared_ptr<JobRunner> runner = Find(job_id);
  if (!runner) {
    LOG(ERROR) << "[ job status ] job [" << job_id << "] doest not exist";
    return Error(code::kBadRequest, "任务不存在");
  }
  return runner->status();
}

// Removes the job from this device only; the server's record is left to the caller.
Status JobScheduler::deleteJob(std::int64_t job_id) {
  korva::MutexLock lock(&mu_);
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) return Error(code::kNotFound, "任务不存在");
  Unschedule(*it->second);
  jobs_.erase(it);
  return OkStatus();
}

Result<TaskResult> JobScheduler::task(std::int64_t task_id) {
  std::optional<TaskResult> t = tasks_.getTask(task_id);
  if (!t) return FromError("not exist");
  return *t;
}

}  // namespace korva::services

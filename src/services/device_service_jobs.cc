// The device's installed jobs: pulling them from the server, installing,
// updating and removing them by version and deleted flag, and the small
// operations the console uses on them.
#include <future>
#include <thread>

#include <glog/logging.h>

#include "services/device_service.h"
#include "services/realtime_watcher.h"

namespace korva::services {

// Hands out shared ownership, so a caller can go on using the runner after another thread has
// taken the job off the map. The lock covers the lookup alone; an unknown id gives nullptr.
std::shared_ptr<JobRunner> DeviceServiceImpl::Runner(std::int64_t job_id) {
  std::lock_guard lock(jobLocker_);
  auto it = backupJobs_.find(job_id);
  return it == backupJobs_.end() ? nullptr : it->second;
}

// Fails only when the device isn't ready or the list can't be pulled. A job that can't be added is
// logged and the loop goes on, so one bad job doesn't keep the rest from being installed. Jobs
// missing from the list stay installed: removal needs an entry with Deleted set.
Status DeviceServiceImpl::addAllBackupJobs() {
  if (!IsOK()) {
    LOG(ERROR) << "[ add all backup jobs ] device is not in ok state, abort action";
    return Error(code::kUnauthorized, "未认证或设备为绑定");
  }
  State s = Snapshot();
  Result<List<TbBackupJob>> jobs = api_.Jobs(s.token.Token, s.device_uuid, 0, -1);
  if (!jobs.ok()) {
    LOG(ERROR) << "[ add all backup jobs ] fail to pull jobs: " << jobs.error().Errmsg;
    return jobs.error();
  }
  LOG(INFO) << "[ add all backup jobs ] total jobs : " << jobs->TotalCount;
  for (const TbBackupJob& job : jobs->Data) {
    if (Status st = AddOrDeleteJob(job); !st.ok()) {
      LOG(ERROR) << "[ add all backup jobs ] fail to add job[" << job.ID
                 << "]: " << st.error().Errmsg;
    }
  }
  return OkStatus();
}

// Stops future triggers and leaves a run in progress alone. For a realtime job it asks the watcher
// to stop without waiting for its thread; install joins finished threads later. A JobEntryID of 0
// means that no cron entry was made. Callers hold jobLocker_.
void DeviceServiceImpl::unschedule(JobRunner& runner) {
  if (runner.job().ScheduleType == "realtime") {
    runner.realtimer.request_stop();
  } else if (runner.JobEntryID != 0) {
    cron_->Remove(runner.JobEntryID);
  }
}

// Builds a runner and connects it to its trigger: a watcher thread for "realtime", no trigger for
// "none", a cron entry for other types. A disabled realtime job gets a runner without a watcher.
// The map entry is written last, so a refused cron text leaves no half-installed job behind. The
// caller holds jobLocker_, which guards the map and watchers_ here.
Status DeviceServiceImpl::install(const TbBackupJob& job) {
  auto runner = std::make_shared<JobRunner>(runner_env_, job);
  const std::string& type = runner->job().ScheduleType;
  if (type == "realtime") {
    if (runner->job().IsEnabled) {
      RealtimeOptions ro;
      ro.tick = options_.realtime_tick;
      // Finished watchers (their job was removed) are let go here.
      std::erase_if(watchers_, [](Watcher& w) {
        // The flag is set as the thread's last step, so the join waits for little more than the
        // thread's exit. The join is needed because destroying a joinable std::thread ends the
        // process.
        if (!w.done->load()) return false;
        w.thread.join();
        return true;
      });
      // The flag lives on the heap because both the thread and the Watcher entry use it, and
      // entries move when the vector grows or is erased from.
      auto done = std::make_shared<std::atomic<bool>>(false);
      // The thread holds the runner itself, so a replaced runner lives until WatchRealtime
      // returns. Its token comes from the same stop source that unschedule triggers.
      watchers_.push_back(Watcher{
          std::thread([runner, source = job.Source, stop = runner->realtimer.get_token(), ro,
                       done] {
            WatchRealtime(runner, source, stop, ro);
            done->store(true);
          }),
          runner->realtimer, done});
    }
  } else if (type != "none") {
    // The cron function must not own the runner: a tick that fires after the runner is gone finds
    // the pointer expired and does nothing.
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
  backupJobs_[job.ID] = std::move(runner);
  return OkStatus();
}

// Brings the device in line with one job record: remove it when Deleted is set, replace it when
// the version is newer, add it when unknown. jobLocker_ is held from the lookup to the change, so
// two calls for the same job can't both install it.
Status DeviceServiceImpl::AddOrDeleteJob(const TbBackupJob& job) {
  std::lock_guard lock(jobLocker_);
  auto it = backupJobs_.find(job.ID);
  if (job.Deleted) {
    LOG(INFO) << "job[" << job.ID << "] is marked deleted in server.";
    if (it == backupJobs_.end()) {
      LOG(INFO) << "job[" << job.ID << "] does not exist on this device, ignore it.";
      return OkStatus();
    }
    unschedule(*it->second);
    backupJobs_.erase(it);
    LOG(INFO) << "job[" << job.ID << "] is deleted from this device.";
    return OkStatus();
  }
  if (it != backupJobs_.end()) {
    // With version 3 installed, a record of version 3 or 2 is ignored and one of version 4
    // replaces it.
    if (it->second->job().Version >= job.Version) {
      LOG(INFO) << "job[id:" << job.ID << ", version:" << job.Version
                << ", cron-entry-id: " << it->second->JobEntryID << "] is already added";
      return OkStatus();
    }
    LOG(INFO) << "job[" << job.ID << "] has a new version and is needed to update";
    // The old trigger goes before the new one is made, so the job is never scheduled twice. If
    // install then fails, no entry remains, and a later call with the same version takes the path
    // for a new job.
    unschedule(*it->second);
    backupJobs_.erase(it);
    if (Status s = install(job); !s.ok()) {
      LOG(INFO) << "fail to update job[id:" << job.ID << ", version:" << job.Version << "]";
      return s;
    }
    LOG(INFO) << "update job[id:" << job.ID << ", version:" << job.Version << "]";
    return OkStatus();
  }
  if (Status s = install(job); !s.ok()) {
    LOG(ERROR) << "fail to add job: " << s.error().Errmsg;
    return s;
  }
  LOG(INFO) << "add a new job[id:" << job.ID << "]";
  return OkStatus();
}

// Pulls the job's current record and hands it to AddOrDeleteJob, so an installed job changes only
// if the record has a higher version or is marked deleted. The pull is done before jobLocker_ is
// taken.
Status DeviceServiceImpl::reInstallJob(std::int64_t job_id) {
  if (!IsOK()) {
    LOG(ERROR) << "[ reinstall-job ] device is not in ok state, abort action";
    return Error(code::kUnauthorized, "未认证或设备为绑定");
  }
  Result<TbBackupJob> job = api_.Job(BearerToken().Token, job_id);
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

// Starts a run on request and blocks until its first report, which JobRunContext::before sends
// either as "running" or as "fail". The run itself goes on after the answer.
Result<TaskResult> DeviceServiceImpl::runJob(const std::string& session_key,
                                             std::int64_t job_id) {
  std::shared_ptr<JobRunner> runner = Runner(job_id);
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
  // The listener is called for each report, and a second set_value on a promise throws. Both
  // objects are shared because the listener outlives this call.
  auto taken = std::make_shared<std::once_flag>();
  (*ctx)->AddListener([first, taken](const TaskResult& r) {
    std::call_once(*taken, [&] { first->set_value(r); });
  });
  std::future<TaskResult> answer = first->get_future();
  // Launched only after the listener is in place, or the first report could pass unheard and the
  // caller would get a later one. A context from newRunContext must be launched, as the runner
  // stays busy until the run's end frees it.
  runner_env_->runs->Launch(*ctx);
  return answer.get();
}

Result<std::string> DeviceServiceImpl::jobStatus(std::int64_t job_id) {
  std::shared_ptr<JobRunner> runner = Runner(job_id);
  if (!runner) {
    LOG(ERROR) << "[ job status ] job [" << job_id << "] doest not exist";
    return Error(code::kBadRequest, "任务不存在");
  }
  return runner->status();
}

// Removes the job from this device without telling the server. A run in progress continues, since
// its context holds the runner. Unlike a deleted record in AddOrDeleteJob, an unknown id is an
// error here.
Status DeviceServiceImpl::deleteJob(std::int64_t job_id) {
  std::lock_guard lock(jobLocker_);
  auto it = backupJobs_.find(job_id);
  if (it == backupJobs_.end()) return Error(code::kNotFound, "任务不存在");
  unschedule(*it->second);
  backupJobs_.erase(it);
  return OkStatus();
}

Result<TaskResult> DeviceServiceImpl::task(std::int64_t task_id) {
  std::optional<TaskResult> t = task_manager_.getTask(task_id);
  if (!t) return FromError("not exist");
  return *t;
}

}  // namespace korva::services

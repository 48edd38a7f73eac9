/*
 * Carries out the console's operations on jobs, tasks and restorations by checking paths and then
 * passing the work to the API server, the device or the restore component. The server holds the
 * lasting records, while the device knows what is installed and running, so an update or a
 * deletion goes to the server first and to the device only once the server has accepted it.
 * Methods without a token parameter that need one take it from the bound device and fail early
 * when there is none. A failed step ends the operation without undoing the steps before it.
 */
#include "jobs/job_service.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <glog/logging.h>

namespace korva::services {
namespace {
// Not owned: whoever sets the pointer keeps the service alive while others may use it. Null until
// set.
std::atomic<JobService*> g_default{nullptr};

constexpr char kFileJob[] = "file";

// The sources of a job of `job_type`: each must be a host path, and those
// of a file job must exist.
Status CheckSources(std::string_view tag, const std::string& job_type,
                    const std::vector<std::string>& sources) {
  // Stops at the first bad path. Only "file" jobs need their sources to exist here; for other
  // types the form of the path is enough. stat follows symbolic links, so a dangling link counts
  // as missing.
  for (const std::string& path : sources) {
    std::string why = HostPathProblem(path);
    if (why.empty() && job_type == kFileJob) {
      struct stat st;
      if (::stat(path.c_str(), &st) != 0) why = "stat " + path + ": " + std::strerror(errno);
    }
    if (!why.empty()) {
      LOG(ERROR) << tag << " fail to check dir[ " << path << " ]: " << why;
      return Error(code::kBadRequest, "待备份目录错误: " + why);
    }
  }
  return OkStatus();
}

}  // namespace

// Returns the reason a path is refused, or an empty string when its form is acceptable: "data/a"
// is refused, "/data/a" passes. Existence isn't looked at.
std::string HostPathProblem(const std::string& path) {
  // C functions stop at a NUL, so stat would look at a shorter path than the one stored: "/data",
  // a NUL and "x" would be checked as "/data".
  if (path.find('\0') != std::string::npos) return "路径中含有空字符";
  // The test for empty must come first, since front() on an empty string is undefined.
  if (path.empty() || path.front() != '/') return "不是绝对路径: " + path;
  return "";
}

JobService* DefaultJobService() { return g_default.load(); }
void SetDefaultJobService(JobService* service) { g_default.store(service); }

// `api` and `device` are kept as references and must outlive the service; `restores` is owned. An
// empty `remove_snapshot` or a null `restores` is allowed, and the methods check for it.
JobServiceImpl::JobServiceImpl(apiserver::ApiServerService& api, DeviceService& device,
                               std::function<void(const TaskResult&)> remove_snapshot,
                               std::unique_ptr<SnapshotRestores> restores)
    : api_(api),
      device_(device),
      remove_snapshot_(std::move(remove_snapshot)),
      restores_(std::move(restores)) {}

Result<TbBackupJob> JobServiceImpl::CreateJob(const std::string& token,
                                              const CreateJobReqForApiServer& req) {
  // An empty list would pass CheckSources, whose loop then has nothing to refuse, so it is caught
  // here.
  if (req.Source.empty()) {
    LOG(ERROR) << "[ create-job ] sources is empty";
    return Error(code::kBadRequest, "待备份目录未设置");
  }
  if (Status s = CheckSources("[ create-job ]", req.JobType, req.Source); !s.ok()) return s.error();
  return api_.CreateJob(token, req);
}

Result<TbBackupJob> JobServiceImpl::Job(const std::string& token, std::int64_t job_id) {
  return api_.Job(token, job_id);
}

Result<List<TbBackupJob>> JobServiceImpl::Jobs(const std::string& token,
                                               const std::string& device_uuid, std::int64_t page,
                                               std::int64_t per_page) {
  return api_.Jobs(token, device_uuid, page, per_page);
}

Result<TaskResult> JobServiceImpl::RunJob(const std::string& session_key, std::int64_t job_id) {
  return device_.runJob(session_key, job_id);
}

Result<TaskResult> JobServiceImpl::Task(const std::string& token, std::int64_t task_id) {
  // The device has the current progress of a running task. Any error from it, such as a task that
  // isn't running, leads to the server's record instead.
  if (Result<TaskResult> running = device_.task(task_id); running.ok()) return running;
  return api_.Task(token, task_id);
}

Result<List<TaskResult>> JobServiceImpl::Tasks(const std::string& token, std::int64_t job_id,
                                               std::int64_t page, std::int64_t per_page) {
  return api_.Tasks(token, job_id, page, per_page);
}

// An unknown job gives an empty string, not an error, so callers can't learn the reason from the
// result.
std::string JobServiceImpl::JobStatus(std::int64_t job_id) {
  Result<std::string> s = device_.jobStatus(job_id);
  return s.ok() ? *s : std::string();
}

Status JobServiceImpl::DeleteTask(std::int64_t task_id) {
  Result<DeviceInfo> device = device_.GetDevice();
  if (!device.ok()) {
    LOG(ERROR) << "[ delete-task ] device error:" << device.error().Errmsg;
    return FromError(device.error());
  }
  if (Status s = api_.DeleteTask(device->BearerToken, task_id); !s.ok()) {
    LOG(ERROR) << "fail to delete task[" << task_id << "]: " << s.error().Errmsg;
    return FromError(s.error());
  }
  Result<TaskResult> task = api_.Task(device->BearerToken, task_id);
  // The task is already deleted on the server by now, so failing to read its record only skips the
  // snapshot callback; the call still succeeds.
  if (task.ok() && remove_snapshot_) remove_snapshot_(*task);
  return OkStatus();
}

Status JobServiceImpl::UpdateJob(std::int64_t job_id, const JobUpdateReq& req) {
  Result<DeviceInfo> device = device_.GetDevice();
  if (!device.ok()) {
    LOG(ERROR) << "[ update-job ] device error: " << device.error().Errmsg;
    return FromError(device.error());
  }
  // The request's new sources are judged by the job type on the server, which costs an extra
  // fetch. Without new sources there is nothing to check and the fetch is skipped.
  if (!req.Source.empty()) {
    Result<TbBackupJob> job = api_.Job(device->BearerToken, job_id);
    if (!job.ok()) {
      LOG(ERROR) << "[ update-job ] fail to get job[" << job_id << "]: " << job.error().Errmsg;
      return FromError(job.error());
    }
    if (Status s = CheckSources("[ update-job ]", job->Type, req.Source); !s.ok()) return s;
  }
  if (Status s = api_.UpdateJob(device->BearerToken, job_id, req); !s.ok()) {
    LOG(ERROR) << "[ update-job ] fail to update job[" << job_id << "]: " << s.error().Errmsg;
    return FromError(s.error());
  }
  // Makes the device pull the changed record. If this fails, the server keeps the update and the
  // caller gets the error.
  if (Status s = device_.reInstallJob(job_id); !s.ok()) {
    LOG(ERROR) << "[ update-job ] fail to update job[" << job_id << "]: " << s.error().Errmsg;
    return FromError(s.error());
  }
  return OkStatus();
}

Status JobServiceImpl::DeleteJob(std::int64_t job_id) {
  Result<DeviceInfo> device = device_.GetDevice();
  if (!device.ok()) {
    LOG(ERROR) << "[ delete-job ] device error: " << device.error().Errmsg;
    return FromError(device.error());
  }
  if (Status s = api_.DeleteJob(device->BearerToken, job_id); !s.ok()) {
    LOG(ERROR) << "[ delete-job ] fail to delete job[" << job_id << "]: " << s.error().Errmsg;
    return FromError(s.error());
  }
  // Comes second so that a refusal by the server leaves the job installed. An error here means
  // that the server's record is gone but the device couldn't remove its own.
  if (Status s = device_.deleteJob(job_id); !s.ok()) {
    LOG(ERROR) << "fail to remove job:" << job_id << " " << s.error().Errmsg;
    return FromError(s.error());
  }
  return OkStatus();
}

Status JobServiceImpl::Restore(std::int64_t task_id, const std::string& session_key,
                               const std::string& snapshot_id, const std::string& target,
                               const std::string& backup_type,
                               const std::vector<std::string>& paths) {
  if (std::string why = HostPathProblem(target); !why.empty()) {
    LOG(ERROR) << "[ restore ] target error: " << why;
    return Error(code::kBadRequest, "恢复目录错误: " + why);
  }
  // Paths are checked for form only, and before anything starts, so one bad entry refuses the
  // whole request. An empty list passes and is handed on as it is.
  for (const std::string& path : paths) {
    if (std::string why = HostPathProblem(path); !why.empty()) {
      LOG(ERROR) << "[ restore ] path error: " << why;
      return Error(code::kBadRequest, "恢复路径错误: " + why);
    }
  }
  Result<Repo> repo = device_.RepoConfig();
  if (!repo.ok()) {
    LOG(ERROR) << "[ restore ] fail to get repo config: " << repo.error().Errmsg;
    return FromError(repo.error());
  }
  if (!restores_) return FromError("[ restore ] no restorations on this agent");
  return restores_->Start(task_id, session_key, snapshot_id, target, backup_type, *repo, paths);
}

namespace {

// Stopping or querying on an agent without a restore component answers "not found", as no
// restoration can be running there.
Error NoRestores(std::int64_t task_id) {
  return Error(code::kNotFound, "任务" + std::to_string(task_id) + "没有正在运行的恢复");
}

}  // namespace

Status JobServiceImpl::StopRestore(std::int64_t task_id, const std::string& session_key) {
  if (!restores_) return NoRestores(task_id);
  return restores_->Stop(task_id, session_key);
}

Result<boost::json::object> JobServiceImpl::RestoreRecord(std::int64_t task_id,
                                                          const std::string& session_key) {
  if (!restores_) return NoRestores(task_id);
  return restores_->Last(task_id, session_key);
}

}  // namespace korva::services

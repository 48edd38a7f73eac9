// The job facade of the web console: the API server's job and task records
// and the device's installed jobs, kept in step.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "apiserver/api_server_service.h"
#include "common/error.h"
#include "common/records.h"
#include "common/response.h"
#include "device/device_service.h"

namespace korva::services {

class JobService {
 public:
  virtual ~JobService() = default;

  virtual Result<TbBackupJob> CreateJob(const std::string& token,
                                        const CreateJobReqForApiServer& req) = 0;
  virtual Status DeleteJob(std::int64_t job_id) = 0;
  virtual Status DeleteTask(std::int64_t task_id) = 0;
  virtual Result<TbBackupJob> Job(const std::string& token, std::int64_t job_id) = 0;
  // The runner's state; empty when the job isn't installed.
  virtual std::string JobStatus(std::int64_t job_id) = 0;
  virtual Result<List<TbBackupJob>> Jobs(const std::string& token, const std::string& device_uuid,
                                         std::int64_t page, std::int64_t per_page) = 0;
  virtual Result<TaskResult> RunJob(const std::string& session_key, std::int64_t job_id) = 0;
  virtual Result<TaskResult> Task(const std::string& token, std::int64_t task_id) = 0;
  virtual Result<List<TaskResult>> Tasks(const std::string& token, std::int64_t job_id,
                                         std::int64_t page, std::int64_t per_page) = 0;
  // Sources, when the request carries them, are checked as CreateJob
  // checks them (the job's type read from the API server).
  virtual Status UpdateJob(std::int64_t job_id, const JobUpdateReq& req) = 0;
  // Starts restoring the task's snapshot (`snapshot_id`) into `target` on a
  // thread of its own; its one outcome record goes to the restore listener
  // with `session_key`. Fails when the target or a path is no host path
  // (HostPathProblem), the repository is unavailable or the task is being
  // restored already.
  virtual Status Restore(std::int64_t task_id, const std::string& session_key,
                         const std::string& snapshot_id, const std::string& target,
                         const std::string& backup_type, const std::vector<std::string>& paths) = 0;
  // Stops the task's restore that the console session `session_key`
  // started; (1, 100404) when none of that session runs.
  virtual Status StopRestore(std::int64_t task_id, const std::string& session_key) = 0;
  // The last record the restore listener got of the task's restore that
  // the session started (running or its outcome), as JSON; (1, 100404)
  // when there is none.
  virtual Result<boost::json::object> RestoreRecord(std::int64_t task_id,
                                                    const std::string& session_key) = 0;
};

// The restorations the facade starts.
class SnapshotRestores {
 public:
  virtual ~SnapshotRestores() = default;
  // Starts restoring the task's snapshot (`snapshot_id`) into `target` from
  // `repo` (the credentials in open form) on a thread of its own; its one
  // outcome record goes to the restore listener with `session_key`. Fails
  // when the task is being restored already or no thread starts.
  virtual Status Start(std::int64_t task_id, const std::string& session_key,
                       const std::string& snapshot_id, const std::string& target,
                       const std::string& backup_type, const Repo& repo,
                       const std::vector<std::string>& paths) = 0;
  // As JobService::StopRestore and JobService::RestoreRecord.
  virtual Status Stop(std::int64_t task_id, const std::string& session_key) = 0;
  virtual Result<boost::json::object> Last(std::int64_t task_id,
                                           const std::string& session_key) = 0;
};

class JobServiceImpl : public JobService {
 public:
  // `remove_snapshot` queues the removal of a deleted task's snapshot;
  // `restores` runs the restorations (none without it). Destroying the
  // service destroys `restores`.
  JobServiceImpl(apiserver::ApiServerService& api, DeviceService& device,
                 std::function<void(const TaskResult&)> remove_snapshot = {},
                 std::unique_ptr<SnapshotRestores> restores = nullptr);

  Result<TbBackupJob> CreateJob(const std::string& token,
                                const CreateJobReqForApiServer& req) override;
  Status DeleteJob(std::int64_t job_id) override;
  Status DeleteTask(std::int64_t task_id) override;
  Result<TbBackupJob> Job(const std::string& token, std::int64_t job_id) override;
  std::string JobStatus(std::int64_t job_id) override;
  Result<List<TbBackupJob>> Jobs(const std::string& token, const std::string& device_uuid,
                                 std::int64_t page, std::int64_t per_page) override;
  Result<TaskResult> RunJob(const std::string& session_key, std::int64_t job_id) override;
  Result<TaskResult> Task(const std::string& token, std::int64_t task_id) override;
  Result<List<TaskResult>> Tasks(const std::string& token, std::int64_t job_id, std::int64_t page,
                                 std::int64_t per_page) override;
  Status UpdateJob(std::int64_t job_id, const JobUpdateReq& req) override;
  Status Restore(std::int64_t task_id, const std::string& session_key,
                 const std::string& snapshot_id, const std::string& target,
                 const std::string& backup_type, const std::vector<std::string>& paths) override;
  Status StopRestore(std::int64_t task_id, const std::string& session_key) override;
  Result<boost::json::object> RestoreRecord(std::int64_t task_id,
                                            const std::string& session_key) override;

 private:
  apiserver::ApiServerService& api_;
  DeviceService& device_;
  std::function<void(const TaskResult&)> remove_snapshot_;
  std::unique_ptr<SnapshotRestores> restores_;
};

// Why `path` can't name a folder of this host: it holds a NUL byte (the
// system would only see what comes before it) or it isn't absolute (it
// would be taken from the agent's working directory). Empty when it can.
std::string HostPathProblem(const std::string& path);

JobService* DefaultJobService();
void SetDefaultJobService(JobService* service);

}  // namespace korva::services

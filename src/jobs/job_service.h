// The job facade of the web console: the API server's job and task records
// and the device's installed jobs, kept in step.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "apiserver/api_server_service.h"
#include "common/error.h"
#include "common/records.h"
#include "common/response.h"
#include "device/device_service.h"
#include "browse/restore.h"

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
  virtual Result<List<TbBackupJob>> Jobs(const std::string& token,
                                         const std::string& device_uuid, std::int64_t page,
                                         std::int64_t per_page) = 0;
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
                         const std::string& backup_type,
                         const std::vector<std::string>& paths) = 0;
};

// Where restorations report and how they run restic.
struct RestoreOptions {
  // Receives every restoration's outcome as JSON with the session key of
  // the console that asked for it (the websocket hub's restore listener).
  std::function<void(const std::string& session_key, const boost::json::value& progress)>
      listener;
  RestoreTool tool;  // real restic when left unset
};

class JobServiceImpl : public JobService {
 public:
  // `remove_snapshot` queues the removal of a deleted task's snapshot.
  // Destroying the service waits for the restorations it started.
  JobServiceImpl(apiserver::ApiServerService& api, DeviceService& device,
                 std::function<void(const TaskResult&)> remove_snapshot = {},
                 RestoreOptions restore = {});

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
  Result<List<TaskResult>> Tasks(const std::string& token, std::int64_t job_id,
                                 std::int64_t page, std::int64_t per_page) override;
  Status UpdateJob(std::int64_t job_id, const JobUpdateReq& req) override;
  Status Restore(std::int64_t task_id, const std::string& session_key,
                 const std::string& snapshot_id, const std::string& target,
                 const std::string& backup_type, const std::vector<std::string>& paths) override;

 private:
  apiserver::ApiServerService& api_;
  DeviceService& device_;
  std::function<void(const TaskResult&)> remove_snapshot_;
  std::function<void(const std::string&, const boost::json::value&)> restore_listener_;
  RestoreManager manager_;
};

// Why `path` can't name a folder of this host: it holds a NUL byte (the
// system would only see what comes before it) or it isn't absolute (it
// would be taken from the agent's working directory). Empty when it can.
std::string HostPathProblem(const std::string& path);

JobService* DefaultJobService();
void SetDefaultJobService(JobService* service);

}  // namespace korva::services

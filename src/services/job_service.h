// The job facade of the web console: the API server's job and task records
// and the device's installed jobs, kept in step.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "apiserver/api_server_service.h"
#include "common/error.h"
#include "common/records.h"
#include "common/response.h"
#include "services/device_service.h"

namespace korva::services {

// An abstract interface, so callers depend on the operations and not on how they are carried out.
// Failures come back inside Result or Status, which has to be checked before a value is used.
class JobService {
 public:
  // Virtual so that deleting an implementation through a JobService pointer runs the derived
  // destructor.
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
  // Takes a session key where the record queries take a token. Both are plain strings, so mixing
  // them up still compiles.
  virtual Result<TaskResult> RunJob(const std::string& session_key, std::int64_t job_id) = 0;
  // Looks up by task id, while Tasks below filters by job id; both are 64-bit integers, so the
  // compiler won't catch a swap.
  virtual Result<TaskResult> Task(const std::string& token, std::int64_t task_id) = 0;
  virtual Result<List<TaskResult>> Tasks(const std::string& token, std::int64_t job_id,
                                         std::int64_t page, std::int64_t per_page) = 0;
  virtual Status UpdateJob(std::int64_t job_id, const JobUpdateReq& req) = 0;
};

// Keeps references to the two collaborators it is built with, so both must outlive it.
class JobServiceImpl : public JobService {
 public:
  // `remove_snapshot` queues the removal of a deleted task's snapshot.
  JobServiceImpl(apiserver::ApiServerService& api, DeviceService& device,
                 std::function<void(const TaskResult&)> remove_snapshot = {});

  Result<TbBackupJob> CreateJob(const std::string& token,
                                const CreateJobReqForApiServer& req) override;
  Status DeleteJob(std::int64_t job_id) override;
  Status DeleteTask(std::int64_t task_id) override;
  Result<TbBackupJob> Job(const std::string& token, std::int64_t job_id) override;
  // A plain string leaves no room for an error.
  std::string JobStatus(std::int64_t job_id) override;
  Result<List<TbBackupJob>> Jobs(const std::string& token, const std::string& device_uuid,
                                 std::int64_t page, std::int64_t per_page) override;
  Result<TaskResult> RunJob(const std::string& session_key, std::int64_t job_id) override;
  Result<TaskResult> Task(const std::string& token, std::int64_t task_id) override;
  Result<List<TaskResult>> Tasks(const std::string& token, std::int64_t job_id,
                                 std::int64_t page, std::int64_t per_page) override;
  Status UpdateJob(std::int64_t job_id, const JobUpdateReq& req) override;

 private:
  apiserver::ApiServerService& api_;
  DeviceService& device_;
  // Empty when the constructor's last argument is left out. Calling an empty std::function throws,
  // so it has to be tested before use.
  std::function<void(const TaskResult&)> remove_snapshot_;
};

JobService* DefaultJobService();
// Takes the interface type, so an implementation other than JobServiceImpl can be installed too.
void SetDefaultJobService(JobService* service);

}  // namespace korva::services

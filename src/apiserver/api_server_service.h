// The central API server's operations as the agent calls them.
//
// Callers depend on `ApiServerService` and receive it through their
// constructors, so tests can hand them a fake (tests/support). The
// process-wide instance is `DefaultApiServerService()`.
//
// Every operation is one HTTP exchange; none retries. An answer with HTTP
// status 200 is a success whatever its "errcode" says, and a missing "data"
// gives zero values. A failure is the shared `Error`: the API server's own
// code and message when it answered with a JSON error, else the REST
// client's (see rest/simple_rest.h). Operations keep no state and may be
// called from any number of threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/records.h"
#include "common/response.h"

namespace korva::apiserver {

// The client version announced to the API server.
inline constexpr char kClientVersion[] = "v1.5.0";
inline constexpr char kUserAgent[] = "Backup/Pc/Windows/vertion:v1.5.0";

using Captcha = std::map<std::string, std::string>;

class ApiServerService {
 public:
  virtual ~ApiServerService() = default;

  // Operations in the order of the server's interface. `token` is the bearer
  // token the calling service chose (the device's or the console user's).
  virtual korva::Result<TbClientVersion> CheckUpdate(const std::string& token) = 0;
  virtual korva::Result<TbBackupJob> CreateJob(const std::string& token,
                                               const CreateJobReqForApiServer& job) = 0;
  virtual korva::Result<TbBackupTask> CreateTask(const std::string& token, std::int64_t job_id) = 0;
  virtual Status DeleteJob(const std::string& token, std::int64_t job_id) = 0;
  virtual Status DeleteTask(const std::string& token, std::int64_t task_id) = 0;
  // Nothing on failure; the failure is only logged.
  virtual std::optional<Captcha> GenerateCaptcha() = 0;
  virtual korva::Result<std::vector<TaskResult>> GetDeletedTasks(const std::string& token,
                                                                 const std::string& device_uuid,
                                                                 std::int64_t page,
                                                                 std::int64_t per_page) = 0;
  virtual korva::Result<DeviceInfo> GetDeviceByUUID(const std::string& token,
                                                    const std::string& uuid) = 0;
  // Only the user id is sent; the server's own paging applies.
  virtual korva::Result<List<Device>> GetDevices(const std::string& token, std::int64_t user_id,
                                                 std::int64_t page, std::int64_t per_page) = 0;
  virtual korva::Result<UserInfo> GetUser(const std::string& token, std::int64_t user_id) = 0;
  // The first backend of the user's list; all zero when the list is empty.
  virtual korva::Result<UserStorageBackend> GetUserStorageBackend(const std::string& token,
                                                                  std::int64_t user_id) = 0;
  virtual korva::Result<InitDeviceData> InitDevice(const std::string& token,
                                                   const DeviceInfo& device) = 0;
  virtual korva::Result<TbBackupJob> Job(const std::string& token, std::int64_t job_id) = 0;
  // Always asks for 1000 jobs per page, whatever `per_page` says.
  virtual korva::Result<List<TbBackupJob>> Jobs(const std::string& token,
                                                const std::string& device_uuid, std::int64_t page,
                                                std::int64_t per_page) = 0;
  virtual korva::Result<TokenData> Login(const std::string& username, const std::string& password,
                                         const std::string& captcha_id,
                                         const std::string& captcha_value,
                                         const std::string& client_type,
                                         const std::string& device_uuid) = 0;
  virtual korva::Result<TokenData> RefreshToken(const std::string& token) = 0;
  virtual Status ReportDeletedTaskResult(const std::string& token, std::int64_t task_id,
                                         const DeletedTaskResult& result) = 0;
  // Sent to the task named by `result.TaskID`.
  virtual Status ReportTask(const std::string& token, const TaskResultWithErrcode& result) = 0;
  virtual korva::Result<TaskResult> Task(const std::string& token, std::int64_t task_id) = 0;
  virtual korva::Result<List<TaskResult>> Tasks(const std::string& token, std::int64_t job_id,
                                                std::int64_t page, std::int64_t per_page) = 0;
  virtual Status UpdateJob(const std::string& token, std::int64_t job_id,
                           const JobUpdateReq& req) = 0;
};

// The process-wide instance: sends through the shared REST client to the
// `api-server` address of the process-wide configuration, read at each call.
// Created on first use; never replaced.
ApiServerService& DefaultApiServerService();

}  // namespace korva::apiserver

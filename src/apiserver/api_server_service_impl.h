// The API server's operations over the REST client.
#pragma once

#include <functional>
#include <string>

#include "apiserver/api_server_service.h"
#include "rest/http_client.h"
#include "rest/simple_rest.h"

namespace korva::apiserver {

// The `api-server` address of the process-wide configuration.
std::string ConfiguredBaseUrl();

// Carries out each operation as one request built by the private `Request`, from a base address
// looked up at that moment and a client borrowed for the life of the service. Both members are set
// in the constructor, whose defaults give the production wiring; passing others points the same
// code at another server or client.
class ApiServerServiceImpl : public ApiServerService {
 public:
  // `base_url` is asked at every call and prefixed to each path as it is
  // (no slash added or removed). `client` must outlive the service.
  explicit ApiServerServiceImpl(std::function<std::string()> base_url = ConfiguredBaseUrl,
                                const rest::HttpClient& client = rest::SharedClient());

  korva::Result<TbClientVersion> CheckUpdate(const std::string& token) override;
  korva::Result<TbBackupJob> CreateJob(const std::string& token,
                                       const CreateJobReqForApiServer& job) override;
  korva::Result<TbBackupTask> CreateTask(const std::string& token, std::int64_t job_id) override;
  Status DeleteJob(const std::string& token, std::int64_t job_id) override;
  Status DeleteTask(const std::string& token, std::int64_t task_id) override;
  std::optional<Captcha> GenerateCaptcha() override;
  korva::Result<std::vector<TaskResult>> GetDeletedTasks(const std::string& token,
                                                         const std::string& device_uuid,
                                                         std::int64_t page,
                                                         std::int64_t per_page) override;
  korva::Result<DeviceInfo> GetDeviceByUUID(const std::string& token,
                                            const std::string& uuid) override;
  // Since the paging arguments are not sent, asking for page 1 and then page 2 makes the same
  // request twice: a loop over pages would not advance.
  korva::Result<List<Device>> GetDevices(const std::string& token, std::int64_t user_id,
                                         std::int64_t page, std::int64_t per_page) override;
  korva::Result<UserInfo> GetUser(const std::string& token, std::int64_t user_id) override;
  // An empty list is still a success, so callers must look at the value as well as at `ok()`.
  korva::Result<UserStorageBackend> GetUserStorageBackend(const std::string& token,
                                                          std::int64_t user_id) override;
  korva::Result<InitDeviceData> InitDevice(const std::string& token,
                                           const DeviceInfo& device) override;
  korva::Result<TbBackupJob> Job(const std::string& token, std::int64_t job_id) override;
  // With pages counted from 1, page 2 with `per_page` 20 means jobs 1001 to 2000, not 21 to 40.
  korva::Result<List<TbBackupJob>> Jobs(const std::string& token, const std::string& device_uuid,
                                        std::int64_t page, std::int64_t per_page) override;
  // Six strings in a row: swapped arguments still compile, so keep the order.
  korva::Result<TokenData> Login(const std::string& username, const std::string& password,
                                 const std::string& captcha_id, const std::string& captcha_value,
                                 const std::string& client_type,
                                 const std::string& device_uuid) override;
  korva::Result<TokenData> RefreshToken(const std::string& token) override;
  Status ReportDeletedTaskResult(const std::string& token, std::int64_t task_id,
                                 const DeletedTaskResult& result) override;
  // Takes no separate id, unlike `ReportDeletedTaskResult`, so `TaskID` must be filled in before
  // the call.
  Status ReportTask(const std::string& token, const TaskResultWithErrcode& result) override;
  korva::Result<TaskResult> Task(const std::string& token, std::int64_t task_id) override;
  korva::Result<List<TaskResult>> Tasks(const std::string& token, std::int64_t job_id,
                                        std::int64_t page, std::int64_t per_page) override;
  Status UpdateJob(const std::string& token, std::int64_t job_id, const JobUpdateReq& req) override;

 private:
  // Returned by value, so concurrent operations share no request. A base ending in "/" and a path
  // starting with "/" give "//".
  rest::SimpleRest Request(const std::string& path) const;

  // Operations may run on several threads at once, so the callable must bear concurrent calls.
  std::function<std::string()> base_url_;
  // Borrowed, not owned: a temporary passed to the constructor would leave this dangling.
  const rest::HttpClient& client_;
};

}  // namespace korva::apiserver

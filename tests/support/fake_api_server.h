// Stand-ins for the API server in tests of the services that call it.
//
// MockApiServer: a gMock of the interface, for call-by-call expectations.
// FakeApiServer: a small stateful server in memory (devices, jobs, tasks)
// whose operations can be made to fail, and which remembers the calls it
// got; prefer it where the test is about state rather than one call.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>

#include "apiserver/api_server_service.h"

namespace korva::testing {

// Each method repeats a signature of the interface with override, so a change there stops the
// build here. Expectations match arguments by position, and many parameters share a type; the
// declarations of FakeApiServer below give their names.
class MockApiServer : public apiserver::ApiServerService {
 public:
  MOCK_METHOD(korva::Result<TbClientVersion>, CheckUpdate, (const std::string&), (override));
  MOCK_METHOD(korva::Result<TbBackupJob>, CreateJob,
              (const std::string&, const CreateJobReqForApiServer&), (override));
  MOCK_METHOD(korva::Result<TbBackupTask>, CreateTask, (const std::string&, std::int64_t),
              (override));
  MOCK_METHOD(Status, DeleteJob, (const std::string&, std::int64_t), (override));
  MOCK_METHOD(Status, DeleteTask, (const std::string&, std::int64_t), (override));
  MOCK_METHOD(std::optional<apiserver::Captcha>, GenerateCaptcha, (), (override));
  // The arguments are token, device UUID, page and per_page, in that order.
  MOCK_METHOD(korva::Result<std::vector<TaskResult>>, GetDeletedTasks,
              (const std::string&, const std::string&, std::int64_t, std::int64_t), (override));
  MOCK_METHOD(korva::Result<DeviceInfo>, GetDeviceByUUID, (const std::string&, const std::string&),
              (override));
  // The three integers are the user id, page and per_page; swapped matchers would still compile.
  MOCK_METHOD(korva::Result<List<Device>>, GetDevices,
              (const std::string&, std::int64_t, std::int64_t, std::int64_t), (override));
  MOCK_METHOD(korva::Result<UserInfo>, GetUser, (const std::string&, std::int64_t), (override));
  MOCK_METHOD(korva::Result<UserStorageBackend>, GetUserStorageBackend,
              (const std::string&, std::int64_t), (override));
  MOCK_METHOD(korva::Result<InitDeviceData>, InitDevice, (const std::string&, const DeviceInfo&),
              (override));
  MOCK_METHOD(korva::Result<TbBackupJob>, Job, (const std::string&, std::int64_t), (override));
  MOCK_METHOD(korva::Result<List<TbBackupJob>>, Jobs,
              (const std::string&, const std::string&, std::int64_t, std::int64_t), (override));
  // The six strings are username, password, captcha id, captcha value, client type and device
  // UUID.
  MOCK_METHOD(korva::Result<TokenData>, Login,
              (const std::string&, const std::string&, const std::string&, const std::string&,
               const std::string&, const std::string&),
              (override));
  MOCK_METHOD(korva::Result<TokenData>, RefreshToken, (const std::string&), (override));
  MOCK_METHOD(Status, ReportDeletedTaskResult,
              (const std::string&, std::int64_t, const DeletedTaskResult&), (override));
  MOCK_METHOD(Status, ReportTask, (const std::string&, const TaskResultWithErrcode&), (override));
  MOCK_METHOD(korva::Result<TaskResult>, Task, (const std::string&, std::int64_t), (override));
  MOCK_METHOD(korva::Result<List<TaskResult>>, Tasks,
              (const std::string&, std::int64_t, std::int64_t, std::int64_t), (override));
  MOCK_METHOD(Status, UpdateJob, (const std::string&, std::int64_t, const JobUpdateReq&),
              (override));
};

// Thread-safe. Tokens are not checked unless `RequireToken` names one.
class FakeApiServer : public apiserver::ApiServerService {
 public:
  FakeApiServer();

  // --- set-up and inspection -------------------------------------------
  // Every later call of `operation` (its name, e.g. "Jobs") fails with
  // `err` until ClearFailures; `times` > 0 limits it to that many calls.
  void FailOperation(const std::string& operation, Error err, int times = 0);
  // Also drops failures that still had calls left. The recorded calls and the required token stay.
  void ClearFailures();
  // Calls with another token fail with (1, 100401, "未认证").
  void RequireToken(std::string token);
  // Names of the operations called so far, oldest first.
  std::vector<std::string> Calls() const;
  // The (page, per_page) of the last "Jobs" or "Tasks" call.
  std::optional<std::pair<std::int64_t, std::int64_t>> LastPaging(
      const std::string& operation) const;

  // Returns the job as stored, which is how a test learns the assigned id. A job with an id
  // already in use replaces the old one.
  TbBackupJob AddJob(TbBackupJob job);  // assigns an id when 0
  // With `deleted` true the task starts in the state that DeleteTask would leave it in, so a test
  // can set up pending deletions directly.
  void PutTask(TaskResult task, bool deleted = false);
  // Filed by its DeviceUUID; a second device with the same one replaces the first.
  void AddDevice(DeviceInfo device);
  // One backend for the whole server: it is answered for whichever user id is asked.
  void SetStorage(UserStorageBackend backend);
  void SetVersion(TbClientVersion version);
  // Leave DeviceUUID empty in the answer to have InitDevice fill in that of the calling device.
  void SetInitDeviceAnswer(InitDeviceData answer);
  // A copy taken under the lock, with jobs marked deleted included, so a test can check Deleted
  // and Version on it.
  std::map<std::int64_t, TbBackupJob> JobsById() const;
  // In order of arrival, repeated reports for one task included.
  std::vector<TaskResultWithErrcode> Reports() const;
  // Keyed by task id, so only the latest report of each task is kept.
  std::map<std::int64_t, DeletedTaskResult> DeleteReports() const;

  // --- the interface ---------------------------------------------------
  korva::Result<TbClientVersion> CheckUpdate(const std::string& token) override;
  // The new job starts out enabled, with Version 1 and a fresh id.
  korva::Result<TbBackupJob> CreateJob(const std::string& token,
                                       const CreateJobReqForApiServer& job) override;
  // Fails with kNotFound when no job has this id; otherwise the task starts as "running" and stays
  // so until a report changes it.
  korva::Result<TbBackupTask> CreateTask(const std::string& token, std::int64_t job_id) override;
  Status DeleteJob(const std::string& token, std::int64_t job_id) override;
  Status DeleteTask(const std::string& token, std::int64_t task_id) override;
  std::optional<apiserver::Captcha> GenerateCaptcha() override;
  // The device UUID is not used to filter: tasks of all devices come back.
  korva::Result<std::vector<TaskResult>> GetDeletedTasks(const std::string& token,
                                                         const std::string& device_uuid,
                                                         std::int64_t page,
                                                         std::int64_t per_page) override;
  korva::Result<DeviceInfo> GetDeviceByUUID(const std::string& token,
                                            const std::string& uuid) override;
  korva::Result<List<Device>> GetDevices(const std::string& token, std::int64_t user_id,
                                         std::int64_t page, std::int64_t per_page) override;
  korva::Result<UserInfo> GetUser(const std::string& token, std::int64_t user_id) override;
  korva::Result<UserStorageBackend> GetUserStorageBackend(const std::string& token,
                                                          std::int64_t user_id) override;
  // Changes state as well as answering: the device is stored as if by AddDevice.
  korva::Result<InitDeviceData> InitDevice(const std::string& token,
                                           const DeviceInfo& device) override;
  korva::Result<TbBackupJob> Job(const std::string& token, std::int64_t job_id) override;
  korva::Result<List<TbBackupJob>> Jobs(const std::string& token, const std::string& device_uuid,
                                        std::int64_t page, std::int64_t per_page) override;
  korva::Result<TokenData> Login(const std::string& username, const std::string& password,
                                 const std::string& captcha_id, const std::string& captcha_value,
                                 const std::string& client_type,
                                 const std::string& device_uuid) override;
  korva::Result<TokenData> RefreshToken(const std::string& token) override;
  // Takes the task off the GetDeletedTasks list for good, as nothing removes a delete report
  // again.
  Status ReportDeletedTaskResult(const std::string& token, std::int64_t task_id,
                                 const DeletedTaskResult& result) override;
  Status ReportTask(const std::string& token, const TaskResultWithErrcode& result) override;
  korva::Result<TaskResult> Task(const std::string& token, std::int64_t task_id) override;
  korva::Result<List<TaskResult>> Tasks(const std::string& token, std::int64_t job_id,
                                        std::int64_t page, std::int64_t per_page) override;
  // Acts on JobStatus and JobName only.
  Status UpdateJob(const std::string& token, std::int64_t job_id, const JobUpdateReq& req) override;

 private:
  struct Failure {
    Error err;
    int remaining;  // 0: until cleared
  };
  // Records the call; returns the failure it must give, if any. Holds mu_.
  std::optional<Error> Enter(const std::string& operation, const std::string* token);

  // Guards all the fields below. Each public method locks it once and it is not recursive, so a
  // public method must not call another one. It is mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  // By operation name; a later call overwrites the earlier pair.
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> paging_;
  std::map<std::string, Failure> failures_;
  // Empty until RequireToken is called, which means that tokens are not compared.
  std::optional<std::string> token_;
  // Shared by jobs and tasks and kept above every id stored so far, whether assigned here or
  // chosen by the test.
  std::int64_t next_id_ = 1;
  std::map<std::int64_t, TbBackupJob> jobs_;
  std::map<std::int64_t, TaskResult> tasks_;
  // Has an entry for each id in tasks_, so whoever adds a task must set it too.
  std::map<std::int64_t, bool> task_deleted_;
  std::map<std::string, DeviceInfo> devices_;
  UserStorageBackend storage_;
  TbClientVersion version_;
  InitDeviceData init_answer_;
  std::vector<TaskResultWithErrcode> reports_;
  // An entry here also hides its task from GetDeletedTasks.
  std::map<std::int64_t, DeletedTaskResult> delete_reports_;
};

}  // namespace korva::testing

/*
 * Keeps jobs, tasks, devices and reports in maps under one mutex and answers the API server's
 * operations from them. Each operation takes the lock, passes through Enter, which records the
 * call and decides whether it must fail, and only then touches the state. Deletion is a mark and
 * not a removal: a deleted task moves from the Tasks list to the GetDeletedTasks list and leaves
 * that one when its delete report arrives. Tests fill the state with the set-up methods and read
 * back copies, so what they hold does not change under them.
 */
#include "support/fake_api_server.h"

#include <algorithm>

namespace korva::testing {
namespace {

// Cuts one page out of a full list, counting pages from 1. A page of 0 or less means the first,
// and a per_page of 0 or less means everything. With 5 items and per_page 2, page 3 starts at
// index 4 and holds one item, while page 4 is stopped by the check for the end (3 > 2) and comes
// back empty.
template <class T>
std::vector<T> Page(const std::vector<T>& all, std::int64_t page, std::int64_t per_page) {
  if (page <= 0) page = 1;
  if (per_page <= 0) return all;
  std::vector<T> out;
  const auto size = static_cast<std::int64_t>(all.size());
  // Past the end (checked first: huge pages must not overflow).
  if (page - 1 > size / per_page) return out;
  // The bound is written as a difference from the start, so it doesn't add per_page to the start,
  // a sum that could overflow for a huge per_page.
  for (std::int64_t i = (page - 1) * per_page; i < size && i - (page - 1) * per_page < per_page;
       ++i) {
    out.push_back(all[static_cast<size_t>(i)]);
  }
  return out;
}

Error NotFound(const std::string& what) { return Error(code::kNotFound, what + " not found"); }

}  // namespace

FakeApiServer::FakeApiServer() = default;

// A second call for the same operation replaces the earlier failure together with its remaining
// count. The name is not checked: it has to match the string that the operation passes to Enter,
// or the failure never fires.
void FakeApiServer::FailOperation(const std::string& operation, Error err, int times) {
  std::lock_guard lock(mu_);
  failures_[operation] = Failure{std::move(err), times};
}

void FakeApiServer::ClearFailures() {
  std::lock_guard lock(mu_);
  failures_.clear();
}

void FakeApiServer::RequireToken(std::string token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
}

// Gives nullopt for an operation that has not recorded its paging; only Jobs and Tasks do, and
// only when the call got past Enter.
std::optional<std::pair<std::int64_t, std::int64_t>> FakeApiServer::LastPaging(
    const std::string& operation) const {
  std::lock_guard lock(mu_);
  auto it = paging_.find(operation);
  if (it == paging_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> FakeApiServer::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// Takes the next free id for a job without one and moves the counter past an id chosen by the
// test. On a new server a job with ID 0 becomes 1 and the counter stands at 2; adding a job with
// ID 10 then moves it to 11, so later ids can't collide with it.
TbBackupJob FakeApiServer::AddJob(TbBackupJob job) {
  std::lock_guard lock(mu_);
  if (job.ID == 0) job.ID = next_id_++;
  next_id_ = std::max(next_id_, job.ID + 1);
  jobs_[job.ID] = job;
  return job;
}

void FakeApiServer::PutTask(TaskResult task, bool deleted) {
  std::lock_guard lock(mu_);
  if (task.TaskID == 0) task.TaskID = next_id_++;
  next_id_ = std::max(next_id_, task.TaskID + 1);
  // The mark is written before the task is moved into the map, and for every stored task, so a
  // repeated PutTask also resets whether the task counts as deleted.
  task_deleted_[task.TaskID] = deleted;
  tasks_[task.TaskID] = std::move(task);
}

void FakeApiServer::AddDevice(DeviceInfo device) {
  std::lock_guard lock(mu_);
  devices_[device.DeviceUUID] = std::move(device);
}

void FakeApiServer::SetStorage(UserStorageBackend backend) {
  std::lock_guard lock(mu_);
  storage_ = backend;
}

void FakeApiServer::SetVersion(TbClientVersion version) {
  std::lock_guard lock(mu_);
  version_ = std::move(version);
}

void FakeApiServer::SetInitDeviceAnswer(InitDeviceData answer) {
  std::lock_guard lock(mu_);
  init_answer_ = std::move(answer);
}

std::map<std::int64_t, TbBackupJob> FakeApiServer::JobsById() const {
  std::lock_guard lock(mu_);
  return jobs_;
}

std::vector<TaskResultWithErrcode> FakeApiServer::Reports() const {
  std::lock_guard lock(mu_);
  return reports_;
}

std::map<std::int64_t, DeletedTaskResult> FakeApiServer::DeleteReports() const {
  std::lock_guard lock(mu_);
  return delete_reports_;
}

// The gate that each operation passes first, with mu_ already held. The call is recorded even when
// it then fails, so Calls counts attempts. A failure set by the test wins over the token check.
// Operations that need no token pass nullptr and skip that check.
std::optional<Error> FakeApiServer::Enter(const std::string& operation, const std::string* token) {
  calls_.push_back(operation);
  if (auto it = failures_.find(operation); it != failures_.end()) {
    // Copied out first, because the erase below destroys the entry that holds it.
    Error err = it->second.err;
    // With times = 2 the first call leaves 1 and the second reaches 0 and erases the entry, so the
    // third goes through. A count of 0 from the start fails the first test and stays until
    // ClearFailures.
    if (it->second.remaining > 0 && --it->second.remaining == 0) failures_.erase(it);
    return err;
  }
  if (token != nullptr && token_ && *token != *token_) {
    return Error(code::kUnauthorized, "未认证");
  }
  return std::nullopt;
}

korva::Result<TbClientVersion> FakeApiServer::CheckUpdate(const std::string& token) {
  std::lock_guard lock(mu_);
  if (auto e = Enter("CheckUpdate", &token)) return *e;
  return version_;
}

korva::Result<TbBackupJob> FakeApiServer::CreateJob(const std::string& token,
                                                    const CreateJobReqForApiServer& req) {
  std::lock_guard lock(mu_);
  if (auto e = Enter("CreateJob", &token)) return *e;
  TbBackupJob j;
  j.ID = next_id_++;
  j.JobName = req.JobName;
  j.Type = req.JobType;
  // The stored job holds its source list as JSON text, so the paths /a and /b become ["/a","/b"].
  boost::json::array src;
  for (const auto& s : req.Source) src.emplace_back(s);
  j.Source = boost::json::serialize(src);
  j.ScheduleType = req.ScheduleType;
  j.CronMonth = req.CronMonth;
  j.CronDay = req.CronDay;
  j.CronWeek = req.CronWeek;
  j.CronHour = req.CronHour;
  j.CronMinute = req.CronMinute;
  j.CronSecond = req.CronSecond;
  j.CronInterval = req.CronInterval;
  j.IsEnabled = true;
  j.Version = 1;
  jobs_[j.ID] = j;
  return j;
}

// One call creates two records under the same id: the TbBackupTask that the caller gets and a
// TaskResult kept in tasks_, which Task and Tasks answer from and ReportTask updates. The job must
// exist, but one marked deleted is still accepted.
korva::Result<TbBackupTask> FakeApiServer::CreateTask(const std::string& token,
                                                      std::int64_t job_id) {
  std::lock_guard lock(mu_);
  if (auto e = Enter("CreateTask", &token)) return *e;
  auto j = jobs_.find(job_id);
  if (j == jobs_.end()) return NotFound("job");
  TbBackupTask t;
  t.ID = next_id_++;
  t.BackupJobID = job_id;
  t.DeviceID = j->second.DeviceID;
  t.UserID = j->second.UserID;
  t.JobType = j->second.Type;
  t.Status = "running";
  // A task carries its job's database settings.
  t.FileType = j->second.FileType;
  t.DataBasename = j->second.DataBasename;
  t.UserName = j->second.UserName;
  t.Host = j->second.Host;
  t.Pwd = j->second.Pwd;
  t.Port = j->second.Port;
  TaskResult r;
  r.TaskID = t.ID;
  r.JobID = job_id;
  r.Type = t.JobType;
  r.Status = t.Status;
  tasks_[t.ID] = r;
  task_deleted_[t.ID] = false;
  return t;
}

Status FakeApiServer::DeleteJob(const std::string& token, std::int64_t job_id) {
  std::lock_guard lock(mu_);
  if (auto e = Enter("DeleteJob", &token)) return *e;
  auto j = jobs_.find(job_id);
  if (j == jobs_.end()) return NotFound("job");
  // The job stays in the map, so Job and Jobs go on returning it, now with Deleted set and a
  // higher Version by which a caller can notice the change.
  j->second.Deleted = true;
  j->second.Version++;
  return OkStatus();
}

Status FakeApiServer::DeleteTask(const std::string& token, std::int64_t task_id) {
  std::lock_guard lock(mu_);
  if (auto e = Enter("DeleteTask", &token)) return *e;
  if (!tasks_.count(task_id)) return NotFound("task");
  // Only the mark changes. Task still finds the task by id, Tasks leaves it out, and
  // GetDeletedTasks offers it.
  task_deleted_[task_id] = true;
  return OkStatus();
}

std::optional<apiserver::Captcha> FakeApiServer::GenerateCaptcha() {
  std::lock_guard lock(mu_);
  // The interface has no room for an error here, so a failure set by the test shows up as nullopt.
  if (Enter("GenerateCaptcha", nullptr)) return std::nullopt;
  return apiserver::Captcha{{"captcha_id", "fake-captcha"}, {"captcha_image", "1234"}};
}

korva::Result<std::vector<TaskResult>> FakeApiServer::GetDeletedTasks(
    const std::string& token, const std::string& /*device_uuid*/, std::int64_t page,
    std::int64_t per_page) {
  std::lock_guard lock(mu_);
  if (auto e = Enter("GetDeletedTasks", &token)) return *e;
  std::vector<TaskResult> all;
  for (const auto& [id, t] : tasks_) {
    // A task is offered as long as no delete report for its id has come in, so a caller that
    // doesn't report gets the same task again on the next call.
    if (task_deleted_[id] && !delete_reports_.count(id)) all.push_back(t);
  }
  return Page(all, page, per_page);
}

korva::Result<DeviceInfo> FakeApiServer::GetDeviceByUUID(const std::string& token,
                                                         const std::string& uuid) {
  std::lock_guard lock(mu_);
  if (auto e = Enter("GetDeviceByUUID", &token)) return *e;
  auto d = devices_.find(uuid);
  if (d == devices_.end()) return NotFound("device");
  return d->second;
}

// Returns all devices, whatever page is asked for, and stamps each with the user id of the
// request, since the stored DeviceInfo is not filed by user.
korva::Result<List<Device>> FakeApiServer::GetDevices(const std::string& token,
                                                      std::int64_t user_id, std::int64_t,
                                                      std::int64_t) {
  std::lock_guard lock(mu_);
  if (auto e = Enter("GetDevices", &token)) return *e;
  List<Device> out;
  for (const auto& [uuid, d] : devices_) {
    Device dev;
    dev.DeviceUuid = uuid;
    dev.UserID = user_id;
    dev.Hostname = d.Hostname;
    dev.OsFamily = d.OsFamily;
    dev.OsPlatform = d.OsPlatform;
    dev.OsVersion = d.OsVersion;
    out.Data.push_back(dev);
  }
  out.TotalCount = static_cast<std::int64_t>(out.Data.size());
  return out;
}

korva::Result<UserInfo> FakeApiServer::GetUser(const std::string& token, std::int64_t user_id) {
  std::lock_guard lock(mu_);
  if (auto e = Enter("GetUser", &token)) return *e;
  UserInfo u;
  u.UserID = user_id;
  u.Username = "user" + std::to_string(user_id);
  return u;
}

korva::Result<UserStorageBackend> FakeApiServer::GetUserStorageBackend(const std::string& token,
                                                                       std::int64_t) {
  std::lock_guard lock(mu_);
  if (auto e = Enter("GetUserStorageBackend", &token)) return *e;
  return storage_;
}

korva::Result<InitDeviceData> FakeApiServer::InitDevice(const std::string& token,
                                                        const DeviceInfo& device) {
  std::lock_guard lock(mu_);
  if (auto e = Enter("InitDevice", &token)) return *e;
  // The device is registered or overwritten first, so GetDeviceByUUID finds it afterwards even
  // when the prepared answer names another UUID.
  devices_[device.DeviceUUID] = device;
  InitDeviceData out = init_answer_;
  if (out.DeviceUUID.empty()) out.DeviceUUID = device.DeviceUUID;
  return out;
}

korva::Result<TbBackupJob> FakeApiServer::Job(const std::string& token, std::int64_t job_id) {
  std::lock_guard lock(mu_);
  if (auto e = Enter("Job", &token)) return *e;
  auto j = jobs_.find(job_id);
  if (j == jobs_.end()) return NotFound("job");
  return j->second;
}

korva::Result<List<TbBackupJob>> FakeApiServer::Jobs(const std::string& token,
                                                     const std::string& /*device_uuid*/,
                                                     std::int64_t page, std::int64_t per_page) {
  std::lock_guard lock(mu_);
  if (auto e = Enter("Jobs", &token)) return *e;
  paging_["Jobs"] = {page, per_page};
  std::vector<TbBackupJob> all;
  // Jobs marked deleted are listed too. The map is ordered by id, so pages come out in a stable
  // order.
  for (const auto& [id, j] : jobs_) all.push_back(j);
  List<TbBackupJob> out;
  out.TotalCount = static_cast<std::int64_t>(all.size());
  out.Data = Page(all, page, 1000);
  return out;
}

// Accepts whatever password and captcha it is given. The token follows from the name, so "alice"
// gets "token-of-alice", which a test can hand to RequireToken beforehand.
korva::Result<TokenData> FakeApiServer::Login(const std::string& username, const std::string&,
                                              const std::string&, const std::string&,
                                              const std::string&, const std::string&) {
  std::lock_guard lock(mu_);
  if (auto e = Enter("Login", nullptr)) return *e;
  TokenData t;
  t.Token = "token-of-" + username;
  t.UserID = 1;
  t.TenantID = 1;
  t.Roles = {"user"};
  return t;
}

korva::Result<TokenData> FakeApiServer::RefreshToken(const std::string& token) {
  std::lock_guard lock(mu_);
  if (auto e = Enter("RefreshToken", &token)) return *e;
  TokenData t;
  // The same token comes back, so it still satisfies RequireToken after a refresh.
  t.Token = token;
  t.Expire = Time::Now();
  return t;
}

Status FakeApiServer::ReportDeletedTaskResult(const std::string& token, std::int64_t task_id,
                                              const DeletedTaskResult& result) {
  std::lock_guard lock(mu_);
  if (auto e = Enter("ReportDeletedTaskResult", &token)) return *e;
  // The id is not looked up in tasks_, so a report for an unknown task is kept as well.
  delete_reports_[task_id] = result;
  return OkStatus();
}

Status FakeApiServer::ReportTask(const std::string& token, const TaskResultWithErrcode& result) {
  std::lock_guard lock(mu_);
  if (auto e = Enter("ReportTask", &token)) return *e;
  // Each report is kept for Reports, even for a task id that isn't stored; the lookup below only
  // decides whether a task's state follows it.
  reports_.push_back(result);
  if (auto t = tasks_.find(result.TaskID); t != tasks_.end()) {
    t->second.Status = result.Status;
    t->second.SnapshotHash = result.SnapshotHash;
    t->second.NewDataSize = result.NewDataSize;
    t->second.NewFileCount = result.NewFileCount;
    t->second.Progress = result.Progress;
  }
  return OkStatus();
}

korva::Result<TaskResult> FakeApiServer::Task(const std::string& token, std::int64_t task_id) {
  std::lock_guard lock(mu_);
  if (auto e = Enter("Task", &token)) return *e;
  auto t = tasks_.find(task_id);
  if (t == tasks_.end()) return NotFound("task");
  return t->second;
}

korva::Result<List<TaskResult>> FakeApiServer::Tasks(const std::string& token, std::int64_t job_id,
                                                     std::int64_t page, std::int64_t per_page) {
  std::lock_guard lock(mu_);
  if (auto e = Enter("Tasks", &token)) return *e;
  paging_["Tasks"] = {page, per_page};
  std::vector<TaskResult> all;
  for (const auto& [id, t] : tasks_) {
    // Deleted tasks are left out before the total is taken, so TotalCount covers the job's live
    // tasks over all pages, not just the page returned.
    if (t.JobID == job_id && !task_deleted_[id]) all.push_back(t);
  }
  List<TaskResult> out;
  out.TotalCount = static_cast<std::int64_t>(all.size());
  out.Data = Page(all, page, per_page);
  return out;
}

Status FakeApiServer::UpdateJob(const std::string& token, std::int64_t job_id,
                                const JobUpdateReq& req) {
  std::lock_guard lock(mu_);
  if (auto e = Enter("UpdateJob", &token)) return *e;
  auto j = jobs_.find(job_id);
  if (j == jobs_.end()) return NotFound("job");
  // Any other JobStatus leaves the switch as it is, and an empty JobName keeps the old name.
  // Version goes up regardless, even when the request changed nothing.
  if (req.JobStatus == "disabled") j->second.IsEnabled = false;
  if (req.JobStatus == "enabled") j->second.IsEnabled = true;
  if (!req.JobName.empty()) j->second.JobName = req.JobName;
  j->second.Version++;
  return OkStatus();
}

}  // namespace korva::testing

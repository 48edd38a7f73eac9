/*
 * Turns console requests on jobs, tasks and restores into calls of the job facade and wraps the
 * results or errors in the console's envelope. PathId, Device and Paging log and answer their own
 * failures, so a handler that gets no value from them must return at once, or the request would be
 * answered twice. Listing and reading jobs and tasks, and creating a job, use the device's token;
 * running a job and the restore calls use the user's session key. DeleteJob also works with two
 * shared id sets: jobs whose backup runs and jobs marked to stop.
 */
#include "web/handlers/job_handlers.h"

#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <glog/logging.h>

#include "common/json.h"
#include "common/records.h"
#include "common/response.h"
#include "web/binding.h"
#include "web/handlers/handler_support.h"
#include "web/identity.h"

namespace korva::web::handlers {
namespace {

namespace bj = boost::json;

constexpr char kDeleteWhileRunning[] = "该任务正在备份运行中，如果需要强制删除，请重新再尝试";
constexpr char kRealtime[] = "realtime";
constexpr char kRunning[] = "running";
constexpr char kIdle[] = "idle";
// A restore always writes files back, whatever kind of backup made the
// snapshot.
constexpr char kRestoreType[] = "file";

// Source and SourceBytes end up as one list: Restore decodes the second and appends it to the
// first before the paths are used.
struct RestoreRequest {
  std::int64_t TaskID = 0;
  std::string Target;
  std::vector<std::string> Source;
  // Paths whose bytes are no UTF-8 text, which JSON can't carry as they
  // are: percent-encoded (the member `path_bytes` of a listing's entry).
  // Restored as the paths of `source` are.
  std::vector<std::string> SourceBytes;

  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v("task_id", s.TaskID);
    v("target", s.Target);
    v("source", s.Source);
    v("source_bytes", s.SourceBytes);
  }
};

// The path's ":id"; logs and answers a parameter error itself.
std::optional<std::int64_t> PathId(Context& c, std::string_view tag) {
  std::string_view raw = c.Param("id");
  Result<std::int64_t> id = ParseId(raw);
  if (!id.ok()) {
    LOG(ERROR) << tag << " parameter error: id[" << raw << "]: " << id.error().Errmsg;
    BadParameter(c);
    return std::nullopt;
  }
  return *id;
}

// The device; logs and answers its failure itself.
std::optional<services::DeviceInfo> Device(Context& c, const JobHandlerDeps& deps,
                                           std::string_view tag) {
  Result<services::DeviceInfo> device = deps.device->GetDevice();
  if (!device.ok()) {
    LOG(ERROR) << tag << " device error: " << device.error().Errmsg;
    Answer(c, device.error());
    return std::nullopt;
  }
  return std::move(*device);
}

// The paging parameters; logs and answers a parameter error itself.
std::optional<PagiNator> Paging(Context& c, std::string_view tag) {
  Result<PagiNator> page = BindPaging(c);
  if (!page.ok()) {
    LOG(ERROR) << tag << " paging error: " << page.error().Errmsg;
    BadParameter(c);
    return std::nullopt;
  }
  return *page;
}

}  // namespace

// Gives the number, or an error whose text quotes the input: "12x" gives parsing "12x": invalid
// syntax, and 9223372036854775808, one above the largest signed 64-bit value, gives value out of
// range. "+7" gives 7; zero and negative numbers pass.
Result<std::int64_t> ParseId(std::string_view text) {
  std::int64_t v = 0;
  const std::errc ec = ParseDecimal(text, &v);
  if (ec == std::errc()) return v;
  return Error(code::kEnvelope, "parsing \"" + std::string(text) + "\": " +
                                    (ec == std::errc::result_out_of_range ? "value out of range"
                                                                          : "invalid syntax"));
}

JobHandlerDeps DefaultJobHandlerDeps() {
  JobHandlerDeps d;
  d.jobs = services::DefaultJobService();
  d.device = services::DefaultDeviceService();
  // Keeps the addresses of the sets, not copies: a mark stored by DeleteJob has to land in the
  // shared set itself to reach a running backup.
  d.running = &services::SyncRunJobs();
  d.deleting = &services::SyncDeleteJobs();
  return d;
}

void ListJobs(Context& c, const JobHandlerDeps& deps) {
  constexpr std::string_view kTag = "[ list-jobs ]";
  std::optional<services::DeviceInfo> device = Device(c, deps, kTag);
  if (!device) return;
  std::optional<PagiNator> page = Paging(c, kTag);
  if (!page) return;
  Result<List<TbBackupJob>> jobs =
      deps.jobs->Jobs(device->BearerToken, device->DeviceUUID, page->Page, page->PerPage);
  if (!jobs.ok()) {
    LOG(ERROR) << kTag << " fail to list jobs: " << jobs.error().Errmsg;
    return Answer(c, jobs.error());
  }
  List<BackupJob> out = jobs->Translate([&](const TbBackupJob& j) {
    BackupJob b;
    // Copies the whole record into the base part of the console's job; Status is then set from
    // what the facade reports for this id.
    static_cast<TbBackupJob&>(b) = j;
    // A realtime job waits for changes between its runs; "running" would
    // tell the user nothing.
    b.Status = deps.jobs->JobStatus(j.ID);
    // Nothing but this pair of values is changed: a running job of another schedule type still
    // shows "running", and a realtime job in another state keeps that state.
    if (j.ScheduleType == kRealtime && b.Status == kRunning) b.Status = kIdle;
    return b;
  });
  OutToHttp(Response::Success(json::ToJsonArray(out.Data), out.TotalCount), c);
}

// Answers the record as the facade returns it. JobStatus isn't asked, so the step from "running"
// to "idle" that ListJobs makes has no counterpart here.
void GetJob(Context& c, const JobHandlerDeps& deps) {
  constexpr std::string_view kTag = "[ get-job ]";
  std::optional<std::int64_t> id = PathId(c, kTag);
  if (!id) return;
  std::optional<services::DeviceInfo> device = Device(c, deps, kTag);
  if (!device) return;
  Result<TbBackupJob> job = deps.jobs->Job(device->BearerToken, *id);
  if (!job.ok()) {
    LOG(ERROR) << kTag << " fail to get job[" << *id << "]: " << job.error().Errmsg;
    return Answer(c, job.error());
  }
  OutToHttp(Response::Success(json::ToJson(*job)), c);
}

void CreateJob(Context& c, const JobHandlerDeps& deps) {
  constexpr std::string_view kTag = "[ create-job ]";
  CreateJobReq req;
  // A failed bind is answered with the binder's own message under the bad request code, while
  // UpdateJob and Restore answer with the fixed parameter text.
  if (Status s = Bind(c, req, BindMode::kLenient, {"job_type", "source", "schedule_type"});
      !s.ok()) {
    LOG(ERROR) << kTag << " parameter error: " << s.error().Errmsg;
    return Answer(c, Error(code::kBadRequest, s.error().Errmsg));
  }
  std::optional<services::DeviceInfo> device = Device(c, deps, kTag);
  if (!device) return;
  CreateJobReqForApiServer server_req;
  // Moves the caller's fields into the base part, so read them from server_req and no longer from
  // req. The uuid is then set from the device service, whatever the request held.
  static_cast<CreateJobReq&>(server_req) = std::move(req);
  server_req.DeviceUUID = device->DeviceUUID;
  Result<TbBackupJob> job = deps.jobs->CreateJob(device->BearerToken, server_req);
  if (!job.ok()) {
    LOG(ERROR) << kTag << " fail to create job: " << job.error().Errmsg;
    return Answer(c, job.error());
  }
  // The job exists on the API server from here on; when installing fails,
  // the next job synchronisation installs it.
  if (Status s = deps.device->AddOrDeleteJob(*job); !s.ok()) {
    LOG(ERROR) << kTag << " fail to install job[" << job->ID << "]: " << s.error().Errmsg;
    return Answer(c, s.error());
  }
  OutToHttp(Response::Success(), c);
}

void RunJob(Context& c, const JobHandlerDeps& deps) {
  constexpr std::string_view kTag = "[ run-job ]";
  std::optional<std::int64_t> id = PathId(c, kTag);
  if (!id) return;
  UserInfo user = GetUserInfo(c);
  // The facade takes the session key here rather than the device's token, so no device lookup
  // comes first.
  Result<TaskResult> task = deps.jobs->RunJob(user.SessionKey, *id);
  if (!task.ok()) {
    LOG(ERROR) << kTag << " fail to run job[" << *id << "]: " << task.error().Errmsg;
    return Answer(c, task.error());
  }
  OutToHttp(Response::Success(json::ToJson(*task)), c);
}

void UpdateJob(Context& c, const JobHandlerDeps& deps) {
  constexpr std::string_view kTag = "[ update-job ]";
  JobUpdateReq req;
  if (Status s = Bind(c, req, BindMode::kStrict); !s.ok()) {
    LOG(ERROR) << kTag << " parameter error: " << s.error().Errmsg;
    return BadParameter(c);
  }
  std::optional<std::int64_t> id = PathId(c, kTag);
  if (!id) return;
  if (Status s = deps.jobs->UpdateJob(*id, req); !s.ok()) {
    LOG(ERROR) << kTag << " fail to update job[" << *id << "]: " << s.error().Errmsg;
    return Answer(c, s.error());
  }
  LOG(INFO) << kTag << " job[" << *id << "] is updated";
  OutToHttp(Response::Success(), c);
}

void DeleteJob(Context& c, const JobHandlerDeps& deps) {
  constexpr std::string_view kTag = "[ delete-job ]";
  std::optional<std::int64_t> id = PathId(c, kTag);
  if (!id) return;
  // Checking and marking are two steps: a backup that ends in between
  // leaves a mark that its job's next run consumes.
  if (deps.running->Contains(*id)) {
    deps.deleting->Store(*id);
    LOG(ERROR) << kTag << " job[" << *id << "] is running its backup, marked to stop";
    return Answer(c, Error(code::kBadRequest, kDeleteWhileRunning));
  }
  if (Status s = deps.jobs->DeleteJob(*id); !s.ok()) {
    LOG(ERROR) << kTag << " fail to delete job[" << *id << "]: " << s.error().Errmsg;
    return Answer(c, s.error());
  }
  LOG(INFO) << kTag << " job[" << *id << "] is deleted";
  // Marked after a successful deletion as well: a backup that started after the check above would
  // otherwise go on for a job that is gone. A failed deletion returns earlier and leaves no mark.
  deps.deleting->Store(*id);
  OutToHttp(Response::Success(), c);
}

void ListTasks(Context& c, const JobHandlerDeps& deps) {
  constexpr std::string_view kTag = "[ get-tasks ]";
  std::optional<std::int64_t> id = PathId(c, kTag);
  if (!id) return;
  std::optional<PagiNator> page = Paging(c, kTag);
  if (!page) return;
  std::optional<services::DeviceInfo> device = Device(c, deps, kTag);
  if (!device) return;
  Result<List<TaskResult>> tasks =
      deps.jobs->Tasks(device->BearerToken, *id, page->Page, page->PerPage);
  if (!tasks.ok()) {
    LOG(ERROR) << kTag << " fail to list tasks of job[" << *id << "]: " << tasks.error().Errmsg;
    return Answer(c, tasks.error());
  }
  // The total goes inside the data object, next to the tasks, while ListJobs passes it to the
  // envelope beside the array. Clients have to read the two lists differently.
  bj::object data;
  data["total_count"] = tasks->TotalCount;
  data["data"] = json::ToJsonArray(tasks->Data);
  OutToHttp(Response::Success(std::move(data)), c);
}

void GetTask(Context& c, const JobHandlerDeps& deps) {
  constexpr std::string_view kTag = "[ get-task ]";
  std::optional<std::int64_t> id = PathId(c, kTag);
  if (!id) return;
  std::optional<services::DeviceInfo> device = Device(c, deps, kTag);
  if (!device) return;
  Result<TaskResult> task = deps.jobs->Task(device->BearerToken, *id);
  if (!task.ok()) {
    LOG(ERROR) << kTag << " fail to get task[" << *id << "]: " << task.error().Errmsg;
    return Answer(c, task.error());
  }
  OutToHttp(Response::Success(json::ToJson(*task)), c);
}

// Parses the id itself instead of through PathId, so a malformed one is answered with ParseId's
// own error, such as parsing "abc": invalid syntax, and not with the fixed parameter text.
void DeleteTask(Context& c, const JobHandlerDeps& deps) {
  std::string_view raw = c.Param("id");
  Result<std::int64_t> id = ParseId(raw);
  if (!id.ok()) {
    LOG(ERROR) << "fail to parameter id[" << raw << "] is not interger";
    return Answer(c, id.error());
  }
  // The facade logs its own failures.
  if (Status s = deps.jobs->DeleteTask(*id); !s.ok()) return Answer(c, s.error());
  OutToHttp(Response::Success(), c);
}

void Restore(Context& c, const JobHandlerDeps& deps) {
  constexpr std::string_view kTag = "[ restore ]";
  RestoreRequest req;
  if (Status s = Bind(c, req, BindMode::kStrict, {"task_id", "target"}); !s.ok()) {
    LOG(ERROR) << kTag << " parameter error: " << s.error().Errmsg;
    return BadParameter(c);
  }
  for (const std::string& encoded : req.SourceBytes) {
    // A plus sign can be part of a file name and stays as it is: "/a+b%FF" becomes /a+b followed
    // by the byte FF. One malformed escape refuses the whole request before a restore is started.
    std::optional<std::string> path = PercentDecode(encoded, /*plus_is_space=*/false);
    if (!path) {
      LOG(ERROR) << kTag << " parameter error: source_bytes holds a malformed escape: "
                 << encoded;
      return BadParameter(c);
    }
    req.Source.push_back(std::move(*path));
  }
  std::optional<services::DeviceInfo> device = Device(c, deps, kTag);
  if (!device) return;
  // The record is needed for its SnapshotHash, which is handed to the facade's Restore below. It
  // is read with the device's token, but the restore is started with the user's session key.
  Result<TaskResult> task = deps.jobs->Task(device->BearerToken, req.TaskID);
  if (!task.ok()) {
    LOG(ERROR) << kTag << " fail to get task[" << req.TaskID << "]: " << task.error().Errmsg;
    return Answer(c, task.error());
  }
  UserInfo user = GetUserInfo(c);
  // The live progress of a running backup carries no task id of its own, so
  // the restore is keyed by the id asked for, not the record's.
  if (Status s = deps.jobs->Restore(req.TaskID, user.SessionKey, task->SnapshotHash, req.Target,
                                    kRestoreType, req.Source);
      !s.ok()) {
    LOG(ERROR) << kTag << " fail to restore task[" << req.TaskID << "]: " << s.error().Errmsg;
    return Answer(c, s.error());
  }
  LOG(INFO) << kTag << " restore of snapshot in task[" << req.TaskID << "] is running";
  OutToHttp(Response::Success(), c);
}

void GetRestore(Context& c, const JobHandlerDeps& deps) {
  constexpr std::string_view kTag = "[ get-restore ]";
  std::optional<std::int64_t> id = PathId(c, kTag);
  if (!id) return;
  // Looks the restore up by the two values Restore passed on: the task id asked for and the
  // session key. The record is already a JSON object and goes out unchanged.
  Result<bj::object> record = deps.jobs->RestoreRecord(*id, GetUserInfo(c).SessionKey);
  if (!record.ok()) {
    LOG(ERROR) << kTag << " task[" << *id << "]: " << record.error().Errmsg;
    return Answer(c, record.error());
  }
  OutToHttp(Response::Success(std::move(*record)), c);
}

void StopRestore(Context& c, const JobHandlerDeps& deps) {
  constexpr std::string_view kTag = "[ stop-restore ]";
  std::optional<std::int64_t> id = PathId(c, kTag);
  if (!id) return;
  // A good answer means that the restore is stopping, not that it has ended; GetRestore takes the
  // same id to read its record.
  if (Status s = deps.jobs->StopRestore(*id, GetUserInfo(c).SessionKey); !s.ok()) {
    LOG(ERROR) << kTag << " fail to stop the restore of task[" << *id << "]: " << s.error().Errmsg;
    return Answer(c, s.error());
  }
  LOG(INFO) << kTag << " restore of task[" << *id << "] is stopping";
  OutToHttp(Response::Success(), c);
}

}  // namespace korva::web::handlers

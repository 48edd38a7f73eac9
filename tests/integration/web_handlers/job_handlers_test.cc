// Job, task and restore handlers in the running console, over the real job
// facade with an in-memory API server and a device service. Running a job
// and restoring need restic and a repository; a thin stand-in over the
// facade records those calls instead.
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "absl/base/thread_annotations.h"
#include "agent/host_device.h"
#include "bound_host.h"
#include "common/mutex.h"
#include "config/config.h"
#include "console_fixture.h"
#include "device/device_service.h"
#include "jobs/job_service.h"
#include "jobs/task_manager.h"
#include "support/fake_api_server.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "web/handlers/job_handlers.h"
#include "web/handlers/routes.h"

namespace korva::testing {
namespace {

namespace bj = boost::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Answers are compared as whole bodies, so the order of the members and the exact text belong to
// what these tests fix.
constexpr char kBadParameter[] = R"({"errcode":100400,"errmsg":"参数错误"})";
constexpr char kSuccess[] = R"({"errcode":0,"errmsg":"success"})";
constexpr char kUnbound[] = R"({"errcode":100500,"errmsg":"设备未初始化"})";
// Call puts this key into the login token, and the recorded runs, restores and stops are checked
// for it. That shows the session came from the token and not from the request.
constexpr char kSessionKey[] = "sk-browser";

// Filled by a braced list in Restore, so the order of the members has to match the order there.
// Four of them are neighbouring strings, and a swap would still compile.
struct RestoreCall {
  std::int64_t task_id;
  std::string session_key, snapshot, target, type;
  std::vector<std::string> paths;
};

// The real facade, except that runs and restores are recorded, and that a
// task or a job state can be made to look like a backup that is running.
class RecordingJobs : public services::JobServiceImpl {
 public:
  using JobServiceImpl::JobServiceImpl;

  // Nothing is backed up: the call is noted and a running record with the fixed task id 900 comes
  // back, which the route test then finds in the answer.
  Result<TaskResult> RunJob(const std::string& session_key, std::int64_t job_id) override {
    korva::MutexLock lock(&mu_);
    runs_.emplace_back(session_key, job_id);
    TaskResult t;
    t.JobID = job_id;
    t.TaskID = 900;
    t.Status = "running";
    return t;
  }
  Status Restore(std::int64_t task_id, const std::string& session_key,
                 const std::string& snapshot_id, const std::string& target,
                 const std::string& backup_type, const std::vector<std::string>& paths) override {
    korva::MutexLock lock(&mu_);
    // Noted before the error is looked at, so a refused restore also appears in restores().
    restores_.push_back({task_id, session_key, snapshot_id, target, backup_type, paths});
    if (restore_error_) return *restore_error_;
    return OkStatus();
  }
  // Stops and reads of restores are recorded as (task, session) and
  // answered as set.
  Status StopRestore(std::int64_t task_id, const std::string& session_key) override {
    // Shares its list and its preset error with RestoreRecord. A test therefore sees stops and
    // reads in one sequence, and FailRestore makes both fail.
    korva::MutexLock lock(&mu_);
    restore_asks_.emplace_back(task_id, session_key);
    if (restore_error_) return *restore_error_;
    return OkStatus();
  }
  Result<bj::object> RestoreRecord(std::int64_t task_id, const std::string& session_key) override {
    korva::MutexLock lock(&mu_);
    restore_asks_.emplace_back(task_id, session_key);
    if (restore_error_) return *restore_error_;
    // A fixed record in which only the task id follows the request; the route test compares the
    // whole object.
    return bj::object{{"task_id", task_id}, {"status", "running"}, {"progress", 12},
                      {"msg", "恢复中"},    {"detail", ""},          {"bytes_done", 1200}};
  }
  std::string JobStatus(std::int64_t job_id) override {
    korva::MutexLock lock(&mu_);
    auto it = states_.find(job_id);
    // A job without a preset state gets the real facade's answer. That call runs with mu_ held, so
    // nothing it reaches may lock mu_ again.
    return it != states_.end() ? it->second : JobServiceImpl::JobStatus(job_id);
  }
  Result<TaskResult> Task(const std::string& token, std::int64_t task_id) override {
    {
      // The inner block gives the lock back before the real facade is asked. While a live record
      // is set, it answers for every task id, including ids the API server has never seen.
      korva::MutexLock lock(&mu_);
      if (live_) return *live_;
    }
    return JobServiceImpl::Task(token, task_id);
  }

  // Overrides the state of this one job; the others keep coming from the real facade.
  void SetState(std::int64_t job_id, std::string state) {
    korva::MutexLock lock(&mu_);
    states_[job_id] = std::move(state);
  }
  // Task answers this record: the live progress of a running backup, which
  // carries no task id.
  void SetLive(TaskResult t) {
    korva::MutexLock lock(&mu_);
    live_ = std::move(t);
  }
  // The error stays set for the rest of the test, since nothing here clears it. It applies to
  // Restore, StopRestore and RestoreRecord, so successful calls have to come first.
  void FailRestore(Error e) {
    korva::MutexLock lock(&mu_);
    restore_error_ = std::move(e);
  }
  // This and the two getters below return copies taken under the lock, which remain valid while
  // the console records more calls.
  std::vector<std::pair<std::string, std::int64_t>> runs() {
    korva::MutexLock lock(&mu_);
    return runs_;
  }
  std::vector<RestoreCall> restores() {
    korva::MutexLock lock(&mu_);
    return restores_;
  }
  std::vector<std::pair<std::int64_t, std::string>> restore_asks() {
    korva::MutexLock lock(&mu_);
    return restore_asks_;
  }

 private:
  // Guards what the console's threads write and the test thread reads or sets.
  korva::Mutex mu_;
  std::vector<std::pair<std::string, std::int64_t>> runs_ ABSL_GUARDED_BY(mu_);
  std::vector<RestoreCall> restores_ ABSL_GUARDED_BY(mu_);
  std::vector<std::pair<std::int64_t, std::string>> restore_asks_ ABSL_GUARDED_BY(mu_);
  std::map<std::int64_t, std::string> states_ ABSL_GUARDED_BY(mu_);
  std::optional<TaskResult> live_ ABSL_GUARDED_BY(mu_);
  std::optional<Error> restore_error_ ABSL_GUARDED_BY(mu_);
};

class JobHandlersTest : public ::testing::Test {
 protected:
  // A console over a device bound as "dev-1", or over an unbound host.
  void Start(bool bound) {
    OpenHost(bound, tmp_, store_, api_, device_);
    // An ASSERT inside OpenHost leaves only OpenHost, not its caller. Without this check a failed
    // setup would go on to dereference a device that was never made.
    if (::testing::Test::HasFatalFailure()) return;
    // Stands where the snapshot of a deleted task would be removed: it notes the task id and
    // deletes nothing. The lock is needed because a console thread may make the call.
    jobs_ = std::make_unique<RecordingJobs>(api_, *device_, [this](const TaskResult& t) {
      korva::MutexLock lock(&mu_);
      removed_.push_back(t.TaskID);
    });

    web::handlers::JobHandlerDeps deps;
    deps.jobs = jobs_.get();
    deps.device = device_.get();
    // Both sets are owned by the fixture and shared by pointer. A test can thus mark a job as
    // running without a backup, and can look at the marks the handlers leave.
    deps.running = &running_;
    deps.deleting = &deleting_;
    web::ConsoleOptions o;
    o.routes = web::handlers::ConsoleRoutes({.jobs = deps});
    console_ = std::make_unique<TestConsole>(std::move(o));
    // Taken last, so API server calls made during the setup are not counted as caused by a
    // request.
    calls_at_start_ = api_.Calls().size();
  }
  // The console goes first because its handlers hold plain pointers to the jobs and the device;
  // the jobs follow because they were built on the device. Leaving this to the destructors would
  // not do: mu_ and removed_ are declared after the console and the jobs, so they would be
  // destroyed while the removal callback could still use them.
  void TearDown() override {
    console_.reset();
    jobs_.reset();
    device_.reset();
  }

  HttpResponse Call(const std::string& method, const std::string& target,
                    const std::string& body = {}) {
    const web::UserInfo user{1, 2, "api-tok", kSessionKey};
    // A fresh login token is signed for each request, so every call made through here is
    // authenticated. Tests of a missing login use Fetch directly.
    Headers h{{"Authorization",
               "Bearer " + *web::SignToken(web::LoginClaims(user, ::time(nullptr)), kJwtSecret)}};
    // Requests without a body, such as GET and the run route, declare no content type.
    if (!body.empty()) h.emplace_back("Content-Type", "application/json");
    return Fetch(console_->port(), method, target, std::move(h), body);
  }
  // The API server calls since the console started.
  std::vector<std::string> NewCalls() {
    std::vector<std::string> all = api_.Calls();
    // With 2 calls at the start and 5 now, this returns the last 3.
    return {all.begin() + static_cast<std::ptrdiff_t>(calls_at_start_), all.end()};
  }

  // Puts the job on the fake API server only. A test that needs it installed on the device has to
  // do that itself, as DeleteWhileBackupRuns does. The returned job carries the id by which routes
  // address it.
  TbBackupJob AddJob(std::string schedule) {
    TbBackupJob j;
    // The name is built before `schedule` is moved from below; "interval" gives "job-interval".
    j.JobName = "job-" + schedule;
    j.Type = "file";
    j.Source = R"([")" + tmp_.Join("data") + R"("])";
    j.ScheduleType = std::move(schedule);
    j.CronInterval = "30";
    j.Version = 1;
    return api_.AddJob(j);
  }
  TaskResult AddTask(std::int64_t job_id, std::int64_t task_id) {
    TaskResult t;
    t.JobID = job_id;
    t.TaskID = task_id;
    t.Type = "file";
    t.Status = "success";
    // The hash is derived from the id, task 42 giving "5a1e42", so a test can tell from a snapshot
    // which task it was taken from.
    t.SnapshotHash = "5a1e" + std::to_string(task_id);
    api_.PutTask(t);
    return t;
  }

  TempDir tmp_;
  config::Store store_;
  FakeApiServer api_;
  std::unique_ptr<agent::HostDevice> device_;
  std::unique_ptr<RecordingJobs> jobs_;
  // running_ holds jobs with a backup in progress, deleting_ the jobs whose deletion was asked
  // for.
  services::JobIdSet running_, deleting_;
  std::unique_ptr<TestConsole> console_;
  size_t calls_at_start_ = 0;
  korva::Mutex mu_;
  // Tasks whose snapshot removal was queued.
  std::vector<std::int64_t> removed_ ABSL_GUARDED_BY(mu_);
};

bj::value JsonOf(const HttpResponse& r) {
  // With an error code parse does not throw: a body that is not JSON marks the test as failed and
  // is printed. The value is then null, and a later at() on it throws.
  boost::system::error_code ec;
  bj::value v = bj::parse(r.body, ec);
  EXPECT_FALSE(ec) << "not JSON: " << r.body;
  return v;
}

TEST_F(JobHandlersTest, JobRoutesMainPath) {
  Start(true);
  const TbBackupJob cron = AddJob("interval");
  const TbBackupJob realtime = AddJob("realtime");
  // Both jobs get the same state, so the different answers below come from the route's treatment
  // of realtime jobs and not from the facade.
  jobs_->SetState(cron.ID, "running");
  jobs_->SetState(realtime.ID, "running");

  // Paging defaults reach the API server: a page below 1 is 1, 0 per page 20.
  HttpResponse r = Call("GET", "/v1/jobs?page=-4&per_page=0");
  ASSERT_EQ(r.status, 200) << r.body;
  bj::value v = JsonOf(r);
  EXPECT_EQ(v.at("total_count"), 2);
  ASSERT_EQ(v.at("data").as_array().size(), 2u);
  EXPECT_EQ(v.at("data").at(0).at("id"), cron.ID);
  EXPECT_EQ(v.at("data").at(0).at("status"), "running");
  EXPECT_EQ(v.at("data").at(1).at("status"), "idle");  // realtime between changes
  EXPECT_EQ(api_.LastPaging("Jobs"), std::make_pair(std::int64_t{1}, std::int64_t{20}));

  // A page past every list is an empty page, whatever its size.
  r = Call("GET", "/v1/jobs?page=9223372036854775807&per_page=9223372036854775807");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(JsonOf(r).at("total_count"), 2);
  EXPECT_TRUE(JsonOf(r).at("data").as_array().empty());

  r = Call("GET", "/v1/job/" + std::to_string(cron.ID));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(JsonOf(r).at("data").at("job_name"), "job-interval");

  // A created job exists on the API server with this device's uuid and is
  // installed here.
  tmp_.Write("data/a.txt", "a");
  r = Call("POST", "/v1/job",
           R"({"job_name":"new","job_type":"file","source":[")" + tmp_.Join("data") +
               R"("],"schedule_type":"interval","cron_interval":"60"})");
  EXPECT_EQ(r.body, kSuccess);
  std::map<std::int64_t, TbBackupJob> all = api_.JobsById();
  ASSERT_EQ(all.size(), 3u);
  // The map is ordered by id, so its last entry has the largest one. The next check confirms by
  // name that this is the job just created.
  const std::int64_t created = all.rbegin()->first;
  EXPECT_EQ(all.rbegin()->second.JobName, "new");
  // An ok status means the device knows the job, which creating it on the API server alone would
  // not bring about.
  EXPECT_EQ(device_->jobStatus(created).ok(), true) << "not installed";

  r = Call("POST", "/v1/job/" + std::to_string(cron.ID) + "/run");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(JsonOf(r).at("data").at("task_id"), 900);
  ASSERT_EQ(jobs_->runs().size(), 1u);
  // The session key goes along with the run so that its progress can be sent back to the browser
  // that started it.
  EXPECT_EQ(jobs_->runs()[0], std::make_pair(std::string(kSessionKey), cron.ID));

  r = Call("PUT", "/v1/job/" + std::to_string(created), R"({"job_name":"renamed"})");
  EXPECT_EQ(r.body, kSuccess);
  EXPECT_EQ(api_.JobsById().at(created).JobName, "renamed");

  r = Call("DELETE", "/v1/job/" + std::to_string(created));
  EXPECT_EQ(r.body, kSuccess);
  // Deletion sets a flag: the entry can still be looked up by its id afterwards.
  EXPECT_TRUE(api_.JobsById().at(created).Deleted);
  EXPECT_TRUE(deleting_.Contains(created));
  // A successful deletion leaves its mark in the set, so the test takes it out by hand.
  deleting_.Delete(created);
}

// A source that is no host path is refused on creation and on an edit
// alike, before the API server hears of it: the system would read a path
// only up to a NUL byte, and a relative one from the agent's own folder.
TEST_F(JobHandlersTest, SourcesThatAreNoHostPathsAreRefused) {
  Start(true);
  const TbBackupJob job = AddJob("interval");
  struct Case {
    std::string source;  // JSON text
    std::string answer;
  } cases[] = {
      {R"("data")", R"({"errcode":100400,"errmsg":"待备份目录错误: 不是绝对路径: data"})"},
      {R"("/tmp\u0000/etc")", R"({"errcode":100400,"errmsg":"待备份目录错误: 路径中含有空字符"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    HttpResponse r =
        Call("POST", "/v1/job",
             R"({"job_type":"file","schedule_type":"interval","source":[)" + c.source + "]}");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.answer);
    // The edit has to give the same answer as the creation, although this job exists and its other
    // fields are valid.
    r = Call("PUT", "/v1/job/" + std::to_string(job.ID), R"({"source":[)" + c.source + "]}");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.answer);
  }
  // Only the writing calls are ruled out; reading the job during an edit would be allowed.
  for (const std::string& call : NewCalls()) {
    EXPECT_EQ(call.find("CreateJob"), std::string::npos) << call;
    EXPECT_EQ(call.find("UpdateJob"), std::string::npos) << call;
  }
}

TEST_F(JobHandlersTest, TaskRoutesMainPath) {
  Start(true);
  const TbBackupJob job = AddJob("interval");
  for (std::int64_t id : {501, 502, 503}) AddTask(job.ID, id);

  // Three tasks at two per page: the first page holds 501 and 502, so the second has 503 alone,
  // while the total stays 3.
  HttpResponse r = Call("GET", "/v1/job/" + std::to_string(job.ID) + "/tasks?page=2&per_page=2");
  ASSERT_EQ(r.status, 200) << r.body;
  bj::value v = JsonOf(r);
  EXPECT_FALSE(v.as_object().contains("total_count"));  // it sits inside data
  EXPECT_EQ(v.at("data").at("total_count"), 3);
  ASSERT_EQ(v.at("data").at("data").as_array().size(), 1u);
  EXPECT_EQ(v.at("data").at("data").at(0).at("task_id"), 503);
  EXPECT_EQ(api_.LastPaging("Tasks"), std::make_pair(std::int64_t{2}, std::int64_t{2}));

  r = Call("GET", "/v1/task/502");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(JsonOf(r).at("data").at("snapshot_hash"), "5a1e502");

  r = Call("DELETE", "/v1/task/502");
  EXPECT_EQ(r.body, kSuccess);
  // The list is written by the removal callback, possibly on a console thread. Exactly one entry
  // means that the snapshot of the deleted task, and no other, was queued.
  korva::MutexLock lock(&mu_);
  EXPECT_EQ(removed_, std::vector<std::int64_t>{502});
}

// Malformed ids, pages and bodies get their answers and never reach the API
// server.
TEST_F(JobHandlersTest, ParameterErrors) {
  Start(true);
  // One more than the largest signed 64-bit number: every character is a digit, so it fails by
  // range and not by syntax.
  const std::string huge = "9223372036854775808";
  // The same bad id is answered differently by route: most give the common 400 body, while DELETE
  // on a task gives 500 with the parser's own message, which separates bad syntax from a value out
  // of range. In a restore, a task id of 0, a quoted "3" and 1e30, a number too large for 64 bits,
  // are all refused like a missing one.
  struct Case {
    std::string method, target, body;
    int status;
    std::string answer;  // empty: any 400 other than the parameter error
  } cases[] = {
      {"GET", "/v1/job/abc", "", 400, kBadParameter},
      {"GET", "/v1/job/" + huge, "", 400, kBadParameter},
      {"GET", "/v1/job/+-1", "", 400, kBadParameter},
      {"GET", "/v1/job/1x", "", 400, kBadParameter},
      {"GET", "/v1/job/%201", "", 400, kBadParameter},
      {"POST", "/v1/job/1.5/run", "", 400, kBadParameter},
      {"PUT", "/v1/job/x", R"({"job_name":"n"})", 400, kBadParameter},
      {"PUT", "/v1/job/1", R"({"job_name":5})", 400, kBadParameter},
      {"PUT", "/v1/job/1", R"({"source":"one"})", 400, kBadParameter},
      {"PUT", "/v1/job/1", "{", 400, kBadParameter},
      {"DELETE", "/v1/job/-", "", 400, kBadParameter},
      {"GET", "/v1/job/q/tasks", "", 400, kBadParameter},
      {"GET", "/v1/job/1/tasks?page=x", "", 400, kBadParameter},
      {"GET", "/v1/job/1/tasks?per_page=1.5", "", 400, kBadParameter},
      {"GET", "/v1/jobs?page=" + huge, "", 400, kBadParameter},
      {"GET", "/v1/jobs?per_page=ten", "", 400, kBadParameter},
      {"GET", "/v1/task/" + huge + "0", "", 400, kBadParameter},
      {"DELETE", "/v1/task/abc", "", 500,
       R"({"errcode":100550,"errmsg":"parsing \"abc\": invalid syntax"})"},
      {"DELETE", "/v1/task/" + huge, "", 500,
       R"({"errcode":100550,"errmsg":"parsing \")" + huge + R"(\": value out of range"})"},
      {"POST", "/v1/job", R"({"source":["/"],"schedule_type":"interval"})", 400,
       R"({"errcode":100400,"errmsg":"field \"job_type\" is required"})"},
      {"POST", "/v1/job", R"({"job_type":"file","source":[],"schedule_type":"interval"})", 400,
       R"({"errcode":100400,"errmsg":"field \"source\" is required"})"},
      {"POST", "/v1/job", R"({"job_type":1,"source":["/"],"schedule_type":"interval"})", 400, ""},
      {"POST", "/v1/restore", "{}", 400, kBadParameter},
      {"POST", "/v1/restore", R"({"task_id":0,"target":"/t"})", 400, kBadParameter},
      {"POST", "/v1/restore", R"({"task_id":3})", 400, kBadParameter},
      {"POST", "/v1/restore", R"({"task_id":"3","target":"/t"})", 400, kBadParameter},
      {"POST", "/v1/restore", R"({"task_id":1e30,"target":"/t"})", 400, kBadParameter},
      {"POST", "/v1/restore", R"({"task_id":3,"target":"/t","source":"a"})", 400, kBadParameter},
      {"POST", "/v1/restore", "[1,2]", 400, kBadParameter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    HttpResponse r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer);
    } else {
      // For a wrongly typed field the text is left open; it need only carry the code 100400 and
      // say something other than the common message.
      bj::value v = JsonOf(r);
      EXPECT_EQ(v.at("errcode"), 100400);
      EXPECT_NE(v.at("errmsg"), "参数错误");
    }
  }
  // Checked once after the whole table: none of the requests may have reached the API server, a
  // run or a restore.
  EXPECT_EQ(NewCalls(), std::vector<std::string>{});
  EXPECT_TRUE(jobs_->runs().empty());
  EXPECT_TRUE(jobs_->restores().empty());
}

// An unbound host answers the device error before any API server call; the
// id and the task paging are checked before the device, the job paging
// after it.
TEST_F(JobHandlersTest, UnboundDevice) {
  Start(false);
  struct Case {
    std::string method, target, body, answer;
  } cases[] = {
      {"GET", "/v1/jobs", "", kUnbound},
      {"GET", "/v1/jobs?page=x", "", kUnbound},
      {"GET", "/v1/job/1", "", kUnbound},
      {"GET", "/v1/job/x", "", kBadParameter},
      {"POST", "/v1/job", R"({"job_type":"file","source":["/"],"schedule_type":"interval"})",
       kUnbound},
      {"GET", "/v1/job/1/tasks", "", kUnbound},
      {"GET", "/v1/job/1/tasks?page=x", "", kBadParameter},
      {"GET", "/v1/task/1", "", kUnbound},
      {"DELETE", "/v1/task/1", "", kUnbound},
      {"PUT", "/v1/job/1", R"({"job_name":"n"})", kUnbound},
      {"DELETE", "/v1/job/1", "", kUnbound},
      {"POST", "/v1/restore", R"({"task_id":3,"target":"/t"})", kUnbound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    HttpResponse r = Call(c.method, c.target, c.body);
    // A pair of cases shows the order of the checks: with page=x the job list still answers the
    // device error, while the task list answers the parameter error.
    EXPECT_EQ(r.body, c.answer);
  }
  EXPECT_EQ(NewCalls(), std::vector<std::string>{});
}

// A failing API server call is answered with its own envelope.
TEST_F(JobHandlersTest, ServiceFailuresAnswerTheirEnvelope) {
  Start(true);
  const TbBackupJob job = AddJob("interval");
  AddTask(job.ID, 77);
  const std::string id = std::to_string(job.ID);
  // `operation` is the API server call made to fail, not the route. A restore fails through
  // "Task", because the route has to read the task to find its snapshot.
  struct Case {
    std::string operation, method, target, body;
  } cases[] = {
      {"Jobs", "GET", "/v1/jobs", ""},
      {"Job", "GET", "/v1/job/" + id, ""},
      {"CreateJob", "POST", "/v1/job", R"({"job_type":"db","source":["/x"],"schedule_type":"i"})"},
      {"UpdateJob", "PUT", "/v1/job/" + id, R"({"job_name":"n"})"},
      {"DeleteJob", "DELETE", "/v1/job/" + id, ""},
      {"Tasks", "GET", "/v1/job/" + id + "/tasks", ""},
      {"Task", "GET", "/v1/task/77", ""},
      {"DeleteTask", "DELETE", "/v1/task/77", ""},
      {"Task", "POST", "/v1/restore", R"({"task_id":77,"target":"/t"})"},
  };
  // All requests fail, so the job and task 77 survive the deletions in the table and remain there
  // for the later rows.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    api_.FailOperation(c.operation, Error(code::kForbidden, "denied"));
    HttpResponse r = Call(c.method, c.target, c.body);
    // Cleared after each request, so a row fails by its own operation and not by one left from an
    // earlier row.
    api_.ClearFailures();
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, R"({"errcode":100403,"errmsg":"denied"})");
  }
  // A failed deletion must not leave its mark behind, because a mark tells a running backup of
  // that job to stop.
  EXPECT_FALSE(deleting_.Contains(job.ID));
  EXPECT_TRUE(jobs_->restores().empty());
}

// While the job's backup runs, a deletion only marks it for the run to stop;
// once the run has ended, deleting goes through.
TEST_F(JobHandlersTest, DeleteWhileBackupRuns) {
  Start(true);
  const TbBackupJob job = AddJob("interval");
  // AddJob reached only the API server; this installs the job on the device as well.
  ASSERT_TRUE(device_->AddOrDeleteJob(job).ok());
  const std::string target = "/v1/job/" + std::to_string(job.ID);
  // Set by hand in place of a real backup, which would hold this mark for as long as it runs.
  running_.Store(job.ID);

  HttpResponse r = Call("DELETE", target);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(
      r.body,
      R"({"errcode":100400,"errmsg":"该任务正在备份运行中，如果需要强制删除，请重新再尝试"})");
  EXPECT_TRUE(deleting_.Contains(job.ID));
  // The first request leaves the mark and nothing more: the job is not flagged as deleted and the
  // API server is not called.
  EXPECT_FALSE(api_.JobsById().at(job.ID).Deleted);
  EXPECT_EQ(NewCalls(), std::vector<std::string>{});

  // The run saw the mark, stopped and removed both marks.
  running_.Delete(job.ID);
  deleting_.Delete(job.ID);
  r = Call("DELETE", target);
  EXPECT_EQ(r.body, kSuccess);
  EXPECT_TRUE(api_.JobsById().at(job.ID).Deleted);
  // This mark is new: the earlier one was removed above, so the successful deletion has set it
  // again.
  EXPECT_TRUE(deleting_.Contains(job.ID));
}

TEST_F(JobHandlersTest, RestoreHandsOverTaskTargetAndPaths) {
  Start(true);
  const TbBackupJob job = AddJob("interval");
  // AddTask stores the task as "file"; storing it again under the same id with type "mysql"
  // replaces it. The "file" seen in the recorded call therefore does not come from the task.
  TaskResult db = AddTask(job.ID, 42);
  db.Type = "mysql";
  api_.PutTask(db);

  HttpResponse r = Call("POST", "/v1/restore", R"({"task_id":42,"target":"/restore/here"})");
  EXPECT_EQ(r.body, kSuccess);
  // A name that is no UTF-8 comes percent-encoded, beside the others.
  r = Call("POST", "/v1/restore",
           R"({"task_id":42,"target":"/t","source":["/data/a","/data/b c"],)"
           R"("source_bytes":["/data/bad%FF%FE.txt"]})");
  EXPECT_EQ(r.body, kSuccess);
  // "%zz" is no valid percent escape. The request is refused before the facade is called, so it
  // adds nothing to the recorded restores.
  r = Call("POST", "/v1/restore", R"({"task_id":42,"target":"/t","source_bytes":["/x%zz"]})");
  EXPECT_EQ(r.body, R"({"errcode":100400,"errmsg":"参数错误"})");

  // A task whose backup still runs: its live record has no task id.
  TaskResult live;
  live.JobID = job.ID;
  live.Status = "running";
  live.SnapshotHash = "live";
  // Task 43 was never stored, so its snapshot can come only from this record. The id passed on has
  // to be taken from the request.
  jobs_->SetLive(live);
  r = Call("POST", "/v1/restore", R"({"task_id":43,"target":"/t"})");
  EXPECT_EQ(r.body, kSuccess);

  jobs_->FailRestore(Error(code::kBadRequest, "当前已有一个恢复例程在运行,请稍后"));
  r = Call("POST", "/v1/restore", R"({"task_id":43,"target":"/t"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"errcode":100400,"errmsg":"当前已有一个恢复例程在运行,请稍后"})");

  std::vector<RestoreCall> calls = jobs_->restores();
  // Two accepted restores of task 42, one of task 43 from its live record, and the one of 43 that
  // the facade refused. The request with the bad escape is not among them.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].task_id, 42);
  EXPECT_EQ(calls[0].session_key, kSessionKey);
  EXPECT_EQ(calls[0].snapshot, "5a1e42");
  EXPECT_EQ(calls[0].target, "/restore/here");
  EXPECT_EQ(calls[0].type, "file");  // whatever kind of backup made it
  // A request without sources hands over an empty list and is not refused.
  EXPECT_TRUE(calls[0].paths.empty());
  // Entries of `source` come first and stay as they are. Those of `source_bytes` follow decoded,
  // %FF%FE becoming two raw bytes that JSON text could not carry.
  EXPECT_EQ(calls[1].paths,
            (std::vector<std::string>{"/data/a", "/data/b c", "/data/bad\xff\xfe.txt"}));
  EXPECT_EQ(calls[2].task_id, 43);
  EXPECT_EQ(calls[2].snapshot, "live");
}

// A restore's last record and its stop, for the session that asks.
TEST_F(JobHandlersTest, RestoreRecordAndStopRoutes) {
  Start(true);
  HttpResponse r = Call("GET", "/v1/restore/42");
  EXPECT_EQ(r.status, 200);
  // Objects compare by their members whatever the order, so this fixes the fields and values but
  // not their sequence.
  EXPECT_EQ(JsonOf(r).at("data"),
            (bj::object{{"task_id", 42}, {"status", "running"}, {"progress", 12},
                        {"msg", "恢复中"}, {"detail", ""}, {"bytes_done", 1200}}));
  r = Call("DELETE", "/v1/restore/42");
  EXPECT_EQ(r.body, kSuccess);

  const std::string not_found = R"({"errcode":100404,"errmsg":"任务42没有正在运行的恢复"})";
  // Set after the two successful requests; from here on the stop and the read both fail with it,
  // and the facade's text has to reach the browser unchanged.
  jobs_->FailRestore(Error(code::kNotFound, "任务42没有正在运行的恢复"));
  r = Call("DELETE", "/v1/restore/42");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, not_found);
  r = Call("GET", "/v1/restore/42");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, not_found);

  // A malformed id or no login reaches no restore.
  for (const char* method : {"GET", "DELETE"}) {
    SCOPED_TRACE(method);
    r = Call(method, "/v1/restore/4x2");
    EXPECT_EQ(r.body, R"({"errcode":100400,"errmsg":"参数错误"})");
    // Sent without an Authorization header, so the login check answers before the handler runs.
    EXPECT_EQ(Fetch(console_->port(), method, "/v1/restore/42", {}, "").status, 401);
  }
  // Four entries for the GET and DELETE that succeeded and the DELETE and GET that failed, each
  // with the caller's session. The id "4x2" and the requests without a login have added none.
  EXPECT_EQ(jobs_->restore_asks(),
            (std::vector<std::pair<std::int64_t, std::string>>{
                {42, kSessionKey}, {42, kSessionKey}, {42, kSessionKey}, {42, kSessionKey}}));
}

}  // namespace
}  // namespace korva::testing

// Backup jobs with real components: the in-process sandbox API server hands
// out a local repository, real restic backs up into it, and the device
// service installs, schedules, watches and runs the jobs it pulls. A fake
// restic script stands in where real restic can't be made to misbehave.
//
// Every test gets a repository of its own, copied from one that restic
// created once (creating one costs seconds of key derivation).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "agent/host_device.h"
#include "apiserver/api_server_service.h"
#include "common/process.h"
#include "device/device_service.h"
#include "device/device_values.h"
#include "jobs/job_scheduler.h"
#include "jobs/realtime_watcher.h"
#include "jobs/task_manager.h"
#include "rest/simple_rest.h"
#include "restic/restic.h"
#include "support/eventually.h"
#include "support/json_fields.h"
#include "support/sandbox/sandbox_account.h"
#include "support/temp_dir.h"

namespace korva::services {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using korva::testing::Eventually;
using korva::testing::Number;
using korva::testing::RunRestic;
using korva::testing::Text;

bool HasUserAgent(const bj::object& headers) {
  for (const auto& h : headers) {
    std::string name(h.key());
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    if (name == "user-agent") return true;
  }
  return false;
}

constexpr char kRepoPassword[] = "repo-secret";

// An empty repository made by restic, shared by the tests, which copy it.
// Under ctest every test is a process of its own, so the repository is
// kept in the build tree for all of them; a direct run keeps it for the
// run. Answers an empty path when restic can't make it.
std::string TemplateRepository() {
  static korva::testing::TempDir scratch;
  static const std::string path = [] {
    const char* build = std::getenv("KORVA_BUILD_DIR");
    fs::path keep = build != nullptr && *build != '\0'
                        ? fs::path(build) / "test-data" / "jobs-empty-repo"
                        : fs::path(scratch.Join("empty-repo"));
    if (fs::exists(keep / "config")) return keep.string();
    // Made beside its place and renamed, so concurrent tests never see half
    // a repository; the first one renamed wins.
    fs::create_directories(keep.parent_path());
    fs::path staging = keep.parent_path() / ("staging-" + std::to_string(::getpid()));
    fs::remove_all(staging);
    Result<std::string> restic = restic::BinaryPath();
    if (!restic.ok()) return std::string();
    if (RunRestic(*restic, staging.string(), kRepoPassword, {"init", "--no-cache"})
            .status.success()) {
      std::error_code ec;
      fs::rename(staging, keep, ec);
    }
    fs::remove_all(staging);
    return fs::exists(keep / "config") ? keep.string() : std::string();
  }();
  return path;
}

// A restic that writes one progress line and then waits (without a child
// process, so a SIGKILL closes its output at once) until the test writes to
// its fifo; every call is logged. Other commands succeed silently.
constexpr char kFakeRestic[] = R"sh(#!/bin/bash
dir="$(dirname "$0")"
echo "$*" >> "$dir/calls"
if [ "$1" = backup ]; then
  echo '{"message_type":"status","percent_done":0.5,"total_files":2,"files_done":1,"total_bytes":20,"bytes_done":10}'
  echo $$ > "$dir/pid.tmp" && mv "$dir/pid.tmp" "$dir/pid"
  exec 9<>"$dir/fifo"
  read -t 60 -u 9 line
  echo '{"message_type":"summary","files_new":2,"data_added":20,"total_bytes_processed":20,"snapshot_id":"feedf00d"}'
fi
exit 0
)sh";

class JobsTest : public ::testing::Test {
 public:  // the case tables below reach in
  void SetUp() override {
    std::string empty = TemplateRepository();
    ASSERT_FALSE(empty.empty()) << "restic could not create a repository";
    fs::copy(empty, tmp_.Join("repo"), fs::copy_options::recursive);
    Status started = account_.Start(
        {tmp_.Join("repo"), kRepoPassword, tmp_.Join("conf/conf.ini"), /*extra_conf=*/""});
    ASSERT_TRUE(started.ok()) << started.error().Errmsg;
    api_ = &account_.api();
    config::Store& store = config::Instance();

    Result<std::string> restic = restic::BinaryPath();
    ASSERT_TRUE(restic.ok());
    real_restic_ = restic_ = *restic;
    fake_dir_ = tmp_.Join("fake");
    fake_restic_ = tmp_.Write("fake/restic", kFakeRestic);
    ::chmod(fake_restic_.c_str(), 0755);
    ASSERT_EQ(::mkfifo((fake_dir_ + "/fifo").c_str(), 0600), 0);

    agent::HostDeviceOptions o;
    o.monitor_tick = 100ms;
    o.realtime_tick = realtime_tick_;
    o.stall = stall_;
    o.kill_grace = 300ms;
    o.restic_path = [this]() -> Result<std::string> {
      std::lock_guard lock(mu_);
      return restic_;
    };
    svc_ = std::make_unique<agent::HostDevice>(store.Get(), *api_, store, std::move(o));
    ASSERT_TRUE(svc_->jobs().Start().ok());
    Status bound = account_.BindHost(*svc_);
    ASSERT_TRUE(bound.ok()) << bound.error().Errmsg;
  }

  void TearDown() override {
    if (!svc_) return;
    for (std::int64_t id : jobs_) (void)svc_->deleteJob(id);
    EXPECT_TRUE(Eventually([] { return RunningRealtimeWatchers() == 0; }));
    svc_.reset();  // waits for the runs going on
  }

  std::string Token() {
    Result<DeviceInfo> device = svc_->GetDevice();
    EXPECT_TRUE(device.ok());
    return device.ok() ? device->BearerToken : "";
  }

  void UseRestic(const std::string& path) {
    std::lock_guard lock(mu_);
    restic_ = path;
  }

  // Creates a job on the server. `cron` holds the six fields, second first.
  std::int64_t CreateJob(const std::string& name, std::vector<std::string> sources,
                         const std::string& schedule, std::vector<std::string> cron = {}) {
    CreateJobReqForApiServer r;
    r.DeviceUUID = svc_->PossibleDeviceUUID();
    r.JobName = name;
    r.JobType = "file";
    r.Source = std::move(sources);
    r.ScheduleType = schedule;
    cron.resize(6);
    r.CronSecond = cron[0];
    r.CronMinute = cron[1];
    r.CronHour = cron[2];
    r.CronDay = cron[3];
    r.CronMonth = cron[4];
    r.CronWeek = cron[5];
    Result<TbBackupJob> job = api_->CreateJob(Token(), r);
    EXPECT_TRUE(job.ok()) << job.error().Errmsg;
    if (!job.ok()) return 0;
    jobs_.push_back(job->ID);
    return job->ID;
  }

  // Installs every job of the server's list.
  void PullJobs() {
    Status s = svc_->jobs().addAllBackupJobs();
    ASSERT_TRUE(s.ok()) << s.error().Errmsg;
  }

  bj::value Control(const std::string& method, const std::string& what, bj::object body = {}) {
    rest::SimpleRest r(account_.url() + "/_control/" + what, client_);
    if (method == "POST") r.Body(body).Post();
    if (method == "GET") r.Get();
    bj::value out;
    EXPECT_TRUE(r.Result(out).ok());
    return out.is_object() ? out.at("data") : bj::value();
  }

  // The task reports (PUT /v1/task/T) of a job, oldest first: the body with
  // the request's headers added under "headers".
  std::vector<bj::object> Reports(std::int64_t job_id) {
    std::vector<bj::object> out;
    bj::value all = Control("GET", "requests");
    if (!all.is_array()) return out;
    for (const bj::value& v : all.get_array()) {
      const bj::object& req = v.get_object();
      if (Text(req, "method") != "PUT" || !Text(req, "path").starts_with("/v1/task/")) continue;
      bj::value body = bj::parse(Text(req, "body"));
      if (!body.is_object() || Number(body.get_object(), "job_id") != job_id) continue;
      bj::object report = body.get_object();
      report["headers"] = req.at("headers");
      out.push_back(std::move(report));
    }
    return out;
  }

  // The task creations (POST /v1/task) of a job: their request headers.
  std::vector<bj::object> TaskCreations(std::int64_t job_id) {
    std::vector<bj::object> out;
    bj::value all = Control("GET", "requests");
    for (const bj::value& v : all.get_array()) {
      const bj::object& req = v.get_object();
      if (Text(req, "method") != "POST" || Text(req, "path") != "/v1/task") continue;
      bj::value body = bj::parse(Text(req, "body"));
      if (body.is_object() && Number(body.get_object(), "job_id") == job_id) {
        out.push_back(req.at("headers").get_object());
      }
    }
    return out;
  }

  // The server's id of the job's newest task.
  std::int64_t LatestTask(std::int64_t job_id) {
    Result<List<TaskResult>> tasks = api_->Tasks(Token(), job_id, 1, 1000);
    EXPECT_TRUE(tasks.ok());
    std::int64_t id = 0;
    if (tasks.ok()) {
      for (const TaskResult& t : tasks->Data) id = std::max(id, t.TaskID);
    }
    return id;
  }

  bool Idle(std::int64_t job_id) {
    std::optional<InstalledJob> installed = svc_->jobs().Installed(job_id);
    return installed && installed->status == kRunnerIdle;
  }

  // Runs a job now and waits until its report is in and the runner is idle
  // again; answers the report.
  bj::object RunAndWait(std::int64_t job_id) {
    size_t before = Reports(job_id).size();
    Result<TaskResult> first = svc_->runJob("session-1", job_id);
    EXPECT_TRUE(first.ok()) << first.error().Errmsg;
    if (!first.ok()) return {};
    EXPECT_EQ(first->JobID, job_id);
    EXPECT_EQ(first->Progress, 0);
    EXPECT_TRUE(Eventually([&] { return Reports(job_id).size() > before && Idle(job_id); }));
    std::vector<bj::object> reports = Reports(job_id);
    return reports.size() > before ? reports.back() : bj::object{};
  }

  // The repository's snapshots as restic lists them.
  bj::array Snapshots() {
    process::Finished r = RunRestic(real_restic_, tmp_.Join("repo"), kRepoPassword,
                                    {"snapshots", "--json", "--no-cache"});
    EXPECT_TRUE(r.status.success()) << r.err;
    if (!r.status.success()) return {};
    bj::value v = bj::parse(r.out);
    return v.is_array() ? v.get_array() : bj::array{};
  }

  // Whether the snapshot holds `path` (restic's plain listing: a path a line).
  bool SnapshotHolds(const std::string& snapshot, const std::string& path) {
    process::Finished r =
        RunRestic(real_restic_, tmp_.Join("repo"), kRepoPassword, {"ls", "--no-cache", snapshot});
    return r.status.success() && ("\n" + r.out).find("\n" + path + "\n") != std::string::npos;
  }

  std::string FakeCalls() {
    std::ifstream in(fake_dir_ + "/calls");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Writes `n` files of `size` bytes below `dir`.
  void Fill(const std::string& dir, int n, size_t size = 4096) {
    for (int i = 0; i < n; ++i) {
      std::string data(size, static_cast<char>('a' + i % 26));
      data += std::to_string(i) + dir;
      tmp_.Write(fs::relative(dir, tmp_.path()).string() + "/f" + std::to_string(i), data);
    }
  }

  std::chrono::milliseconds realtime_tick_ = 300ms;
  std::optional<std::chrono::milliseconds> stall_;
  korva::testing::TempDir tmp_;
  korva::testing::SandboxAccount account_;
  rest::HttpClient client_;
  apiserver::ApiServerService* api_ = nullptr;
  std::unique_ptr<agent::HostDevice> svc_;
  std::mutex mu_;
  std::string restic_;  // what the service runs as restic
  std::string real_restic_, fake_restic_, fake_dir_;
  std::vector<std::int64_t> jobs_;
};

// A successful report: what the server must have received.
void ExpectGoodReport(const bj::object& report) {
  EXPECT_EQ(Text(report, "status"), "success") << report;
  EXPECT_EQ(Number(report, "errcode"), 0);
  EXPECT_EQ(Text(report, "errmsg"), "success");
  EXPECT_EQ(Number(report, "progress"), 100);
  EXPECT_FALSE(Text(report, "snapshot_hash").empty());
  EXPECT_GT(Number(report, "total_data_size"), 0);
  EXPECT_EQ(Number(report, "last_data_size"), Number(report, "total_data_size"));
  EXPECT_FALSE(HasUserAgent(report.at("headers").get_object())) << report.at("headers");
}

TEST_F(JobsTest, ScheduledAndRequestedRunsReportAndTagTheirSnapshots) {
  Fill(tmp_.Join("data"), 20);
  std::int64_t job =
      CreateJob("every two seconds", {tmp_.Join("data")}, "cron", {"*/2", "*", "*", "*", "*", "*"});
  ASSERT_NO_FATAL_FAILURE(PullJobs());
  std::optional<InstalledJob> installed = svc_->jobs().Installed(job);
  ASSERT_TRUE(installed.has_value());
  EXPECT_NE(installed->entry, 0);

  // On schedule: the scheduler alone starts the run.
  ASSERT_TRUE(Eventually([&] { return !Reports(job).empty(); }));
  bj::object scheduled = Reports(job).front();
  ExpectGoodReport(scheduled);
  EXPECT_EQ(Number(scheduled, "new_file_count"), 20);
  EXPECT_GT(Number(scheduled, "new_data_size"), 0);
  std::vector<bj::object> creations = TaskCreations(job);
  ASSERT_GE(creations.size(), 1u);
  EXPECT_TRUE(HasUserAgent(creations[0]));  // only the report goes without one

  // On request, between scheduled runs (a request during one is refused).
  Result<TaskResult> first = Error(0, "not tried");
  ASSERT_TRUE(Eventually([&] {
    first = svc_->runJob("session-1", job);
    if (!first.ok()) {
      EXPECT_EQ(first.error().Errmsg, "该任务有其他例程在运行,请等待");
    }
    return first.ok();
  }));
  EXPECT_EQ(first->Status, "running");
  EXPECT_EQ(first->SessionKey, "session-1");
  size_t seen = Reports(job).size();
  ASSERT_TRUE(Eventually([&] { return Reports(job).size() > seen; }));
  std::vector<bj::object> reports = Reports(job);
  for (const bj::object& r : reports) ExpectGoodReport(r);
  EXPECT_EQ(Number(reports.back(), "new_file_count"), 0);  // nothing changed since

  // Stop the schedule and let the last run end, then every report's
  // snapshot carries its task's tag.
  ASSERT_TRUE(svc_->deleteJob(job).ok());
  svc_->jobs().Stop();
  reports = Reports(job);
  bj::array snapshots = Snapshots();
  for (const bj::object& r : reports) {
    std::string tag = "device_id:" + std::to_string(svc_->DeviceID()) +
                      ":job_id:" + std::to_string(job) +
                      ":task_id:" + std::to_string(Number(r, "task_id"));
    bool found = false;
    for (const bj::value& s : snapshots) {
      const bj::object& so = s.get_object();
      if (Text(so, "short_id") != Text(r, "snapshot_hash")) continue;
      found = true;
      ASSERT_EQ(so.at("tags").get_array().size(), 1u);
      EXPECT_EQ(so.at("tags").get_array()[0].get_string(), tag);
    }
    EXPECT_TRUE(found) << "no snapshot " << Text(r, "snapshot_hash");
  }
  EXPECT_EQ(snapshots.size(), reports.size());
  EXPECT_EQ(svc_->jobStatus(job).error().Errcode, 100400);  // uninstalled
}

TEST_F(JobsTest, RealtimeJobBacksUpChangesAndOutlivesAnEventStorm) {
  Fill(tmp_.Join("watched"), 3);
  fs::create_directories(tmp_.Join("watched/deep/er"));
  Fill(tmp_.Join("other"), 3);
  std::int64_t rt = CreateJob("realtime", {tmp_.Join("watched")}, "realtime");
  std::int64_t other = CreateJob("manual", {tmp_.Join("other")}, "none");
  ASSERT_NO_FATAL_FAILURE(PullJobs());
  EXPECT_TRUE(Eventually([] { return RunningRealtimeWatchers() == 1; }));

  // The first tick runs the job; then nothing until a file changes.
  ASSERT_TRUE(Eventually([&] { return Reports(rt).size() == 1 && Idle(rt); }));
  ExpectGoodReport(Reports(rt)[0]);
  EXPECT_FALSE(Reports(rt)[0].at("deleted").as_bool());

  tmp_.Write("watched/deep/er/new.txt", "a change below a watched directory");
  ASSERT_TRUE(Eventually([&] { return Reports(rt).size() >= 2 && Idle(rt); }));
  ExpectGoodReport(Reports(rt)[1]);
  EXPECT_EQ(Number(Reports(rt)[1], "new_file_count"), 1);

  // A storm: many thousand events while another job runs.
  std::atomic<bool> storming{true};
  std::thread storm([&] {
    std::string dir = tmp_.Join("watched/storm");
    fs::create_directories(dir);
    for (int i = 0; i < 30000 && storming; ++i) {
      std::string f = dir + "/s" + std::to_string(i % 50);
      std::ofstream(f) << i;
      if (i % 3 == 0) fs::remove(f);
    }
  });
  ExpectGoodReport(RunAndWait(other));
  storming = false;
  storm.join();
  // A run the storm set off may still be going, and may or may not see this
  // file; in the end a run must back it up.
  const std::string after = tmp_.Write("watched/after-storm.txt", "still watched");
  std::string checked;  // the last snapshot looked into
  ASSERT_TRUE(Eventually([&] {
    std::vector<bj::object> r = Reports(rt);
    if (!Idle(rt) || r.empty() || Text(r.back(), "status") != "success") return false;
    std::string hash = Text(r.back(), "snapshot_hash");
    if (hash == checked) return false;
    checked = hash;
    return SnapshotHolds(hash, after);
  }));

  // Removing the job stops its watcher; the other job goes on.
  ASSERT_TRUE(svc_->deleteJob(rt).ok());
  EXPECT_TRUE(Eventually([] { return RunningRealtimeWatchers() == 0; }));
  ExpectGoodReport(RunAndWait(other));
}

TEST_F(JobsTest, OverQuotaStopsTheRunAndDisablesTheJob) {
  struct Case {
    const char* name;
    std::function<void(JobsTest&)> shrink;
  };
  const Case cases[] = {
      {"server storage backend",
       [](JobsTest& t) {
         t.Control("POST", "account", {{"storage_size", 1}});
       }},
      {"heartbeat values",
       [](JobsTest&) {
         // A large account with little space left: the second value is
         // what it uses.
         SetUserSize(1ll << 40);
         SetUserUseSize((1ll << 40) - 1000);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Data of its own, so the run adds something to the repository.
    std::string data = tmp_.Join(std::string("data/") + c.name);
    Fill(data, 5, 64 * 1024);
    std::int64_t job = CreateJob(c.name, {data}, "none");
    ASSERT_NO_FATAL_FAILURE(PullJobs());
    c.shrink(*this);
    bj::object report = RunAndWait(job);
    std::int64_t task = Number(report, "task_id");
    EXPECT_EQ(Text(report, "status"), "fail");
    EXPECT_EQ(Number(report, "errcode"), 1);
    EXPECT_EQ(Text(report, "errmsg"), "备份任务[" + std::to_string(task) + "]失败, 存储空间不足");

    // Disabled on the server and reinstalled disabled here.
    Result<TbBackupJob> on_server = api_->Job(Token(), job);
    ASSERT_TRUE(on_server.ok());
    EXPECT_FALSE(on_server->IsEnabled);
    ASSERT_TRUE(Eventually([&] {
      std::optional<InstalledJob> installed = svc_->jobs().Installed(job);
      return installed && !installed->job.IsEnabled;
    }));
    Result<TaskResult> again = svc_->runJob("s", job);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().Errcode, 100499);

    Control("POST", "account", {{"storage_size", std::int64_t{10} << 30}});
    SetUserSize(1ll << 40);
    SetUserUseSize(0);
  }
}

TEST_F(JobsTest, ResticThatFailsToStartIsKilledOrIsDeletedEndsTheRunCleanly) {
  struct Case {
    const char* name;
    bool starts;
    // Ends the waiting fake restic of a running job.
    std::function<void(JobsTest&, std::int64_t job, pid_t restic)> end;
  };
  const Case cases[] = {
      {"fails to start", false, nullptr},
      {"killed", true, [](JobsTest&, std::int64_t, pid_t pid) { ::kill(pid, SIGKILL); }},
      {"deleted while running", true,
       [](JobsTest& t, std::int64_t job, pid_t) {
         // While restic runs, the console can follow the task's progress.
         std::int64_t task = t.LatestTask(job);
         Result<TaskResult> live = t.svc_->task(task);
         ASSERT_TRUE(live.ok()) << live.error().Errmsg;
         EXPECT_EQ(live->Status, "running");
         EXPECT_TRUE(SyncRunJobs().Contains(job));
         SyncDeleteJobs().Store(job);
       }},
  };
  Fill(tmp_.Join("data"), 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t job = CreateJob(c.name, {tmp_.Join("data")}, "none");
    ASSERT_NO_FATAL_FAILURE(PullJobs());
    fs::remove(fake_dir_ + "/pid");
    fs::remove(fake_dir_ + "/calls");
    UseRestic(c.starts ? fake_restic_ : tmp_.Join("fake/missing-restic"));

    size_t before = Reports(job).size();
    Result<TaskResult> first = svc_->runJob("session-2", job);
    ASSERT_TRUE(first.ok()) << first.error().Errmsg;
    if (c.end) {
      ASSERT_TRUE(Eventually([&] { return fs::exists(fake_dir_ + "/pid"); }));
      std::ifstream in(fake_dir_ + "/pid");
      pid_t pid = 0;
      in >> pid;
      ASSERT_GT(pid, 0);
      ASSERT_NO_FATAL_FAILURE(c.end(*this, job, pid));
    }
    ASSERT_TRUE(Eventually([&] { return Reports(job).size() > before && Idle(job); }));
    bj::object report = Reports(job).back();
    std::string prefix = "[ exec-job ] fail to exec task[" +
                         std::to_string(Number(report, "task_id")) + "] of job[" +
                         std::to_string(job) + "]: ";
    EXPECT_EQ(Text(report, "status"), "fail");
    EXPECT_EQ(Number(report, "errcode"), 1);
    EXPECT_TRUE(Text(report, "errmsg").starts_with(prefix)) << Text(report, "errmsg");
    if (c.starts) {
      EXPECT_NE(Text(report, "errmsg").find("signal: killed"), std::string::npos);
      EXPECT_NE(FakeCalls().find("unlock"), std::string::npos) << FakeCalls();
      EXPECT_EQ(FakeCalls().find("--remove-all"), std::string::npos) << FakeCalls();
      EXPECT_TRUE(Eventually([&] { return FakeCalls().find("prune") != std::string::npos; }));
    }
    EXPECT_FALSE(SyncDeleteJobs().Contains(job));
    EXPECT_FALSE(SyncRunJobs().Contains(job));
    EXPECT_FALSE(svc_->task(LatestTask(job)).ok());  // finished tasks are forgotten
    // The job still works with a sound restic.
    UseRestic(real_restic_);
    ExpectGoodReport(RunAndWait(job));
  }
}

TEST_F(JobsTest, BadJobsFailAloneAndTheOthersKeepWorking) {
  Fill(tmp_.Join("good"), 3);
  // A tree with an unreadable directory and a symbolic-link loop.
  Fill(tmp_.Join("odd/locked"), 2);
  Fill(tmp_.Join("odd/open"), 2);
  fs::create_directory_symlink("..", tmp_.Join("odd/open/up"));
  fs::create_directory_symlink(tmp_.Join("odd/loop-b"), tmp_.Join("odd/loop-a"));
  fs::create_directory_symlink(tmp_.Join("odd/loop-a"), tmp_.Join("odd/loop-b"));
  ::chmod(tmp_.Join("odd/locked").c_str(), 0);
  fs::create_directories(tmp_.Join("gone"));

  std::int64_t bad_cron =
      CreateJob("bad cron", {tmp_.Join("good")}, "cron", {"every", "now", "and", "then", "*", "*"});
  std::int64_t not_array = CreateJob("not an array", {tmp_.Join("good")}, "none");
  std::int64_t vanished = CreateJob("vanished", {tmp_.Join("gone")}, "none");
  std::int64_t odd = CreateJob("odd tree", {tmp_.Join("odd")}, "none");
  std::int64_t odd_rt =
      CreateJob("odd realtime", {tmp_.Join("odd"), tmp_.Join("gone")}, "realtime");
  std::int64_t good = CreateJob("good", {tmp_.Join("good")}, "none");
  fs::remove(tmp_.Join("gone"));
  ASSERT_NO_FATAL_FAILURE(PullJobs());

  EXPECT_FALSE(svc_->jobs().Installed(bad_cron));  // rejected by the scheduler
  for (std::int64_t id : {not_array, vanished, odd, odd_rt, good}) {
    EXPECT_TRUE(svc_->jobs().Installed(id)) << id;
  }
  // The console installs a record whose source text is no JSON array.
  Result<TbBackupJob> record = api_->Job(Token(), not_array);
  ASSERT_TRUE(record.ok());
  record->Source = R"({"path": ")" + tmp_.Join("good") + R"("})";
  record->Version++;
  ASSERT_TRUE(svc_->AddOrDeleteJob(*record).ok());

  // restic has nothing (or nothing left) to back up: a failed run that says
  // how restic ended.
  for (std::int64_t id : {not_array, vanished}) {
    bj::object report = RunAndWait(id);
    EXPECT_EQ(Text(report, "status"), "fail") << id;
    EXPECT_EQ(Number(report, "errcode"), 1);
    EXPECT_NE(Text(report, "errmsg").find("exit status"), std::string::npos)
        << Text(report, "errmsg");
    EXPECT_TRUE(Text(report, "snapshot_hash").empty());
  }
  ExpectGoodReport(RunAndWait(odd));  // restic stores links as links
  ASSERT_TRUE(Eventually([&] { return !Reports(odd_rt).empty() && Idle(odd_rt); }));
  ExpectGoodReport(Reports(odd_rt).front());
  EXPECT_EQ(RunningRealtimeWatchers(), 1u);  // the watcher lives on
  ExpectGoodReport(RunAndWait(good));
  ::chmod(tmp_.Join("odd/locked").c_str(), 0755);
}

// Watchers whose first tick is far away, so none of them runs its job.
class LongTickJobsTest : public JobsTest {
 public:
  LongTickJobsTest() { realtime_tick_ = std::chrono::hours(1); }
};

TEST_F(LongTickJobsTest, DestroyingTheServiceStopsItsRealtimeWatchers) {
  fs::create_directories(tmp_.Join("watched"));
  CreateJob("realtime", {tmp_.Join("watched")}, "realtime");
  ASSERT_NO_FATAL_FAILURE(PullJobs());
  ASSERT_TRUE(Eventually([] { return RunningRealtimeWatchers() == 1; }));
  // A watcher left behind would later run its job through the destroyed
  // service.
  svc_.reset();
  EXPECT_TRUE(Eventually([] { return RunningRealtimeWatchers() == 0; }, 5s));
}

class StallJobsTest : public JobsTest {
 public:
  StallJobsTest() { stall_ = 1s; }
};

TEST_F(StallJobsTest, AResticThatStopsPrintingIsStoppedAndTheRunFails) {
  Fill(tmp_.Join("data"), 2);
  std::int64_t job = CreateJob("stalls", {tmp_.Join("data")}, "none");
  ASSERT_NO_FATAL_FAILURE(PullJobs());
  // The stand-in prints one progress line, then waits for a line on its
  // fifo that never comes.
  UseRestic(fake_restic_);
  bj::object report = RunAndWait(job);
  EXPECT_EQ(Text(report, "status"), "fail");
  EXPECT_EQ(Number(report, "errcode"), 1);
  EXPECT_EQ(Text(report, "errmsg"), "[ exec-job ] fail to exec task[" +
                                        std::to_string(Number(report, "task_id")) + "] of job[" +
                                        std::to_string(job) +
                                        "]: restic stalled: no progress for 1s, stopped");
  EXPECT_NE(FakeCalls().find("unlock"), std::string::npos) << FakeCalls();
  EXPECT_EQ(FakeCalls().find("--remove-all"), std::string::npos) << FakeCalls();
  EXPECT_TRUE(Eventually([&] { return FakeCalls().find("prune") != std::string::npos; }));
}

}  // namespace
}  // namespace korva::services

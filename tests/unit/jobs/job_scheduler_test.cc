// Installed jobs and their runs, with a fake API server and a stand-in for
// restic that prints what a backup prints.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "absl/time/clock.h"
#include "agent/host_device.h"
#include "device/device_service.h"
#include "device/device_values.h"
#include "jobs/job_scheduler.h"
#include "jobs/job_service.h"
#include "jobs/realtime_watcher.h"
#include "support/fake_api_server.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace korva::services {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Prints a status line and a summary; a file "slow" makes it wait (without
// a child process) before the summary, "fail" makes it exit 3 after
// printing "QuotaExceeded" to standard error when "quota" exists.
constexpr char kFakeRestic[] = R"SH(#!/bin/bash
dir="$(dirname "$0")"
echo "$*" >> "$dir/calls"
[ "$1" = backup ] || exit 0
echo '{"message_type":"status","percent_done":0.5,"total_files":2,"total_bytes":100}'
if [ -f "$dir/quota" ]; then echo "s3: QuotaExceeded" >&2; fi
if [ -f "$dir/slow" ]; then exec 9<>"$dir/fifo"; read -t "$(cat "$dir/slow")" -u 9 x; fi
echo '{"message_type":"summary","files_new":2,"data_added":100,"total_bytes_processed":100,"snapshot_id":"5a1e"}'
[ -f "$dir/fail" ] && exit 3
exit 0
)SH";

// The fixture drives a whole HostDevice against real files, a fake API server and a clock that
// moves only when a test sets it. The account status and sizes are set through free functions and
// not held by the fixture, so SetUp sets them and no test should rely on what an earlier one left.
// Tests put jobs and switch files in place first, then call Service(), then pull or add jobs.
class JobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file has to be written before the store's Init reads it. The device-uuid here is the one
    // the fake server's device gets below.
    conf_ = tmp_.Write("conf/conf.ini",
                       "[http]\nlisten = 127.0.0.1:0\n[device]\ndevice-uuid = dev-1\n"
                       "[token]\ntoken = tok\n[repo]\nendpoint = /repo\npassword = pw\n"
                       "signature-type = S3v4\n[setting]\nuseCache = 1\n");
    store_.set_path(conf_);
    ASSERT_TRUE(store_.Init().ok());
    // The script finds its directory through $0, so its switches, its call log and the fifo all
    // belong in bin. It needs the execute bit to be started. For "slow" it opens the fifo for
    // reading and writing, which doesn't block, and as nobody writes to it the read lasts its full
    // timeout.
    restic_ = tmp_.Write("bin/restic", kFakeRestic);
    ::chmod(restic_.c_str(), 0755);
    ::mkfifo(tmp_.Join("bin/fifo").c_str(), 0600);
    korva::DeviceInfo device;
    device.DeviceUUID = "dev-1";
    api_.AddDevice(device);
    UserStorageBackend storage;
    // 1 GiB here and 1 TiB below are far above the 100 bytes a fake backup claims, so a test meets
    // the quota only if it arranges that.
    storage.AvailableStorageSize = 1 << 30;
    api_.SetStorage(storage);
    SetUserStatus("ok");
    SetUserSize(1ll << 40);
    SetUserUseSize(0);  // nothing used yet
  }

  void TearDown() override {
    // The device goes first and by hand. hub_ and mu_ are declared after svc_ and would be
    // destroyed before it, while the run listener still uses both.
    svc_.reset();
    SetUserStatus("");
    SetUserSize(0);
  }

  // Builds the device from what the store and the options hold now, and keeps it in svc_. A second
  // call would replace it and leave earlier references dangling, so a test calls this once and
  // keeps the reference.
  agent::HostDevice& Service() {
    agent::HostDeviceOptions o;
    // The path is returned without a look at the file, so a test can remove the script and see the
    // start itself fail.
    o.restic_path = [this]() -> Result<std::string> { return restic_; };
    // Stops are noticed at a tick, so it must stay far below the three seconds for which "slow"
    // holds restic.
    o.monitor_tick = 20ms;
    o.realtime_tick = 100ms;
    o.clock = &clock_;
    // Runs report from threads of their own, so the listener takes mu_, and a test must hold it
    // too while it reads hub_.
    o.run_listeners.push_back([this](const TaskResult& r) {
      std::lock_guard lock(mu_);
      hub_.push_back(r);
    });
    svc_ = std::make_unique<agent::HostDevice>(store_.Get(), api_, store_, o);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this method returns a
    // reference.
    EXPECT_TRUE(svc_->refreshToken().ok());
    return *svc_;
  }

  // Job 7 in the form the server sends it. By default its fields read 0 0 3 * * *, daily at
  // 03:00:00; "interval" blanks them so that only the 30 counts, which becomes "@every 30m". The
  // version decides whether a later add replaces the installed job.
  TbBackupJob Job(std::string schedule = "cron", std::int64_t version = 1) {
    TbBackupJob j;
    j.ID = 7;
    j.DeviceID = 3;
    j.IsEnabled = true;
    j.Type = "file";
    // A JSON array with one path. The directory isn't created here: the fake restic never reads
    // it, and the test that watches it creates it.
    j.Source = R"([")" + tmp_.Join("data") + R"("])";
    j.ScheduleType = std::move(schedule);
    j.CronSecond = "0";
    j.CronMinute = "0";
    j.CronHour = "3";
    j.CronDay = j.CronMonth = j.CronWeek = "*";
    j.CronInterval = "30";
    if (j.ScheduleType == "interval") {
      j.CronSecond = j.CronMinute = j.CronHour = j.CronDay = j.CronMonth = j.CronWeek = "";
    }
    j.Version = version;
    return j;
  }

  // Waits until `done` holds or ten seconds pass.
  template <class F>
  bool Eventually(F done) {
    // 2000 looks 5 ms apart make up the ten seconds, not counting the time done() itself takes.
    for (int i = 0; i < 2000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    // One more look, for a condition that came true during the last sleep.
    return done();
  }

  // One line for each start of restic, its arguments joined by spaces. It is empty when restic was
  // never started, which RefusedRuns relies on.
  std::string Calls() { return korva::testing::ReadFile(tmp_.Join("bin/calls")); }

  // Members are destroyed in reverse order, so the directory outlives what uses its files. The
  // store, the server and the clock likewise stand before svc_, which refers to them.
  korva::testing::TempDir tmp_;
  std::string conf_, restic_;
  config::Store store_;
  korva::testing::FakeApiServer api_;
  // The scheduler's clock, on a Friday shortly before 03:00 local time.
  const absl::Time t0_ =
      absl::FromCivil(absl::CivilSecond(2024, 5, 10, 2, 59, 0), absl::LocalTimeZone());
  korva::testing::FakeClock clock_{t0_};
  std::unique_ptr<agent::HostDevice> svc_;
  std::mutex mu_;
  std::vector<TaskResult> hub_;  // what the hub listener heard
};

// The cron entry's id shows what an add did: the same id means the job was left alone, a new one
// that it was scheduled afresh. The clock stays at t0_ throughout, so the next times can be
// compared exactly.
TEST_F(JobsTest, VersionsAndDeletedFlags) {
  agent::HostDevice& svc = Service();
  JobScheduler& jobs = svc.jobs();
  ASSERT_TRUE(svc.AddOrDeleteJob(Job("cron", 2)).ok());
  cron::EntryID first = jobs.Installed(7)->entry;
  // 0 is the id of a job without a cron entry, as the "none" job further down shows.
  EXPECT_NE(first, 0);
  std::vector<cron::EntryInfo> entries = jobs.CronEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].next, t0_ + absl::Minutes(1));  // 03:00

  ASSERT_TRUE(svc.AddOrDeleteJob(Job("cron", 2)).ok());  // same version: untouched
  EXPECT_EQ(jobs.Installed(7)->entry, first);
  ASSERT_TRUE(svc.AddOrDeleteJob(Job("cron", 1)).ok());  // older: untouched
  EXPECT_EQ(jobs.Installed(7)->entry, first);

  ASSERT_TRUE(svc.AddOrDeleteJob(Job("interval", 3)).ok());  // newer: replaced
  EXPECT_EQ(jobs.Installed(7)->job.Cron, "@every 30m");
  entries = jobs.CronEntries();
  // Still one entry: the old one was removed and not left to fire beside the new one.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].id, first);
  EXPECT_EQ(entries[0].id, jobs.Installed(7)->entry);
  EXPECT_EQ(entries[0].next, t0_ + absl::Minutes(30));

  TbBackupJob gone = Job("cron", 4);
  gone.Deleted = true;
  ASSERT_TRUE(svc.AddOrDeleteJob(gone).ok());
  EXPECT_FALSE(jobs.Installed(7));
  EXPECT_TRUE(jobs.CronEntries().empty());
  EXPECT_TRUE(svc.AddOrDeleteJob(gone).ok());  // not installed: nothing to do

  // Version 1 is accepted although version 4 was the last one seen, because the removal left no
  // installed job to compare with.
  ASSERT_TRUE(svc.AddOrDeleteJob(Job("none")).ok());
  EXPECT_EQ(jobs.Installed(7)->entry, 0);
  EXPECT_TRUE(jobs.CronEntries().empty());
  EXPECT_EQ(*svc.jobStatus(7), "idle");
  ASSERT_TRUE(svc.deleteJob(7).ok());
  // The same text comes with two codes: 100404 from a deletion, 100400 from a status query.
  EXPECT_EQ(svc.deleteJob(7).error(), Error(100404, "任务不存在"));
  EXPECT_EQ(svc.jobStatus(7).error(), Error(100400, "任务不存在"));

  // A stopped scheduler installs nothing it could no longer end.
  jobs.Stop();
  Status late = svc.AddOrDeleteJob(Job("realtime"));
  ASSERT_FALSE(late.ok());
  EXPECT_THAT(late.error().Errmsg, HasSubstr("添加任务失败: "));
  EXPECT_FALSE(jobs.Installed(7));
}

// Job 8 can't be scheduled, and the pull still answers ok and installs 7 and 9. Added directly,
// the same job returns its error to the caller.
TEST_F(JobsTest, PullInstallsWhatItCanAndRefusesWhenUnbound) {
  TbBackupJob bad = Job();
  bad.ID = 8;
  bad.CronMinute = "";
  bad.CronHour = "";
  bad.CronDay = bad.CronMonth = bad.CronWeek = "";  // "0": one field only
  api_.AddJob(bad);
  api_.AddJob(Job());
  TbBackupJob realtime = Job("realtime");
  realtime.ID = 9;
  realtime.IsEnabled = false;  // no watcher for a disabled realtime job
  api_.AddJob(realtime);
  agent::HostDevice& svc = Service();
  Status s = svc.AddOrDeleteJob(bad);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().Errmsg, HasSubstr("添加任务失败: "));
  ASSERT_TRUE(svc.jobs().addAllBackupJobs().ok());
  EXPECT_FALSE(svc.jobs().Installed(8));
  EXPECT_TRUE(svc.jobs().Installed(7));
  EXPECT_TRUE(svc.jobs().Installed(9));
  // Job 9 is installed all the same, so it is known to the scheduler without being watched.
  EXPECT_EQ(RunningRealtimeWatchers(), 0u);

  // An empty configuration has no device or token, so both calls are refused, although the server
  // and the store are the ones the bound device uses.
  agent::HostDevice unbound(config::Config{}, api_, store_);
  EXPECT_EQ(unbound.jobs().addAllBackupJobs().error(), Error(100401, "未认证或设备为绑定"));
  EXPECT_EQ(unbound.reInstallJob(7).error(), Error(100401, "未认证或设备为绑定"));
}

TEST_F(JobsTest, RunOnRequestReportsToTheServerAndTheHub) {
  api_.AddJob(Job("none"));
  agent::HostDevice& svc = Service();
  ASSERT_TRUE(svc.jobs().addAllBackupJobs().ok());
  // The answer is the run's first record, given at once; the outcome comes later through the
  // report and the listeners.
  Result<TaskResult> first = svc.runJob("session-1", 7);
  ASSERT_TRUE(first.ok()) << first.error().Errmsg;
  EXPECT_EQ(first->Status, "running");
  EXPECT_EQ(first->Progress, 0);
  EXPECT_EQ(first->SessionKey, "session-1");

  ASSERT_TRUE(
      Eventually([&] { return api_.Reports().size() == 1 && *svc.jobStatus(7) == "idle"; }));
  TaskResultWithErrcode report = api_.Reports()[0];
  EXPECT_EQ(report.Status, "success");
  EXPECT_EQ(report.Errcode, 0);
  EXPECT_EQ(report.Errmsg, "success");
  EXPECT_EQ(report.SnapshotHash, "5a1e");
  EXPECT_EQ(report.NewDataSize, 100);
  EXPECT_EQ(report.TotalDataSize, 100);
  EXPECT_EQ(report.NewFileCount, 2);
  EXPECT_EQ(report.Progress, 100);
  EXPECT_FALSE(report.Deleted);
  // The task id is known only once the run has begun, so the expected tag is built from the
  // report.
  std::string tag = "--tag=device_id:3:job_id:7:task_id:" + std::to_string(report.TaskID);
  EXPECT_THAT(Calls(), HasSubstr("backup --json -o s3.list-objects-v1=true " + tag + " -- " +
                                 tmp_.Join("data")));
  EXPECT_FALSE(SyncRunJobs().Contains(7));

  std::lock_guard lock(mu_);
  // Progress is sampled at ticks and a fast run may skip steps, so only the first and last records
  // and their order are certain.
  ASSERT_GE(hub_.size(), 2u);
  EXPECT_EQ(hub_.front().Progress, 0);
  EXPECT_EQ(hub_.back().Status, "success");
  EXPECT_EQ(hub_.back().Progress, 100);
  for (size_t i = 1; i < hub_.size(); ++i) EXPECT_GE(hub_[i].Progress, hub_[i - 1].Progress);
  EXPECT_EQ(svc.task(report.TaskID).error().Errmsg, "not exist");  // no longer running
}

TEST_F(JobsTest, RefusedRuns) {
  TbBackupJob paused = Job("none");
  paused.IsEnabled = false;
  api_.AddJob(paused);
  agent::HostDevice& svc = Service();
  ASSERT_TRUE(svc.jobs().addAllBackupJobs().ok());
  EXPECT_EQ(svc.runJob("s", 7).error(), Error(100499, "任务已暂停,请先打开任务"));
  EXPECT_EQ(svc.runJob("s", 99).error(), Error(100400, "任务不存在"));

  // A frozen account: the run is refused before any task exists.
  ASSERT_TRUE(svc.deleteJob(7).ok());
  // The job had to be deleted first: this one has the same version as the paused one and would
  // otherwise be left untouched.
  ASSERT_TRUE(svc.AddOrDeleteJob(Job("none")).ok());
  SetUserStatus("notok");
  Result<TaskResult> first = svc.runJob("s", 7);
  // Unlike the two refusals above, this one is no error: the caller gets a record with status
  // "fail" and the reason in Log.
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->Status, "fail");
  EXPECT_EQ(first->Log, "用户已经被冻结，无法使用备份功能");
  ASSERT_TRUE(Eventually([&] { return *svc.jobStatus(7) == "idle"; }));
  EXPECT_TRUE(api_.Reports().empty());
  EXPECT_EQ(Calls(), "");
}

TEST_F(JobsTest, SecondRunWhileRunningAndLiveProgress) {
  // The number is the seconds restic waits between its status line and its summary. The checks on
  // the running task have to fit into that time.
  tmp_.Write("bin/slow", "3");
  api_.AddJob(Job("none"));
  agent::HostDevice& svc = Service();
  ASSERT_TRUE(svc.jobs().addAllBackupJobs().ok());
  ASSERT_TRUE(svc.runJob("a", 7).ok());
  EXPECT_EQ(*svc.jobStatus(7), "running");
  EXPECT_EQ(svc.runJob("b", 7).error(), Error(100400, "该任务有其他例程在运行,请等待"));

  // While it runs, the task answers its latest progress.
  auto running = [&]() -> std::optional<TaskResult> {
    // Tries small ids until the device knows one. It answers for running tasks only, so a hit is
    // the run just started.
    for (std::int64_t id = 1; id < 50; ++id) {
      if (auto t = svc.task(id); t.ok()) return *t;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(Eventually([&] {
    auto t = running();
    // 50 is the script's percent_done of 0.5. It stays there because restic is held before its
    // summary.
    return t && t->Progress == 50 && t->Status == "running";
  }));
  std::int64_t task_id = running()->TaskID;
  JobServiceImpl facade(api_, svc);
  EXPECT_EQ(facade.Task("tok", task_id)->Progress, 50);  // answered locally

  // Asking to delete the running job stops it at the next tick.
  SyncDeleteJobs().Store(7);
  ASSERT_TRUE(Eventually([&] { return api_.Reports().size() == 1; }));
  TaskResultWithErrcode report = api_.Reports()[0];
  EXPECT_EQ(report.Status, "fail");
  EXPECT_EQ(report.Errcode, 1);
  EXPECT_THAT(report.Errmsg, HasSubstr("[ exec-job ] fail to exec task[" + std::to_string(task_id) +
                                       "] of job[7]: "));
  EXPECT_FALSE(SyncDeleteJobs().Contains(7));
  // The unlock follows the killed backup, so the call log is read only once the job is idle.
  ASSERT_TRUE(Eventually([&] { return *svc.jobStatus(7) == "idle"; }));
  EXPECT_THAT(Calls(), HasSubstr("unlock"));
  EXPECT_THAT(Calls(), Not(HasSubstr("--remove-all")));
}

TEST_F(JobsTest, QuotaStopDisablesTheJob) {
  // Without the wait restic would print its summary and exit by itself; held here, it is still
  // running when the monitor reads the quota message.
  tmp_.Write("bin/slow", "3");
  tmp_.Write("bin/quota", "");
  api_.AddJob(Job("none"));
  agent::HostDevice& svc = Service();
  ASSERT_TRUE(svc.jobs().addAllBackupJobs().ok());
  ASSERT_TRUE(svc.runJob("a", 7).ok());
  ASSERT_TRUE(Eventually([&] { return api_.Reports().size() == 1; }));
  TaskResultWithErrcode report = api_.Reports()[0];
  EXPECT_EQ(report.Status, "fail");
  // The last look sets the quota message again after the kill.
  EXPECT_EQ(report.Errmsg, "备份任务[" + std::to_string(report.TaskID) + "]失败, 存储空间不足");
  EXPECT_FALSE(api_.JobsById()[7].IsEnabled);
  // The server's copy is already disabled, but the installed one may lag behind the report. An
  // empty answer counts as not yet.
  ASSERT_TRUE(Eventually([&] {
    std::optional<InstalledJob> installed = svc.jobs().Installed(7);
    return installed && !installed->job.IsEnabled;
  }));
}

TEST_F(JobsTest, UnknownSizesStopNothing) {
  // The storage query fails and the heartbeat hasn't answered: the sizes
  // are unknown, so the run goes through and the job stays enabled.
  ForgetUserSizes();
  // SetUp gave both sizes, so they are forgotten above and the query that could supply them again
  // is made to fail.
  api_.FailOperation("GetUserStorageBackend", Error(100500, "unreachable"));
  api_.AddJob(Job("none"));
  agent::HostDevice& svc = Service();
  ASSERT_TRUE(svc.jobs().addAllBackupJobs().ok());
  ASSERT_TRUE(svc.runJob("s", 7).ok());
  ASSERT_TRUE(Eventually([&] { return api_.Reports().size() == 1; }));
  EXPECT_EQ(api_.Reports()[0].Status, "success");
  EXPECT_TRUE(api_.JobsById()[7].IsEnabled);

  // Once the heartbeat has said the account has no room, runs stop.
  SetUserSize(50);
  // Size 50 less 50 used leaves no room for the run's 100 bytes, and the size alone is below the
  // 100 bytes read.
  SetUserUseSize(50);
  // The report can arrive before the job is idle, and a run asked for in between would be refused
  // as already running.
  ASSERT_TRUE(Eventually([&] { return *svc.jobStatus(7) == "idle"; }));
  // The request itself is still accepted; the lack of room shows in the run's report.
  ASSERT_TRUE(svc.runJob("s", 7).ok());
  ASSERT_TRUE(Eventually([&] { return api_.Reports().size() == 2; }));
  EXPECT_EQ(api_.Reports()[1].Status, "fail");
  EXPECT_FALSE(api_.JobsById()[7].IsEnabled);
}

TEST_F(JobsTest, ResticEndings) {
  // Each arrangement stays in force for the cases after it. Removing restic therefore comes last,
  // and the "fail" file left behind no longer matters by then.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* status;
    const char* errmsg_part;
  } cases[] = {
      // A non-zero exit alone is no failure when a snapshot was made.
      {"exit 3", [&] { tmp_.Write("bin/fail", ""); }, "success", "success"},
      {"no restic", [&] { std::filesystem::remove(restic_); }, "fail",
       "[ exec-job ] fail to exec task["},
  };
  api_.AddJob(Job("none"));
  agent::HostDevice& svc = Service();
  ASSERT_TRUE(svc.jobs().addAllBackupJobs().ok());
  size_t reports = 0;
  for (const Case& c : cases) {
    c.arrange();
    ASSERT_TRUE(svc.runJob("s", 7).ok()) << c.name;
    ASSERT_TRUE(Eventually([&] { return api_.Reports().size() == reports + 1; })) << c.name;
    // reports counts the runs of earlier cases, so it is the index of this one's report.
    TaskResultWithErrcode r = api_.Reports()[reports++];
    EXPECT_EQ(r.Status, c.status) << c.name;
    EXPECT_THAT(r.Errmsg, HasSubstr(c.errmsg_part)) << c.name;
    ASSERT_TRUE(Eventually([&] { return *svc.jobStatus(7) == "idle"; })) << c.name;
  }
}

TEST_F(JobsTest, ScheduledAndRealtimeRuns) {
  api_.AddJob(Job("cron"));  // every day at 03:00:00
  agent::HostDevice& svc = Service();
  JobScheduler& jobs = svc.jobs();
  // The other tests never start the scheduler and only read its entries or ask for runs; here it
  // has to fire by itself.
  ASSERT_TRUE(jobs.Start().ok());
  ASSERT_TRUE(jobs.addAllBackupJobs().ok());
  const absl::Time three = t0_ + absl::Minutes(1);

  // A second early: the scheduler looks and lets it be.
  clock_.Set(three - absl::Seconds(1));
  // Waits until the scheduler sleeps on the clock again. Without it the checks below could run
  // before it had looked at the new time, and would prove nothing.
  ASSERT_TRUE(clock_.AwaitSleepers(1));
  ASSERT_EQ(jobs.CronEntries().size(), 1u);
  // The infinite past stands for an entry that has not fired yet.
  EXPECT_EQ(jobs.CronEntries()[0].prev, absl::InfinitePast());

  // On time: the scheduler alone starts the run, which reports.
  clock_.Set(three);
  ASSERT_TRUE(clock_.AwaitSleepers(1));
  EXPECT_EQ(jobs.CronEntries()[0].prev, three);
  EXPECT_EQ(jobs.CronEntries()[0].next, three + absl::Hours(24));
  ASSERT_TRUE(
      Eventually([&] { return api_.Reports().size() == 1 && *svc.jobStatus(7) == "idle"; }));
  EXPECT_EQ(api_.Reports()[0].Status, "success");

  // A realtime job runs at its first tick and again after a change.
  ASSERT_TRUE(svc.deleteJob(7).ok());
  // The new file is written one level below the source, so the subdirectory exists before the
  // watcher starts, and the change must be noticed there too.
  std::filesystem::create_directories(tmp_.Join("data/sub"));
  TbBackupJob realtime = Job("realtime", 2);
  ASSERT_TRUE(svc.AddOrDeleteJob(realtime).ok());
  size_t before = api_.Reports().size();
  ASSERT_TRUE(Eventually([&] { return api_.Reports().size() > before; }));
  ASSERT_TRUE(Eventually([&] { return *svc.jobStatus(7) == "idle"; }));
  // Counted again only when the job is idle, so that the report of the first run can't pass for
  // one caused by the new file.
  before = api_.Reports().size();
  tmp_.Write("data/sub/new-file", "x");
  ASSERT_TRUE(Eventually([&] { return api_.Reports().size() > before; }));
}

TEST(RealtimeSourceTest, PathsBetweenQuotes) {
  EXPECT_EQ(RealtimeSourcePaths(R"(["/data","/etc/app"])"),
            (std::vector<std::string>{"/data", "/etc/app"}));
  // Paths are taken from between quotes, so a bare path yields none.
  EXPECT_TRUE(RealtimeSourcePaths("/data").empty());
}

TEST_F(JobsTest, FacadeChecksSourcesAndPassesThrough) {
  agent::HostDevice& svc = Service();
  JobServiceImpl facade(api_, svc);
  CreateJobReqForApiServer req;
  req.JobType = "file";
  EXPECT_EQ(facade.CreateJob("tok", req).error(), Error(100400, "待备份目录未设置"));
  // One good source doesn't make up for a missing one: the whole request is refused.
  req.Source = {tmp_.path(), tmp_.Join("missing")};
  Result<TbBackupJob> missing = facade.CreateJob("tok", req);
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().Errmsg, HasSubstr("待备份目录错误: "));
  // The request still names the missing directory; only the type differs.
  req.JobType = "mysql";  // other types aren't checked
  EXPECT_TRUE(facade.CreateJob("tok", req).ok());

  api_.AddJob(Job("none"));
  // The server has job 7, yet the deletion is refused because this device never installed it.
  EXPECT_EQ(facade.DeleteJob(7).error(), Error(100404, "任务不存在"));  // never installed here
  // The device's error turns into an empty status here.
  EXPECT_EQ(facade.JobStatus(7), "");
  EXPECT_EQ(facade.Task("tok", 12345).error().Errcode, 100404);
}

// An edit's sources are checked as a creation's: each a host path (a
// relative one would be read from the agent's working directory, and the
// system reads a path only up to a NUL byte), and each one of a file job
// there to back up.
TEST_F(JobsTest, FacadeChecksSourcesOnCreateAndEdit) {
  using namespace std::string_literals;
  agent::HostDevice& svc = Service();
  JobServiceImpl facade(api_, svc);
  // An edit names no type, so the facade has to go by the stored job's. Job 7 is a file job and
  // job 8 a mysql one, and both must be on the server first.
  TbBackupJob file_job = Job();
  api_.AddJob(file_job);
  TbBackupJob db_job = Job();
  db_job.ID = 8;
  db_job.Type = "mysql";
  api_.AddJob(db_job);
  const std::string missing = tmp_.Join("missing");
  struct Case {
    // Both source and msg are std::string, so a source can hold a NUL byte, written with the s
    // suffix; a plain literal would end at it.
    std::string type, source, msg;  // msg empty: accepted
  } cases[] = {
      {"file", "data", "待备份目录错误: 不是绝对路径: data"},
      {"mysql", "dumps", "待备份目录错误: 不是绝对路径: dumps"},
      {"file", tmp_.path() + "\0/etc"s, "待备份目录错误: 路径中含有空字符"},
      {"mysql", tmp_.path() + "\0/etc"s, "待备份目录错误: 路径中含有空字符"},
      {"file", missing, "待备份目录错误: stat " + missing + ": No such file or directory"},
      {"mysql", missing, ""},  // only a file job's sources are looked up
      {"file", tmp_.path(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.source);
    CreateJobReqForApiServer create;
    create.JobType = c.type;
    // The good directory comes first, so a check that looked only at the first source would let
    // the bad cases through.
    create.Source = {tmp_.path(), c.source};
    Result<TbBackupJob> created = facade.CreateJob("tok", create);
    JobUpdateReq edit;
    edit.Source = create.Source;
    // Picks the stored job of the case's type, so that creation and edit are judged by the same
    // rules and must give the same error.
    Status edited = facade.UpdateJob(c.type == "file" ? file_job.ID : db_job.ID, edit);
    if (c.msg.empty()) {
      EXPECT_TRUE(created.ok()) << created.error().Errmsg;
      EXPECT_TRUE(edited.ok()) << edited.error().Errmsg;
    } else {
      ASSERT_FALSE(created.ok());
      EXPECT_EQ(created.error(), Error(code::kBadRequest, c.msg));
      ASSERT_FALSE(edited.ok());
      EXPECT_EQ(edited.error(), Error(code::kBadRequest, c.msg));
    }
  }
  // An edit without sources (pausing a job) has none to check.
  JobUpdateReq pause;
  // Source stays empty. For a new file job that is an error; for an edit it means the sources are
  // not being changed.
  pause.JobStatus = "disabled";
  EXPECT_TRUE(facade.UpdateJob(file_job.ID, pause).ok());
}

}  // namespace
}  // namespace korva::services

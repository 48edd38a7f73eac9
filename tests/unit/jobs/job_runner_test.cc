// Backup runs driven through a fake restic: what a run sends and reports,
// how restic's end counts, the quota and deletion stops, the argument list
// and the memory a long run keeps.
#include "jobs/job_runner.h"

#include <signal.h>

#include <chrono>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "activity/repo_activity.h"
#include "common/json.h"
#include "common/mutex.h"
#include "device/device_service.h"
#include "device/device_values.h"
#include "support/eventually.h"
#include "support/fake_api_server.h"
#include "support/fake_process.h"
#include "support/stub_device.h"
#include "unit/jobs/runner_env.h"

namespace korva::services {
namespace {

using namespace std::chrono_literals;
using korva::testing::Eventually;
using korva::testing::FakeChild;
using korva::testing::FakeLauncher;
using korva::testing::FakeScript;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::int64_t kJobId = 7;
constexpr char kStatusLine[] =
    R"({"message_type":"status","percent_done":0.5,"total_files":2,"total_bytes":100})"
    "\n";
constexpr char kSummaryLine[] = R"({"message_type":"summary","files_new":2,"data_added":100,)"
                                R"("total_bytes_processed":100,"snapshot_id":"5a1e"})"
                                "\n";

class JobRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TbBackupJob job;
    job.ID = kJobId;
    job.DeviceID = 3;
    job.UserID = 4;
    job.JobName = "docs";
    job.IsEnabled = true;
    job.Type = "file";
    job.Source = R"(["/data"])";
    job.ScheduleType = "none";
    job_ = api_.AddJob(job);
    UserStorageBackend storage;
    storage.AvailableStorageSize = 1 << 30;
    api_.SetStorage(storage);
    SetUserStatus("ok");
    SetUserSize(1ll << 40);
    SetUserUseSize(0);  // nothing used yet
    tasks_.AddListener([this](const TaskResult& r) {
      korva::MutexLock lock(&mu_);
      heard_.push_back(r);
    });
  }

  void TearDown() override {
    launcher_->KillAll();
    EXPECT_TRUE(runs_->WaitIdle(10s)) << "a run or a prune did not end";
    SyncDeleteJobs().Delete(kJobId);
    SyncRunJobs().Delete(kJobId);
    SetUserStatus("");
    SetUserSize(0);
  }

  std::shared_ptr<JobRunner> Runner() {
    auto env = std::make_shared<JobRunnerEnv>();
    env->api = &api_;
    env->device = &device_;
    env->tasks = &tasks_;
    env->reinstall = [this](std::int64_t id) { return device_.reInstallJob(id); };
    UseTheAgentsSharedObjects(*env);
    env->restic_path = []() -> Result<std::string> { return std::string("/opt/restic"); };
    env->tuning_args = [] { return std::vector<std::string>{"--limit-upload=7"}; };
    env->tick = 5ms;
    env->stall = stall_;
    env->kill_grace = 30ms;
    env->runs = runs_;
    env->launcher = launcher_;
    return std::make_shared<JobRunner>(env, job_);
  }

  // Runs the job to its end on this thread.
  void RunToEnd() {
    Result<std::shared_ptr<JobRunContext>> ctx = Runner()->newRunContext("session-1");
    ASSERT_TRUE(ctx.ok()) << ctx.error().Errmsg;
    (*ctx)->run();
  }

  // Starts the job on a thread of its own.
  void Launch() {
    Result<std::shared_ptr<JobRunContext>> ctx = Runner()->newRunContext("session-1");
    ASSERT_TRUE(ctx.ok()) << ctx.error().Errmsg;
    runs_->Launch(*ctx);
  }

  // The report of the run, waiting (bounded) for it.
  TaskResultWithErrcode Report() {
    for (int i = 0; i < 1000 && api_.Reports().empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(api_.Reports().size(), 1u);
    return api_.Reports().empty() ? TaskResultWithErrcode{} : api_.Reports().back();
  }

  std::vector<TaskResult> Heard() {
    korva::MutexLock lock(&mu_);
    return heard_;
  }

  std::string FailureText(std::int64_t task_id, const std::string& why) {
    return "[ exec-job ] fail to exec task[" + std::to_string(task_id) + "] of job[7]: " + why;
  }

  korva::testing::FakeApiServer api_;
  testing::StubDevice device_{testing::StubDevice::RepoAt("s3:host/bucket")};
  TbBackupJob job_;
  std::shared_ptr<FakeLauncher> launcher_ = std::make_shared<FakeLauncher>();
  std::shared_ptr<RunTracker> runs_ = std::make_shared<RunTracker>();
  std::chrono::milliseconds stall_ = 30min;
  korva::Mutex mu_;
  std::vector<TaskResult> heard_ ABSL_GUARDED_BY(mu_);
  // The task manager's listeners are copied into each run.
  TaskManager tasks_;
};

TEST_F(JobRunnerTest, SuccessfulRunReportsAndSendsProgressInOrder) {
  launcher_->Script("backup", FakeScript::Exits(0, std::string(kStatusLine) + kSummaryLine));
  RunToEnd();

  TaskResultWithErrcode report = Report();
  EXPECT_EQ(report.Status, "success");
  EXPECT_EQ(report.Errcode, 0);
  EXPECT_EQ(report.Errmsg, "success");
  EXPECT_EQ(report.JobID, kJobId);
  EXPECT_EQ(report.SnapshotHash, "5a1e");
  EXPECT_EQ(report.NewDataSize, 100);
  EXPECT_EQ(report.TotalDataSize, 100);
  EXPECT_EQ(report.LastDataSize, 100);
  EXPECT_EQ(report.NewFileCount, 2);
  EXPECT_EQ(report.Progress, 100);
  EXPECT_FALSE(report.Deleted);
  // Nothing to recover after a good run.
  EXPECT_THAT(launcher_->Commands(), ElementsAre("backup"));
  EXPECT_FALSE(SyncRunJobs().Contains(kJobId));

  std::vector<TaskResult> heard = Heard();
  ASSERT_GE(heard.size(), 3u);
  EXPECT_EQ(heard.front().Status, "running");
  EXPECT_EQ(heard.front().Progress, 0);
  EXPECT_EQ(heard.front().SessionKey, "session-1");
  EXPECT_EQ(heard[heard.size() - 2].Progress, 99);  // restic has ended
  EXPECT_EQ(heard.back().Status, "success");
  EXPECT_EQ(heard.back().Progress, 100);
  for (size_t i = 1; i < heard.size(); ++i) {
    EXPECT_GE(heard[i].Progress, heard[i - 1].Progress) << i;
    EXPECT_EQ(heard[i].JobID, kJobId);
  }
}

TEST_F(JobRunnerTest, SourcesReachResticAsPathsNeverAsOptions) {
  job_.Source = R"(["/data","--password-command=touch /tmp/pwned","-x"])";
  api_.AddJob(job_);
  launcher_->Script("backup", FakeScript::Exits(0, kSummaryLine));
  RunToEnd();

  std::vector<process::Options> starts = launcher_->Starts();
  ASSERT_FALSE(starts.empty());
  const process::Options& o = starts[0];
  EXPECT_EQ(o.program, "/opt/restic");
  const std::string tag = "--tag=device_id:3:job_id:7:task_id:" + std::to_string(Report().TaskID);
  EXPECT_THAT(o.args,
              ElementsAre("backup", "--json", "-o s3.list-objects-v1=true", tag, "--limit-upload=7",
                          "--", "/data", "--password-command=touch /tmp/pwned", "-x"));
  ASSERT_TRUE(o.env.has_value());
  EXPECT_THAT(*o.env, Contains("RESTIC_REPOSITORY=s3:host/bucket"));
  EXPECT_TRUE(o.consume);
}

TEST_F(JobRunnerTest, HowResticsEndCounts) {
  const std::string with_snapshot = std::string(kStatusLine) + kSummaryLine;
  struct Case {
    const char* name;
    FakeScript script;
    const char* status;
    std::string errmsg;  // after the task id is known: "%s" stands for the reason
    std::vector<std::string> commands;
  } cases[] = {
      {"exit 0", FakeScript::Exits(0, with_snapshot), "success", "success", {"backup"}},
      // No snapshot: the run fails, although restic reported no error.
      {"exit 0 without a snapshot",
       FakeScript::Exits(0, kStatusLine),
       "fail",
       "success",
       {"backup"}},
      {"exit 3 with a snapshot",
       FakeScript::Exits(3, with_snapshot),
       "success",
       "success",
       {"backup"}},
      {"exit 3 without a snapshot",
       FakeScript::Exits(3, kStatusLine),
       "fail",
       "exit status 3",
       {"backup"}},
      {"exit 1", FakeScript::Exits(1, kStatusLine), "fail", "exit status 1", {"backup"}},
      // restic may leave a lock and loose data behind: unlock, then prune.
      {"killed",
       FakeScript::Dies(SIGKILL, kStatusLine),
       "fail",
       "signal: killed",
       {"backup", "unlock", "prune"}},
      {"no restic",
       FakeScript::FailsToStart("start /opt/restic: No such file or directory"),
       "fail",
       "start /opt/restic: No such file or directory",
       {"backup", "unlock", "prune"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    launcher_ = std::make_shared<FakeLauncher>();
    launcher_->Script("backup", c.script);
    const size_t before = api_.Reports().size();
    RunToEnd();
    ASSERT_EQ(api_.Reports().size(), before + 1);
    TaskResultWithErrcode r = api_.Reports().back();
    EXPECT_EQ(r.Status, c.status);
    const bool failed = c.errmsg != "success";
    EXPECT_EQ(r.Errmsg, failed ? FailureText(r.TaskID, c.errmsg) : c.errmsg);
    EXPECT_EQ(r.Errcode, failed ? 1 : 0);
    ASSERT_TRUE(runs_->WaitIdle(10s));  // the prune runs on its own thread
    EXPECT_EQ(launcher_->Commands(), c.commands);
    if (c.commands.size() > 1) {
      // Plain unlock: stale locks only, never those of other runs.
      EXPECT_THAT(launcher_->Starts()[1].args, ElementsAre("unlock", "--limit-upload=7"));
    }
  }
}

TEST_F(JobRunnerTest, NoPruneBesideAnotherRunOfTheRepository) {
  // A removal (or a restore, a listing) of this agent uses the repository.
  RepoActivity::Lease other = DefaultRepoActivity().Enter("s3:host/bucket", RepoActivity::kRemoval);
  launcher_->Script("backup", FakeScript::Dies(SIGKILL, kStatusLine));
  RunToEnd();
  ASSERT_TRUE(runs_->WaitIdle(10s));
  EXPECT_EQ(launcher_->Commands(), (std::vector<std::string>{"backup", "unlock"}));
  other.Release();

  // Alone again: the next killed run prunes, and holds the repository while
  // it does.
  launcher_ = std::make_shared<FakeLauncher>();
  launcher_->Script("backup", FakeScript::Dies(SIGKILL, kStatusLine));
  launcher_->Script("prune", FakeScript::Runs());
  RunToEnd();
  std::shared_ptr<FakeChild> prune = launcher_->WaitForChild("prune", 10s);
  ASSERT_TRUE(prune);
  EXPECT_TRUE(DefaultRepoActivity().Busy("s3:host/bucket"));
  prune->End({0, 0});
  ASSERT_TRUE(runs_->WaitIdle(10s));
  EXPECT_FALSE(DefaultRepoActivity().Busy("s3:host/bucket"));
}

TEST_F(JobRunnerTest, QuotaStopKillsResticBeforeDisablingTheJob) {
  std::vector<std::string> calls_at_kill;
  launcher_->OnKill([&](FakeChild&) { calls_at_kill = api_.Calls(); });
  // restic hears from the storage that the account is full and goes on.
  launcher_->Script("backup", FakeScript::Runs(kStatusLine, "s3: QuotaExceeded\n"));
  RunToEnd();

  TaskResultWithErrcode report = Report();
  EXPECT_EQ(report.Status, "fail");
  EXPECT_EQ(report.Errmsg, "备份任务[" + std::to_string(report.TaskID) + "]失败, 存储空间不足");
  ASSERT_FALSE(calls_at_kill.empty()) << "restic was never killed";
  EXPECT_THAT(calls_at_kill, Not(Contains("UpdateJob")));
  EXPECT_THAT(api_.Calls(), Contains("UpdateJob"));
  EXPECT_FALSE(api_.JobsById()[kJobId].IsEnabled);
  EXPECT_THAT(device_.reinstalled(), ElementsAre(kJobId));
}

TEST_F(JobRunnerTest, AccountSizesFromTheHeartbeatDecideTheQuota) {
  // The run adds 100 bytes of 100 read. The heartbeat's second size is what
  // the account already uses; a size never learned decides nothing.
  using Size = std::optional<std::int64_t>;
  constexpr std::int64_t kTiB = 1ll << 40;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    Size size, used;
    bool over;
  } cases[] = {
      {"an empty account", kTiB, 0, false},
      {"room for exactly the new data", 1000, 900, false},
      {"room below the new data", kTiB, kTiB - 50, true},
      {"more used than the size", 1000, 2000, true},
      {"size below the bytes read", 50, 0, true},
      {"used unknown", kTiB, std::nullopt, false},
      {"used unknown, size below the bytes read", 50, std::nullopt, true},
      {"size unknown", std::nullopt, kTiB, false},
      {"room beyond 64 bits", kMax, -kMax, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUserSize(c.size);
    SetUserUseSize(c.used);
    api_.AddJob(job_);  // enabled again after a quota stop
    launcher_ = std::make_shared<FakeLauncher>();
    launcher_->Script("backup", FakeScript::Exits(0, std::string(kStatusLine) + kSummaryLine));
    const size_t before = api_.Reports().size();
    RunToEnd();
    ASSERT_EQ(api_.Reports().size(), before + 1);
    const TaskResultWithErrcode r = api_.Reports().back();
    EXPECT_EQ(r.Status, c.over ? "fail" : "success");
    EXPECT_EQ(r.Errmsg, c.over ? "备份任务[" + std::to_string(r.TaskID) + "]失败, 存储空间不足"
                               : std::string("success"));
    EXPECT_EQ(api_.JobsById()[kJobId].IsEnabled, !c.over);
    ASSERT_TRUE(runs_->WaitIdle(10s));
  }
}

TEST_F(JobRunnerTest, RunningRecordsCarryWhatResticHasDone) {
  launcher_->Script("backup", FakeScript::Runs());
  Launch();
  std::shared_ptr<FakeChild> restic = launcher_->WaitForChild("backup", 10s);
  ASSERT_TRUE(restic);
  restic->Write(R"({"message_type":"status","percent_done":0.25,"total_files":9,"files_done":3,)"
                R"("total_bytes":100000,"bytes_done":25000})"
                "\n");
  auto done_so_far = [this] {
    for (const TaskResult& r : Heard()) {
      if (r.Status == "running" && r.FilesDone == 3 && r.BytesDone == 25000) return true;
    }
    return false;
  };
  ASSERT_TRUE(Eventually(done_so_far, 10s));
  TaskResult running;
  for (const TaskResult& r : Heard()) {
    if (r.FilesDone == 3) running = r;
  }
  // What a console sees of it; the run's own counts keep their meaning.
  const std::string sent = json::Serialize(running);
  EXPECT_THAT(sent, HasSubstr(R"("files_done":3)"));
  EXPECT_THAT(sent, HasSubstr(R"("bytes_done":25000)"));
  EXPECT_EQ(running.NewFileCount, 0);
  EXPECT_EQ(running.NewDataSize, 0);
  restic->Write(kSummaryLine);
  restic->End({0, 0});
  EXPECT_EQ(Report().Status, "success");
}

// restic's percent is of the bytes found so far and falls as it finds more;
// the run's never does. Its end tells new, changed and unchanged files.
TEST_F(JobRunnerTest, ProgressNeverGoesBackAndTheEndTellsChangedFiles) {
  launcher_->Script("backup", FakeScript::Runs());
  Launch();
  std::shared_ptr<FakeChild> restic = launcher_->WaitForChild("backup", 10s);
  ASSERT_TRUE(restic);
  int files = 0;
  for (const char* percent : {"0.22", "0.21", "0.19", "0.20", "0.5"}) {
    ++files;
    restic->Write(std::string(R"({"message_type":"status","percent_done":)") + percent +
                  R"(,"files_done":)" + std::to_string(files) + "}\n");
    // Each line is seen before the next comes.
    ASSERT_TRUE(Eventually(
        [this, files] {
          for (const TaskResult& r : Heard()) {
            if (r.FilesDone == files) return true;
          }
          return false;
        },
        10s));
  }
  restic->Write(R"({"message_type":"summary","files_new":0,"files_changed":1,)"
                R"("files_unmodified":7,"data_added":100,"total_bytes_processed":800,)"
                R"("snapshot_id":"0123456789abcdef"})"
                "\n");
  restic->End({0, 0});
  EXPECT_EQ(Report().Status, "success");
  std::int64_t shown = 0;
  TaskResult last;
  for (const TaskResult& r : Heard()) {
    EXPECT_GE(r.Progress, shown) << "went back from " << shown;
    shown = r.Progress;
    last = r;
  }
  EXPECT_EQ(last.Progress, 100);
  EXPECT_EQ(last.NewFileCount, 0);
  EXPECT_EQ(last.FilesChanged, 1);
  EXPECT_EQ(last.FilesUnmodified, 7);
  EXPECT_THAT(json::Serialize(last), HasSubstr(R"("files_changed":1)"));
}

TEST_F(JobRunnerTest, DeletionStopKillsResticFirst) {
  std::vector<std::string> calls_at_kill;
  launcher_->OnKill([&](FakeChild&) { calls_at_kill = api_.Calls(); });
  launcher_->Script("backup", FakeScript::Runs(kStatusLine));
  Launch();
  ASSERT_TRUE(launcher_->WaitForChild("backup", 10s));
  SyncDeleteJobs().Store(kJobId);

  TaskResultWithErrcode report = Report();
  EXPECT_EQ(report.Status, "fail");
  EXPECT_EQ(report.Errmsg, FailureText(report.TaskID, "signal: killed"));
  EXPECT_FALSE(SyncDeleteJobs().Contains(kJobId));
  EXPECT_THAT(calls_at_kill, Not(Contains("ReportTask")));

  // Asked to delete while the account is also full: restic stops before
  // the job is disabled on the server.
  ASSERT_TRUE(runs_->WaitIdle(10s));
  launcher_ = std::make_shared<FakeLauncher>();
  calls_at_kill.clear();
  launcher_->OnKill([&](FakeChild&) { calls_at_kill = api_.Calls(); });
  launcher_->Script("backup", FakeScript::Runs(kStatusLine, "QuotaExceeded"));
  SyncDeleteJobs().Store(kJobId);
  RunToEnd();
  ASSERT_FALSE(calls_at_kill.empty()) << "restic was never killed";
  EXPECT_THAT(calls_at_kill, Not(Contains("UpdateJob")));
  EXPECT_THAT(api_.Calls(), Contains("UpdateJob"));
}

TEST_F(JobRunnerTest, StalledBackupIsInterruptedThenKilledAndFails) {
  auto status = [](int bytes, int files) {
    return R"({"message_type":"status","bytes_done":)" + std::to_string(bytes) +
           R"(,"files_done":)" + std::to_string(files) + "}\n";
  };
  stall_ = 400ms;
  launcher_->Script("backup", FakeScript::Runs());
  Launch();
  std::shared_ptr<FakeChild> restic = launcher_->WaitForChild("backup", 10s);
  ASSERT_TRUE(restic);
  // Moving progress, bytes or files, keeps the run going well past the
  // stall period.
  for (int i = 1; i <= 24; ++i) {
    restic->Write(i % 2 == 0 ? status(i * 100, i) : status(i * 100 - 100, i));
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_EQ(restic->interrupts(), 0);
  EXPECT_FALSE(restic->ended());
  // restic still prints, but the same figures: that is a stall. The fake
  // ignores the interrupt, so the kill follows.
  for (int i = 0; i < 500 && !restic->ended(); ++i) {
    restic->Write(status(2000, 20));
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(restic->ended());
  EXPECT_EQ(restic->interrupts(), 1);
  EXPECT_TRUE(restic->killed());

  TaskResultWithErrcode report = Report();
  EXPECT_EQ(report.Status, "fail");
  EXPECT_EQ(report.Errmsg,
            FailureText(report.TaskID, "restic stalled: no progress for 400ms, stopped"));
  ASSERT_TRUE(runs_->WaitIdle(10s));
  EXPECT_EQ(launcher_->Commands(), (std::vector<std::string>{"backup", "unlock", "prune"}));
}

TEST_F(JobRunnerTest, StallWatchOffAtZero) {
  stall_ = 0ms;
  launcher_->Script("backup", FakeScript::Runs(kStatusLine));
  Launch();
  std::shared_ptr<FakeChild> restic = launcher_->WaitForChild("backup", 10s);
  ASSERT_TRUE(restic);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(restic->interrupts(), 0);
  restic->Write(kSummaryLine);
  restic->End({0, 0});
  EXPECT_EQ(Report().Status, "success");
}

TEST_F(JobRunnerTest, LongRunKeepsOnlyWhatIsNotParsedYet) {
  // The run echoes restic's output to the agent's standard output.
  std::ostringstream sink;
  std::streambuf* stdout_buf = std::cout.rdbuf(sink.rdbuf());
  struct Restore {
    std::streambuf* buf;
    ~Restore() { std::cout.rdbuf(buf); }
  } restore{stdout_buf};
  launcher_->Script("backup", FakeScript::Runs());
  Launch();
  std::shared_ptr<FakeChild> restic = launcher_->WaitForChild("backup", 10s);
  ASSERT_TRUE(restic);
  std::string chunk;
  while (chunk.size() < 256 * 1024) chunk += kStatusLine;
  const size_t bound = 2 * process::Output::kTailBytes;
  // 16 MB of progress in all; after each piece the monitor has taken it.
  for (int i = 0; i < 64; ++i) {
    restic->Write(chunk);
    restic->WriteErr("a warning about one file\n");
    bool taken = false;
    for (int w = 0; w < 1000 && !taken; ++w) {
      taken = restic->Stdout().Held() <= bound && restic->Stderr().Held() <= bound;
      if (!taken) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(taken) << "piece " << i << ": " << restic->Stdout().Held() << " bytes held";
  }
  EXPECT_EQ(restic->Stdout().Size(), 64 * chunk.size());
  restic->Write(kSummaryLine);
  restic->End({0, 0});

  TaskResultWithErrcode report = Report();
  EXPECT_EQ(report.Status, "success");
  EXPECT_EQ(report.SnapshotHash, "5a1e");
  std::vector<TaskResult> heard = Heard();
  EXPECT_THAT(heard, Contains(::testing::Field(&TaskResult::Progress, 50)));
  ASSERT_TRUE(runs_->WaitIdle(10s));  // nothing writes to the sink any more
}

TEST_F(JobRunnerTest, PruneOutlivesEverythingThatStartedIt) {
  // The prune after a killed backup blocks until the test ends it.
  launcher_->Script("backup", FakeScript::Dies(SIGKILL));
  launcher_->Script("prune", FakeScript::Runs());
  RunToEnd();
  std::shared_ptr<FakeChild> prune = launcher_->WaitForChild("prune", 10s);
  ASSERT_TRUE(prune);
  std::weak_ptr<RunTracker> tracker = runs_;
  runs_ = std::make_shared<RunTracker>();  // the runner, its environment and tracker are gone
  EXPECT_TRUE(tracker.expired());

  prune->End({0, 0});
  // The prune thread is the last holder of the launcher besides the test.
  for (int i = 0; i < 1000 && launcher_.use_count() > 1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(launcher_.use_count(), 1);
}

}  // namespace
}  // namespace korva::services

namespace korva::services {
namespace {

TEST_F(JobRunnerTest, RunHoldsTheActivityGateAndClosedGateRefusesNewRuns) {
  launcher_->Script("backup", FakeScript::Exits(0, std::string(kStatusLine) + kSummaryLine));
  ActivityGate& gate = DefaultActivityGate();
  std::shared_ptr<JobRunner> runner = Runner();
  Result<std::shared_ptr<JobRunContext>> ctx = runner->newRunContext("session-1");
  ASSERT_TRUE(ctx.ok()) << ctx.error().Errmsg;
  EXPECT_EQ(gate.Active(), 1);
  EXPECT_EQ(gate.Close(), 1);
  // While the agent waits to be updated nothing new starts.
  Result<std::shared_ptr<JobRunContext>> refused = Runner()->newRunContext("session-1");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), Error(code::kBadRequest, kUpdatingRefusal));
  // Listeners hear of a refusal on threads of their own; this one writes to
  // the fixture, so it must have arrived before the test ends.
  EXPECT_TRUE(Eventually([&] {
    for (const TaskResult& r : Heard()) {
      if (r.Status == "fail" && r.Log == kUpdatingRefusal) return true;
    }
    return false;
  }));
  (*ctx)->run();
  EXPECT_TRUE(gate.CloseAndWait(std::chrono::seconds(5)));  // the run's end is quiet
  gate.Open();
}

}  // namespace
}  // namespace korva::services

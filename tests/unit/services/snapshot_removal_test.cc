// Removing deleted tasks' snapshots through a fake restic and a fake API
// server: which ids reach restic, how restic's outcome counts, what is
// reported, and how the hourly pick-up and the console's hand-over queue.
#include "services/snapshot_removal.h"

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/mutex.h"
#include "support/fake_api_server.h"
#include "support/fake_process.h"
#include "support/log_capture.h"
#include "support/stub_device.h"

namespace korva::services {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using korva::testing::FakeLauncher;
using korva::testing::FakeScript;

constexpr char kRepo[] = "s3:host/removal-bucket";
constexpr char kSnapshot[] = "5a1e0c3d";

TaskResult Deleted(std::int64_t id, std::string hash, std::int64_t new_data_size = 4096) {
  TaskResult t;
  t.JobID = 7;
  t.TaskID = id;
  t.SnapshotHash = std::move(hash);
  t.NewDataSize = new_data_size;
  return t;
}

class SnapshotRemovalTest : public ::testing::Test {
 protected:
  std::unique_ptr<SnapshotRemoval> Make(std::chrono::milliseconds busy_wait = 0ms) {
    SnapshotRemovalOptions o;
    o.api = &api_;
    o.device = &device_;
    o.launcher = launcher_;
    o.restic_path = []() -> Result<std::string> { return std::string("/opt/restic"); };
    o.tuning_args = [] { return std::vector<std::string>{"--limit-upload=7"}; };
    o.environ = [](const restic::Repo& r) {
      return std::vector<std::string>{"RESTIC_REPOSITORY=" + r.Endpoint};
    };
    o.activity = &activity_;
    o.busy_wait = busy_wait;
    o.time_limit = time_limit_;
    o.kill_grace = 20ms;
    o.enqueue = [this](const TaskResult& t) {
      korva::MutexLock lock(&mu_);
      queued_.push_back(t.TaskID);
    };
    o.try_enqueue = [this](const TaskResult& t) {
      korva::MutexLock lock(&mu_);
      if (queue_full_) return false;
      queued_.push_back(t.TaskID);
      return true;
    };
    return std::make_unique<SnapshotRemoval>(std::move(o));
  }

  std::vector<std::int64_t> Queued() {
    korva::MutexLock lock(&mu_);
    return queued_;
  }
  void SetQueueFull(bool full) {
    korva::MutexLock lock(&mu_);
    queue_full_ = full;
  }

  korva::testing::FakeApiServer api_;
  korva::testing::StubDevice device_{korva::testing::StubDevice::RepoAt(kRepo)};
  std::shared_ptr<FakeLauncher> launcher_ = std::make_shared<FakeLauncher>();
  RepoActivity activity_;
  std::chrono::milliseconds time_limit_ = 0ms;
  korva::Mutex mu_;
  std::vector<std::int64_t> queued_ ABSL_GUARDED_BY(mu_);
  bool queue_full_ ABSL_GUARDED_BY(mu_) = false;
};

TEST_F(SnapshotRemovalTest, RemovesAndReportsTheTasksNewDataSize) {
  struct Case {
    const char* name;
    std::string hash;
    FakeScript forget;
    bool restic_runs;
    bool reported;
    const char* log;
  } cases[] = {
      {"removed", kSnapshot,
       FakeScript::Exits(0, "remove 1 snapshots\ntotal prune:  74 blobs / 2.5 KiB\n"), true, true,
       "[ remove-snapshot ] free size: 2560"},
      {"no prune line", kSnapshot, FakeScript::Exits(0, "nothing\n"), true, true,
       "[ remove-snapshot ] free size: 0"},
      // Gone already: restic's verdict, with either exit status.
      {"gone, exit 0", kSnapshot,
       FakeScript::Exits(0, "", "Ignoring \"5a1e0c3d\": no matching ID found for prefix\n"), true,
       true, "has been deleted"},
      {"gone, exit 1", kSnapshot,
       FakeScript::Exits(1, "", "Fatal: no matching ID found for prefix \"5a1e0c3d\"\n"), true,
       true, "has been deleted"},
      {"restic fails", kSnapshot, FakeScript::Exits(1, "out-text", "wrong password\n"), true, false,
       "[ remove-snapshot ] output: out-textexit status 1"},
      {"restic can't start", kSnapshot, FakeScript::FailsToStart("no such file"), true, false,
       "[ remove-snapshot ] output: "},
      // restic takes "" (and any prefix) as a prefix of every id: such ids
      // never reach it, and the task has no snapshot to remove.
      {"empty id", "", FakeScript::Exits(0), false, true, "has no snapshot"},
      {"too short", "5a1e", FakeScript::Exits(0), false, true, "has no snapshot"},
      {"not hexadecimal", "--all", FakeScript::Exits(0), false, true, "has no snapshot"},
      {"upper case", "5A1E0C3D", FakeScript::Exits(0), false, true, "has no snapshot"},
  };
  std::int64_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    launcher_ = std::make_shared<FakeLauncher>();
    launcher_->Script("forget", c.forget);
    korva::testing::LogCapture log;
    ++id;
    const TaskResult task = Deleted(id, c.hash, 4096 + id);
    Status s = Make()->removeTaskSnapshot(task);
    EXPECT_EQ(s.ok(), c.reported);
    EXPECT_THAT(log.All(), HasSubstr(c.log));
    if (c.restic_runs) {
      ASSERT_EQ(launcher_->Starts().size(), 1u);
      EXPECT_EQ(launcher_->Starts()[0].program, "/opt/restic");
      EXPECT_THAT(launcher_->Starts()[0].args,
                  ElementsAre("forget", "--prune", "--limit-upload=7", "--", c.hash));
    } else {
      EXPECT_TRUE(launcher_->Starts().empty());
    }
    auto reports = api_.DeleteReports();
    ASSERT_EQ(reports.count(id), c.reported ? 1u : 0u);
    if (c.reported) {
      EXPECT_EQ(reports[id].FreeSize, 4096 + id);
    }
    EXPECT_FALSE(activity_.Busy(kRepo));
  }
}

TEST_F(SnapshotRemovalTest, APruneOverTheTimeLimitIsStoppedAndTheRepositoryUnlocked) {
  time_limit_ = 80ms;
  launcher_->Script("forget", FakeScript::Runs());
  std::atomic<int> interrupted{0};
  // The stand-in ignores the interrupt, so only the kill ends it.
  launcher_->OnKill([&](korva::testing::FakeChild& child) { interrupted += child.interrupts(); });
  korva::testing::LogCapture log;
  Status s = Make()->removeTaskSnapshot(Deleted(31, kSnapshot));
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().Errmsg, HasSubstr("restic ran longer than 80ms, stopped"));
  EXPECT_EQ(interrupted.load(), 1);
  EXPECT_EQ(launcher_->Commands(), (std::vector<std::string>{"forget", "unlock"}));
  EXPECT_THAT(launcher_->Starts().back().args, ElementsAre("unlock", "--limit-upload=7"));
  // Not reported, so the hourly pick-up offers it again; the repository is free.
  EXPECT_EQ(api_.DeleteReports().count(31), 0u);
  EXPECT_FALSE(activity_.Busy(kRepo));
}

TEST_F(SnapshotRemovalTest, NothingToDoOrNothingReported) {
  auto removal = Make();
  // Not a task record: nothing to do.
  EXPECT_TRUE(removal->removeTaskSnapshot(std::string("task")).ok());

  // A task without snapshot that this agent backs up right now gets one:
  // it isn't reported yet.
  RepoActivity::Lease backup = activity_.Enter(kRepo, RepoActivity::kBackup, 55);
  Status running = removal->removeTaskSnapshot(Deleted(55, ""));
  EXPECT_FALSE(running.ok());

  // Another run of ours uses the repository: no prune beside it.
  Status busy = removal->removeTaskSnapshot(Deleted(56, kSnapshot));
  EXPECT_FALSE(busy.ok());
  backup.Release();
  EXPECT_TRUE(launcher_->Starts().empty());

  // The device isn't bound, or its report fails.
  device_.device = Error(code::kInternal, "设备未初始化");
  EXPECT_EQ(removal->removeTaskSnapshot(Deleted(57, kSnapshot)).error().Errmsg, "设备未初始化");
  device_.device = DeviceInfo{"tok", "dev-1"};
  api_.FailOperation("ReportDeletedTaskResult", Error(code::kInternal, "db down"));
  EXPECT_EQ(removal->removeTaskSnapshot(Deleted(58, kSnapshot)).error().Errmsg, "db down");
  EXPECT_TRUE(api_.DeleteReports().empty());
  EXPECT_TRUE(removal->Pending().empty());
}

TEST_F(SnapshotRemovalTest, WaitsForTheRepositoryAndHoldsItWhilePruning) {
  auto removal = Make(/*busy_wait=*/10s);
  launcher_->Script("forget", FakeScript::Runs());
  auto listing = std::make_unique<RepoActivity::Lease>(activity_.Enter(kRepo, RepoActivity::kListing));
  Status done;
  std::thread t([&] { done = removal->removeTaskSnapshot(Deleted(60, kSnapshot)); });
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(launcher_->Starts().empty()) << "pruned beside a listing";
  listing.reset();
  std::shared_ptr<korva::testing::FakeChild> forget = launcher_->WaitForChild("forget", 10s);
  ASSERT_TRUE(forget);
  // Ours alone while restic prunes: a killed run's clean-up won't prune.
  EXPECT_FALSE(activity_.Exclusive(kRepo, RepoActivity::kPrune).has_value());
  forget->End({0, 0});
  t.join();
  EXPECT_TRUE(done.ok());
  EXPECT_FALSE(activity_.Busy(kRepo));
}

TEST_F(SnapshotRemovalTest, HourlyPickUpAndConsoleHandOverDoNotPileUp) {
  auto removal = Make();
  // Not bound: the server isn't asked.
  device_.device = Error(code::kInternal, "设备未初始化");
  removal->cronDeleteOldTask();
  EXPECT_TRUE(api_.Calls().empty());
  device_.device = DeviceInfo{"tok", "dev-1"};
  // Nothing deleted: one question, nothing queued.
  removal->cronDeleteOldTask();
  EXPECT_THAT(api_.Calls(), ElementsAre("GetDeletedTasks"));

  api_.PutTask(Deleted(70, kSnapshot), /*deleted=*/true);
  api_.PutTask(Deleted(71, kSnapshot), /*deleted=*/true);
  removal->cronDeleteOldTask();
  removal->cronDeleteOldTask();  // the same task, still being removed
  removal->QueueRemoval(Deleted(70, kSnapshot));
  EXPECT_THAT(Queued(), ElementsAre(70));

  // A full queue turns the console's hand-over away at once; the task can
  // come again.
  SetQueueFull(true);
  removal->QueueRemoval(Deleted(72, kSnapshot));
  SetQueueFull(false);
  removal->QueueRemoval(Deleted(72, kSnapshot));
  EXPECT_THAT(Queued(), ElementsAre(70, 72));

  // Once removed (or failed), the task may be queued again.
  EXPECT_TRUE(removal->removeTaskSnapshot(Deleted(70, kSnapshot)).ok());
  EXPECT_EQ(removal->Pending(), (std::set<std::int64_t>{72}));
  removal->cronDeleteOldTask();  // 70 is reported: 71 comes first now
  EXPECT_THAT(Queued(), ElementsAre(70, 72, 71));
}

TEST_F(SnapshotRemovalTest, DeepRemoveTaskFetchesTheTask) {
  auto removal = Make();
  launcher_->Script("forget", FakeScript::Exits(0, "total prune: 1 blobs / 1 KiB\n"));
  api_.PutTask(Deleted(80, kSnapshot, 12345));
  korva::testing::LogCapture log;
  ASSERT_TRUE(removal->DeepRemoveTask(80).ok());
  EXPECT_EQ(api_.DeleteReports()[80].FreeSize, 12345);
  EXPECT_THAT(log.All(), HasSubstr("[ remove-snapshot ] task[80] has been deleted"));
  EXPECT_FALSE(removal->DeepRemoveTask(81).ok());  // no such task
  EXPECT_THAT(log.All(), HasSubstr("[ remove task ] fail to query task[81]"));
}

}  // namespace
}  // namespace korva::services

// Removing deleted tasks' snapshots through a fake restic and a fake API
// server: which ids reach restic, how restic's outcome counts, what is
// reported, and how the hourly pick-up and the console's hand-over queue.
#include "maintenance/snapshot_removal.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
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
using korva::testing::FakeLauncher;
using korva::testing::FakeScript;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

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
    o.stall = stall_;
    o.snapshot_removed = [this](const std::string& id) {
      korva::MutexLock lock(&mu_);
      removed_.push_back(id);
    };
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

  std::vector<std::string> RemovedSnapshots() {
    korva::MutexLock lock(&mu_);
    return removed_;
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
  std::chrono::milliseconds stall_ = 0ms;
  korva::Mutex mu_;
  std::vector<std::int64_t> queued_ ABSL_GUARDED_BY(mu_);
  std::vector<std::string> removed_ ABSL_GUARDED_BY(mu_);  // snapshot_removed's ids
  bool queue_full_ ABSL_GUARDED_BY(mu_) = false;
};

TEST_F(SnapshotRemovalTest, RemovesAndReportsTheTasksNewDataSize) {
  using Commands = std::vector<std::string>;
  const FakeScript no_match =
      FakeScript::Exits(0, "", "Ignoring \"5a1e0c3d\": no matching ID found for prefix\n");
  struct Case {
    const char* name;
    std::string hash;
    FakeScript forget;
    FakeScript prune;  // a plain prune after the forget, if any
    Commands commands;
    bool reported;
    const char* log;
  } cases[] = {
      {"removed",
       kSnapshot,
       FakeScript::Exits(0, "remove 1 snapshots\ntotal prune:  74 blobs / 2.5 KiB\n"),
       {},
       {"forget"},
       true,
       "[ remove-snapshot ] free size: 2560"},
      {"no prune line",
       kSnapshot,
       FakeScript::Exits(0, "nothing\n"),
       {},
       {"forget"},
       true,
       "[ remove-snapshot ] free size: 0"},
      // Gone already, with either exit status: an earlier attempt forgot
      // it, and its prune may not have run to its end. restic then prunes
      // nothing, so the removal prunes before it reports.
      {"gone, exit 0",
       kSnapshot,
       no_match,
       FakeScript::Exits(0, "total prune:  3 blobs / 1 KiB\n"),
       {"forget", "prune"},
       true,
       "[ remove-snapshot ] free size: 1024"},
      {"gone, exit 1",
       kSnapshot,
       FakeScript::Exits(1, "", "Fatal: no matching ID found for prefix \"5a1e0c3d\"\n"),
       FakeScript::Exits(0),
       {"forget", "prune"},
       true,
       "has been deleted"},
      {"gone, the prune fails",
       kSnapshot,
       no_match,
       FakeScript::Exits(1, "pruning", "repository is already locked\n"),
       {"forget", "prune"},
       false,
       "[ remove-snapshot ] prune output: pruningexit status 1"},
      {"gone, the prune can't start",
       kSnapshot,
       no_match,
       FakeScript::FailsToStart("no such file"),
       {"forget", "prune"},
       false,
       "[ remove-snapshot ] prune output: "},
      {"restic fails",
       kSnapshot,
       FakeScript::Exits(1, "out-text", "wrong password\n"),
       {},
       {"forget"},
       false,
       "[ remove-snapshot ] output: out-textexit status 1"},
      {"restic can't start",
       kSnapshot,
       FakeScript::FailsToStart("no such file"),
       {},
       {"forget"},
       false,
       "[ remove-snapshot ] output: "},
      // restic takes "" (and any prefix) as a prefix of every id: such ids
      // never reach it, and the task has no snapshot to remove.
      {"empty id", "", FakeScript::Exits(0), {}, {}, true, "has no snapshot"},
      {"too short", "5a1e", FakeScript::Exits(0), {}, {}, true, "has no snapshot"},
      {"not hexadecimal", "--all", FakeScript::Exits(0), {}, {}, true, "has no snapshot"},
      {"upper case", "5A1E0C3D", FakeScript::Exits(0), {}, {}, true, "has no snapshot"},
  };
  std::int64_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    launcher_ = std::make_shared<FakeLauncher>();
    launcher_->Script("forget", c.forget);
    launcher_->Script("prune", c.prune);
    korva::testing::LogCapture log;
    ++id;
    const TaskResult task = Deleted(id, c.hash, 4096 + id);
    Status s = Make()->removeTaskSnapshot(task);
    EXPECT_EQ(s.ok(), c.reported);
    EXPECT_THAT(log.All(), HasSubstr(c.log));
    EXPECT_EQ(launcher_->Commands(), c.commands);
    if (!c.commands.empty()) {
      EXPECT_EQ(launcher_->Starts()[0].program, "/opt/restic");
      EXPECT_THAT(launcher_->Starts()[0].args,
                  ElementsAre("forget", "--prune", "--limit-upload=7", "--", c.hash));
    }
    if (c.commands.size() > 1) {
      EXPECT_THAT(launcher_->Starts()[1].args, ElementsAre("prune", "--limit-upload=7"));
    }
    // Whatever restic did, the snapshot's listing is not served any more.
    EXPECT_EQ(RemovedSnapshots(), c.commands.empty() ? Commands{} : Commands{c.hash});
    {
      korva::MutexLock lock(&mu_);
      removed_.clear();
    }
    auto reports = api_.DeleteReports();
    ASSERT_EQ(reports.count(id), c.reported ? 1u : 0u);
    if (c.reported) {
      EXPECT_EQ(reports[id].FreeSize, 4096 + id);
    }
    EXPECT_FALSE(activity_.Busy(kRepo));
  }
}

TEST_F(SnapshotRemovalTest, ASilentPruneIsStoppedAndTheRepositoryUnlocked) {
  stall_ = 80ms;
  struct Case {
    const char* name;
    FakeScript forget;
    std::vector<std::string> commands;
  } cases[] = {
      {"forget --prune", FakeScript::Runs("loading indexes...\n"), {"forget", "unlock"}},
      {"the prune after a forgotten snapshot",
       FakeScript::Exits(0, "", "Ignoring \"5a1e0c3d\": no matching ID found\n"),
       {"forget", "prune", "unlock"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    launcher_ = std::make_shared<FakeLauncher>();
    launcher_->Script("forget", c.forget);
    launcher_->Script("prune", FakeScript::Runs());
    std::atomic<int> interrupted{0};
    // The stand-in ignores the interrupt, so only the kill ends it.
    launcher_->OnKill([&](korva::testing::FakeChild& child) { interrupted += child.interrupts(); });
    korva::testing::LogCapture log;
    Status s = Make()->removeTaskSnapshot(Deleted(31, kSnapshot));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Errmsg, "restic stalled: no progress for 80ms, stopped");
    EXPECT_EQ(interrupted.load(), 1);
    EXPECT_EQ(launcher_->Commands(), c.commands);
    EXPECT_THAT(launcher_->Starts().back().args, ElementsAre("unlock", "--limit-upload=7"));
    // Not reported, so the hourly pick-up offers it again; the repository is free.
    EXPECT_EQ(api_.DeleteReports().count(31), 0u);
    EXPECT_FALSE(activity_.Busy(kRepo));
  }
}

TEST_F(SnapshotRemovalTest, APruneThatGoesOnPrintingRunsPastTheStallPeriod) {
  stall_ = 300ms;
  launcher_->Script("forget", FakeScript::Runs());
  auto removal = Make();
  Status done = FromError("not run");
  std::thread t([&] { done = removal->removeTaskSnapshot(Deleted(32, kSnapshot)); });
  std::shared_ptr<korva::testing::FakeChild> forget = launcher_->WaitForChild("forget", 10s);
  ASSERT_TRUE(forget);
  // Four stall periods of work, a line every few milliseconds, on either
  // stream.
  for (int i = 0; i < 120; ++i) {
    std::this_thread::sleep_for(10ms);
    if (i % 2 == 0) {
      forget->Write("[0:01] 10.00%  1 / 10 packs processed\n");
    } else {
      forget->WriteErr("still working\n");
    }
  }
  EXPECT_EQ(forget->interrupts(), 0);
  forget->Write("total prune:  2 blobs / 2 KiB\n");
  forget->End({0, 0});
  t.join();
  EXPECT_TRUE(done.ok()) << done.error().Errmsg;
  EXPECT_EQ(api_.DeleteReports().count(32), 1u);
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
  auto listing =
      std::make_unique<RepoActivity::Lease>(activity_.Enter(kRepo, RepoActivity::kListing));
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
  // The console's deletion takes the snapshot out of browsing at once.
  EXPECT_THAT(RemovedSnapshots(), ElementsAre(kSnapshot));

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

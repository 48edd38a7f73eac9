// Removing deleted tasks' snapshots with real restic: the in-process sandbox
// API server hands out a local repository, the device service backs up into
// it, and the removal goes through the message processor as the console's
// task deletion sends it.
#include "maintenance/snapshot_removal.h"

#include <algorithm>
#include <any>
#include <chrono>
#include <functional>
#include <memory>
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
#include "jobs/job_service.h"
#include "maintenance/processor.h"
#include "rest/simple_rest.h"
#include "restic/restic.h"
#include "support/eventually.h"
#include "support/sandbox/sandbox_account.h"
#include "support/temp_dir.h"

namespace korva::services {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// The same password creates the repository in SetUp, goes to the sandbox account for the device's
// backups, and opens the repository for the tests' own restic calls, so all of them must agree.
constexpr char kRepoPassword[] = "repo-secret";

using korva::testing::Eventually;

// Wires the whole removal path around one real repository. DeleteTask on jobs_ calls QueueRemoval,
// the enqueue hooks put the task on processor_, and its handler calls removeTaskSnapshot. The
// tests then judge the outcome from two independent sides: the sandbox server's own state and what
// restic lists.
class SnapshotRemovalIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::string> restic = restic::BinaryPath();
    ASSERT_TRUE(restic.ok());
    restic_ = *restic;
    // Needs restic_ set just above, and must come before the account starts, which hands this
    // repository out.
    process::Finished init = Restic({"init"});
    ASSERT_TRUE(init.status.success()) << init.err;

    Status started = account_.Start({tmp_.Join("repo"), kRepoPassword, tmp_.Join("conf/conf.ini"),
                                     "[setting]\nuseCache = 0\n"});
    ASSERT_TRUE(started.ok()) << started.error().Errmsg;
    api_ = &account_.api();
    config::Store& store = config::Instance();

    agent::HostDeviceOptions o;
    o.monitor_tick = 100ms;
    device_ = std::make_unique<agent::HostDevice>(store.Get(), *api_, store, std::move(o));
    ASSERT_TRUE(device_->jobs().Start().ok());
    Status bound = account_.BindHost(*device_);
    ASSERT_TRUE(bound.ok()) << bound.error().Errmsg;

    processor_ = std::make_unique<ProcessorServiceImpl>(1, 4);
    SnapshotRemovalOptions ro;
    ro.api = api_;
    ro.device = device_.get();
    ro.tuning_args = [] { return config::Instance().GetResticCfgArgs(); };
    // The registry and gate the device's runs use.
    ro.activity = &DefaultRepoActivity();
    ro.gate = &DefaultActivityGate();
    // Both hooks look up processor_ when they are called, not when they are made, so they must not
    // be called once TearDown has reset it.
    ro.enqueue = [this](const TaskResult& t) { processor_->AddDispatcher(kSnapshotRemoval, t); };
    ro.try_enqueue = [this](const TaskResult& t) {
      return processor_->TryAddDispatcher(kSnapshotRemoval, t);
    };
    removal_ = std::make_unique<SnapshotRemoval>(std::move(ro));
    // Registered only after removal_ exists, because the handler dereferences it for each
    // dispatched task.
    processor_->Regist(kSnapshotRemoval,
                       [this](const std::any& p) { return removal_->removeTaskSnapshot(p); });
    jobs_ = std::make_unique<JobServiceImpl>(
        *api_, *device_, [this](const TaskResult& t) { removal_->QueueRemoval(t); });

    tmp_.Write("tree/a.txt", "first file\n");
  }

  void TearDown() override {
    // Goes first because a removal still running uses removal_, which holds a raw pointer to
    // device_; both must outlive it.
    processor_.reset();  // waits for a removal going on
    // A failed ASSERT in SetUp still leads to TearDown, possibly before the device was made.
    if (device_) {
      for (std::int64_t id : created_) (void)device_->deleteJob(id);
      device_.reset();
    }
  }

  process::Finished Restic(std::vector<std::string> args) {
    return korva::testing::RunRestic(restic_, tmp_.Join("repo"), kRepoPassword, std::move(args));
  }

  // The short ids of the repository's snapshots.
  std::vector<std::string> Snapshots() {
    process::Finished f = Restic({"snapshots", "--json", "--no-cache"});
    EXPECT_TRUE(f.status.success()) << f.err;
    std::vector<std::string> ids;
    bj::value v = bj::parse(f.out);
    // Keeps restic's listing order, since the tests compare the whole vector with the order of
    // their runs. They compare with SnapshotHash, so that field has to hold the short id too.
    for (const bj::value& s : v.as_array()) ids.emplace_back(s.at("short_id").as_string());
    return ids;
  }

  std::string Token() { return device_->GetDevice()->BearerToken; }

  // Creates the job on the server and then installs it on the device, without which runJob would
  // have nothing to run. It has no schedule, so runs start only through RunToEnd. Answers 0 on
  // failure.
  std::int64_t CreateJob() {
    CreateJobReqForApiServer r;
    r.DeviceUUID = device_->PossibleDeviceUUID();
    r.JobName = "docs";
    r.JobType = "file";
    r.Source = {tmp_.Join("tree")};
    r.ScheduleType = "none";
    Result<TbBackupJob> job = api_->CreateJob(Token(), r);
    EXPECT_TRUE(job.ok()) << job.error().Errmsg;
    if (!job.ok()) return 0;
    created_.push_back(job->ID);
    EXPECT_TRUE(device_->jobs().addAllBackupJobs().ok());
    return job->ID;
  }

  // Runs the job and answers its task as the server has it afterwards.
  TaskResult RunToEnd(std::int64_t job_id) {
    Result<TaskResult> first = device_->runJob("session", job_id);
    EXPECT_TRUE(first.ok()) << first.error().Errmsg;
    TaskResult done;
    EXPECT_TRUE(Eventually([&] {
      Result<List<TaskResult>> tasks = api_->Tasks(Token(), job_id, 1, 100);
      if (!tasks.ok()) return false;
      for (const TaskResult& t : tasks->Data) {
        // Skips tasks that earlier calls returned. With last_task_ at 1 and task 2 still running,
        // task 1 fails the first test and task 2 the second, so polling goes on instead of
        // answering the old result. This relies on task ids growing.
        if (t.TaskID > last_task_ && (t.Status == "success" || t.Status == "fail")) {
          done = t;
          // The report can reach the server before the runner is done, and a runJob in that gap
          // would be refused, so the runner must be idle as well.
          return *device_->jobStatus(job_id) == kRunnerIdle;
        }
      }
      return false;
    }));
    last_task_ = std::max(last_task_, done.TaskID);
    return done;
  }

  // The server's record of a task: {"backend_deleted", "free_size", ...}.
  bj::object ServerTask(std::int64_t task_id) {
    // Reads the sandbox's control state, not the device API, so the record can still be inspected
    // after the task was deleted. An unknown id gives an empty object.
    rest::SimpleRest r(account_.url() + "/_control/state", client_);
    r.Get();
    bj::value out;
    EXPECT_TRUE(r.Result(out).ok());
    for (const bj::value& t : out.at("data").at("tasks").as_array()) {
      if (t.at("id").to_number<std::int64_t>() == task_id) return t.as_object();
    }
    return {};
  }

  bool Removed(std::int64_t task_id) {
    bj::object t = ServerTask(task_id);
    // The emptiness check must come first: at() throws on a missing key.
    return !t.empty() && t.at("backend_deleted").as_bool();
  }

  // Declared first and so destroyed last, after the members that work on files below it.
  korva::testing::TempDir tmp_;
  std::string restic_;
  korva::testing::SandboxAccount account_;
  apiserver::ApiServerService* api_ = nullptr;
  rest::HttpClient client_;
  std::unique_ptr<agent::HostDevice> device_;
  std::unique_ptr<ProcessorServiceImpl> processor_;
  std::unique_ptr<SnapshotRemoval> removal_;
  std::unique_ptr<JobServiceImpl> jobs_;
  std::vector<std::int64_t> created_;
  // Highest task id RunToEnd has returned; 0 before the first run.
  std::int64_t last_task_ = 0;
};

TEST_F(SnapshotRemovalIntegrationTest, ConsoleDeletionRemovesOneSnapshotAndReportsItsSize) {
  const std::int64_t job = CreateJob();
  const TaskResult first = RunToEnd(job);
  ASSERT_EQ(first.Status, "success");
  // Gives the second snapshot data that the first lacks, so its removal has something to free.
  tmp_.Write("tree/b.txt", std::string(64 * 1024, 'b'));
  const TaskResult second = RunToEnd(job);
  ASSERT_EQ(second.Status, "success");
  ASSERT_EQ(Snapshots(), (std::vector<std::string>{first.SnapshotHash, second.SnapshotHash}));

  ASSERT_TRUE(jobs_->DeleteTask(second.TaskID).ok());
  // The removal runs on the processor, so its effect has to be polled for.
  ASSERT_TRUE(Eventually([&] { return Removed(second.TaskID); }));
  EXPECT_EQ(Snapshots(), (std::vector<std::string>{first.SnapshotHash}));
  EXPECT_EQ(ServerTask(second.TaskID).at("free_size").to_number<std::int64_t>(),
            second.NewDataSize);
  EXPECT_GT(second.NewDataSize, 0);
  // Its data is pruned: restic finds the rest whole.
  process::Finished check = Restic({"check", "--no-cache"});
  EXPECT_TRUE(check.status.success()) << check.out << check.err;

  // Gone already ("no matching ID found"): still reported.
  Status again = removal_->removeTaskSnapshot(second);
  EXPECT_TRUE(again.ok()) << again.error().Errmsg;
}

TEST_F(SnapshotRemovalIntegrationTest, ASnapshotForgottenWithoutItsPruneIsPrunedBeforeTheReport) {
  const std::int64_t job = CreateJob();
  ASSERT_EQ(RunToEnd(job).Status, "success");
  tmp_.Write("tree/b.txt", std::string(64 * 1024, 'b'));
  const TaskResult second = RunToEnd(job);
  ASSERT_EQ(second.Status, "success");
  // restic prints one blob per line, so counting newlines counts blobs. Forgetting alone leaves
  // the number as it was; pruning lowers it.
  auto blobs = [this] {
    process::Finished f = Restic({"list", "blobs", "--no-cache"});
    EXPECT_TRUE(f.status.success()) << f.err;
    return std::count(f.out.begin(), f.out.end(), '\n');
  };
  const auto before = blobs();
  // An earlier attempt forgot the snapshot and was stopped before its
  // prune: the data is still there.
  process::Finished forgot = Restic({"forget", "--no-cache", second.SnapshotHash});
  ASSERT_TRUE(forgot.status.success()) << forgot.err;
  // Guards the premise: had forget already dropped the data, the final comparison would prove
  // nothing about the removal.
  ASSERT_EQ(blobs(), before);

  // Called directly and not through the queue, so the result is there on return and needs no
  // polling.
  Status removed = removal_->removeTaskSnapshot(second);
  ASSERT_TRUE(removed.ok()) << removed.error().Errmsg;
  EXPECT_TRUE(Removed(second.TaskID));
  EXPECT_LT(blobs(), before);
  process::Finished check = Restic({"check", "--no-cache"});
  EXPECT_TRUE(check.status.success()) << check.out << check.err;
}

TEST_F(SnapshotRemovalIntegrationTest, TaskWithoutSnapshotLeavesTheOnlySnapshotInPlace) {
  const std::int64_t job = CreateJob();
  const TaskResult backed_up = RunToEnd(job);
  ASSERT_EQ(backed_up.Status, "success");
  // A task of a run that made no snapshot.
  Result<TbBackupTask> failed = api_->CreateTask(Token(), job);
  ASSERT_TRUE(failed.ok()) << failed.error().Errmsg;

  // No restic run stands behind this task, so there is no snapshot to name. The deletion must
  // still be reported to the server, and must not fall on the one snapshot that exists.
  ASSERT_TRUE(jobs_->DeleteTask(failed->ID).ok());
  ASSERT_TRUE(Eventually([&] { return Removed(failed->ID); }));
  EXPECT_EQ(Snapshots(), (std::vector<std::string>{backed_up.SnapshotHash}));
  // The hourly pick-up finds nothing more to do.
  removal_->cronDeleteOldTask();
  EXPECT_TRUE(removal_->Pending().empty());
}

}  // namespace
}  // namespace korva::services

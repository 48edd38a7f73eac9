// Restore sessions through the job facade, with a stand-in for restic: what
// restic is asked, and the one outcome record each restoration sends.
#include "browse/restore.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/job_restores.h"
#include "browse/snapshot_listing.h"
#include "jobs/job_service.h"
#include "support/eventually.h"
#include "support/fake_api_server.h"
#include "support/fake_process.h"
#include "support/stub_device.h"
#include "support/temp_dir.h"

namespace korva::services {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeLauncher;
using testing::FakeScript;
using ::testing::IsEmpty;

constexpr char kId[] = "5a1e0c3d";
constexpr char kBusy[] = "当前已有一个恢复例程在运行,请稍后";

struct Record {
  std::string session_key;
  bj::value progress;
};

class RestoreTest : public ::testing::Test {
 protected:
  RestoreTest() { std::filesystem::create_directories(target_); }

  void TearDown() override {
    launcher_->KillAll();
    facade_.reset();  // waits for the restorations
  }

  JobServiceImpl& Facade() {
    if (!facade_) {
      agent::RestoreOptions o;
      o.listener = [this](const std::string& key, const bj::value& progress) {
        std::lock_guard lock(mu_);
        records_.push_back({key, progress});
        changed_.notify_all();
      };
      o.tool.launcher = launcher_;
      o.tool.restic_path = [] { return Result<std::string>("/opt/restic"); };
      o.tool.environ = [](const restic::Repo& r) {
        return std::vector<std::string>{"RESTIC_REPOSITORY=" + r.Endpoint};
      };
      o.tool.tuning = [] { return std::vector<std::string>{"--no-cache"}; };
      o.tool.stall_limit = stall_limit_;
      o.tool.kill_grace = 20ms;
      o.tool.work = [this](process::Handle&) { return work_ ? work_() : 0; };
      o.tool.written = [this](process::Handle&) {
        ++written_reads_;
        return written_.load();
      };
      o.tool.totals = [this](const std::string&, const std::vector<std::string>&) {
        std::lock_guard lock(mu_);
        return totals_;
      };
      o.tool.progress_period = 1ms;
      o.tool.missing = [this](const std::string& id, const std::vector<std::string>& paths) {
        std::lock_guard lock(mu_);
        asked_.emplace_back(id, paths);
        std::vector<std::string> out;
        for (const std::string& p : paths) {
          if (!held_.count(p)) out.push_back(p);
        }
        return Result<std::vector<std::string>>(out);
      };
      o.tool.sleep = [this](std::chrono::milliseconds d) {
        std::lock_guard lock(mu_);
        sleeps_.push_back(d);
      };
      facade_ = std::make_unique<JobServiceImpl>(
          api_, device_, nullptr, std::make_unique<agent::JobRestores>(std::move(o)));
    }
    return *facade_;
  }

  Status Restore(std::int64_t task, const std::string& id, const std::string& type = "file",
                 const std::vector<std::string>& paths = {}) {
    return Facade().Restore(task, "sess-" + std::to_string(task), id, target_, type, paths);
  }

  // Waits (bounded) for `n` records and returns all there are.
  std::vector<Record> Records(size_t n) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, 10s, [&] { return records_.size() >= n; });
    return records_;
  }

  // The one outcome of a restoration of task 7 that ran to its end.
  Record Outcome() {
    std::vector<Record> r = Records(1);
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? Record{} : r[0];
  }

  // An outcome; `detail` defaults to the target, where a success of the
  // whole snapshot puts the files.
  bj::value Expected(std::int64_t task, const std::string& status, const std::string& msg,
                     std::optional<std::string> detail = std::nullopt) const {
    return bj::object{{"task_id", task},
                      {"status", status},
                      {"progress", 100},
                      {"msg", msg},
                      {"detail", detail ? *detail : target_}};
  }

  // A fresh facade over a fresh launcher, for the next case of a table.
  void Reset() {
    facade_.reset();
    launcher_ = std::make_shared<FakeLauncher>();
    std::lock_guard lock(mu_);
    records_.clear();
  }

  std::vector<std::chrono::milliseconds> Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

  std::shared_ptr<FakeLauncher> launcher_ = std::make_shared<FakeLauncher>();
  ::testing::NiceMock<testing::MockApiServer> api_;
  testing::StubDevice device_{testing::StubDevice::RepoAt("/repo")};
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Record> records_;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::chrono::milliseconds stall_limit_ = 0ms;
  std::function<std::uint64_t()> work_;  // what restic has done so far
  std::atomic<std::uint64_t> written_{0};  // what restic has written so far
  std::atomic<int> written_reads_{0};      // how often it was looked at
  std::optional<RestoreTotals> totals_;    // what the selection holds
  std::set<std::string> held_;           // what the snapshot holds
  std::vector<std::pair<std::string, std::vector<std::string>>> asked_;
  testing::TempDir dir_;
  const std::string target_ = dir_.Join("target");
  std::unique_ptr<JobServiceImpl> facade_;
};

TEST_F(RestoreTest, OneRestorationPerTaskUntilItsOutcome) {
  launcher_->Script("restore", FakeScript::Runs());
  ASSERT_TRUE(Restore(7, kId).ok());
  std::shared_ptr<testing::FakeChild> first = launcher_->WaitForChild("restore", 10s);
  ASSERT_NE(first, nullptr);

  // Refused while it runs, without touching restic; another task is not held up.
  EXPECT_EQ(Restore(7, kId).error(), Error(code::kBadRequest, kBusy));
  EXPECT_EQ(launcher_->Commands(), (std::vector<std::string>{"cat", "restore"}));
  ASSERT_TRUE(Restore(8, kId).ok());
  std::shared_ptr<testing::FakeChild> other;
  for (int i = 0; i < 1000; ++i) {  // at most 10 s
    other = launcher_->WaitForChild("restore", 10s);
    if (other != first) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(other, first);
  EXPECT_THAT(Records(0), IsEmpty());  // nothing before the outcome

  // Once the outcome is out, the task may be restored again.
  first->End({0, 0});
  std::vector<Record> r = Records(1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].session_key, "sess-7");
  EXPECT_EQ(r[0].progress, Expected(7, "success", "恢复成功"));
  launcher_->Script("restore", FakeScript::Exits(0));
  EXPECT_TRUE(Restore(7, kId).ok());
  ASSERT_EQ(Records(2).size(), 2u);

  other->End({1, 0});
  r = Records(3);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[2].session_key, "sess-8");
  EXPECT_EQ(r[2].progress, Expected(8, "fail", "恢复失败", "exit status 1"));
}

TEST_F(RestoreTest, RacingRequestsForOneTaskStartOneRestoration) {
  launcher_->Script("restore", FakeScript::Runs());
  Facade();
  std::atomic<int> accepted{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      Status s = Restore(7, kId);
      (s.ok() ? accepted : refused)++;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_EQ(refused.load(), 7);
  std::shared_ptr<testing::FakeChild> child = launcher_->WaitForChild("restore", 10s);
  ASSERT_NE(child, nullptr);
  child->End({0, 0});
  EXPECT_EQ(Records(1).size(), 1u);
}

TEST_F(RestoreTest, UnavailableRepositoryIsAnsweredToTheCaller) {
  device_.repo = Error(code::kInternal, "设备未初始化");
  EXPECT_EQ(Restore(7, kId).error(), Error(code::kInternal, "设备未初始化"));
  EXPECT_THAT(launcher_->Starts(), IsEmpty());
  EXPECT_THAT(Records(0), IsEmpty());
}

TEST_F(RestoreTest, EmptySnapshotIdFailsAfterTheDelayWithoutRestic) {
  ASSERT_TRUE(Restore(7, "").ok());
  Record r = Outcome();
  EXPECT_EQ(r.progress, Expected(7, "fail", "当前备份快照无效，无法恢复", ""));
  EXPECT_THAT(Sleeps(), ElementsAre(std::chrono::milliseconds(1000)));
  EXPECT_THAT(launcher_->Starts(), IsEmpty());
}

// Anything restic could read as an option or a snapshot selector stays off
// its command line, and so does a prefix short enough to pick another
// snapshot than the task's.
TEST_F(RestoreTest, IdThatIsNoSnapshotIdNeverReachesRestic) {
  const std::string ids[] = {"--help",    "latest",      "5A1E0C3D",
                             "5a1e 0c3d", "../5a1e0c3d", std::string(65, 'a'),
                             "5",         "5a1e0c3"};
  std::int64_t task = 1;
  for (const std::string& id : ids) {
    ASSERT_TRUE(Restore(task, id).ok()) << id;
    std::vector<Record> r = Records(static_cast<size_t>(task));
    ASSERT_EQ(r.size(), static_cast<size_t>(task)) << id;
    EXPECT_EQ(r.back().progress, Expected(task, "fail", "快照id " + id + " 无效", ""));
    ++task;
  }
  EXPECT_THAT(launcher_->Starts(), IsEmpty());
  EXPECT_THAT(Sleeps(), IsEmpty());
}

TEST_F(RestoreTest, OutcomesOfTheCheckAndTheRestore) {
  struct Case {
    const char* name;
    FakeScript cat, restore;
    std::string type;
    std::string status, msg;
    std::optional<std::string> detail;  // none: the target
    bool restored;                      // restic restore ran
  };
  const std::string id = kId;
  std::string lots_of_noise;
  for (int i = 0; i < 5000; ++i) {
    lots_of_noise += "ignoring error for /a/" + std::to_string(i) + ": UtimesNano: no such file\n";
  }
  const Case cases[] = {
      {"restored", FakeScript::Exits(0), FakeScript::Exits(0, "restoring ...\n"), "file", "success",
       "恢复成功", std::nullopt, true},
      {"unknown snapshot", FakeScript::Exits(1, "", "Fatal: no matching ID found for prefix\n"),
       FakeScript::Exits(0), "file", "fail", "快照id " + id + " 无效",
       "Fatal: no matching ID found for prefix", false},
      {"check fails", FakeScript::Exits(1, "", "Fatal: unable to open config file\r\n\n"),
       FakeScript::Exits(0), "file", "fail", "检查备份快照失败 " + id,
       "Fatal: unable to open config file", false},
      {"check killed", FakeScript::Dies(SIGKILL), FakeScript::Exits(0), "file", "fail",
       "检查备份快照失败 " + id, "signal: killed", false},
      {"restic missing", FakeScript::FailsToStart("fork/exec /opt/restic: no such file"),
       FakeScript::Exits(0), "file", "fail", "检查备份快照失败 " + id,
       "fork/exec /opt/restic: no such file", false},
      {"damaged cache",
       FakeScript::Exits(1, "", "Fatal: invalid character '\\x00' looking for beginning\n"),
       FakeScript::Exits(0), "file", "fail", "快照" + id + "缓存被破坏，清空缓存后再重试",
       "Fatal: invalid character '\\x00' looking for beginning", false},
      {"unsupported type", FakeScript::Exits(0), FakeScript::Exits(0), "mysql", "fail",
       "不支持的备份类型: mysql", "", false},
      {"restore fails", FakeScript::Exits(0),
       FakeScript::Exits(1, "", "ignoring error for /a: permission denied\nThere were 1 errors\n"),
       "file", "fail", "恢复失败", "ignoring error for /a: permission denied", true},
      {"restore killed", FakeScript::Exits(0), FakeScript::Dies(SIGKILL), "file", "fail",
       "恢复失败", "signal: killed", true},
      {"snapshot gone at restore", FakeScript::Exits(0),
       FakeScript::Exits(1, "", "Fatal: no matching ID found for prefix\n"), "file", "fail",
       "snapshot id not found", "Fatal: no matching ID found for prefix", true},
      // The cause comes first, its consequences after it, then the count.
      {"cause before much noise", FakeScript::Exits(0),
       FakeScript::Exits(1, "",
                         "ignoring error for /a: mkdir /t: no such file or directory\n" +
                             lots_of_noise + "Fatal: There were 5001 errors\n"),
       "file", "fail", "恢复失败",
       "ignoring error for /a: mkdir /t: no such file or directory (and 5000 more errors)", true},
      {"fatal alone", FakeScript::Exits(0),
       FakeScript::Exits(1, "", "Fatal: There were 2 errors\n"), "file", "fail", "恢复失败",
       "exit status 1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    launcher_->Script("cat", c.cat);
    launcher_->Script("restore", c.restore);
    ASSERT_TRUE(Restore(7, kId, c.type).ok());
    Record r = Outcome();
    EXPECT_EQ(r.session_key, "sess-7");
    EXPECT_EQ(r.progress, Expected(7, c.status, c.msg, c.detail));
    const std::vector<std::string> ran = c.restored ? std::vector<std::string>{"cat", "restore"}
                                                    : std::vector<std::string>{"cat"};
    EXPECT_EQ(launcher_->Commands(), ran);
  }
}

// restic exits well whatever its selections matched: the outcome is what
// the target holds afterwards.
TEST_F(RestoreTest, SuccessOnlyWhenTheSelectionsWereWritten) {
  namespace fs = std::filesystem;
  held_ = {"/a/one.txt", "/b"};
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::vector<std::string> written;  // below the target
    bool target_exists;
    std::string status, msg, detail;
  };
  const Case cases[] = {
      {"whole snapshot", {}, {}, true, "success", "恢复成功", target_},
      {"one file",
       {"/a/one.txt"},
       {"a/one.txt"},
       true,
       "success",
       "恢复成功",
       target_ + "/a/one.txt"},
      {"two entries",
       {"/a/one.txt", "/b"},
       {"a/one.txt", "b/x"},
       true,
       "success",
       "恢复成功",
       target_},
      {"one of two missing",
       {"/a/one.txt", "/b"},
       {"a/one.txt"},
       true,
       "fail",
       "恢复失败",
       "not restored: /b"},
      {"nothing written", {"/a/one.txt"}, {}, true, "fail", "恢复失败", "not restored: /a/one.txt"},
      {"no target made", {}, {}, false, "fail", "恢复失败", "nothing was restored into " + target_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    fs::remove_all(target_);
    if (c.target_exists) fs::create_directories(target_);
    for (const std::string& w : c.written) dir_.Write("target/" + w, "x");
    ASSERT_TRUE(Restore(7, kId, "file", c.paths).ok());
    EXPECT_EQ(Outcome().progress, Expected(7, c.status, c.msg, c.detail));
  }
}

TEST_F(RestoreTest, SelectionTheSnapshotDoesNotHoldIsRefused) {
  held_ = {"/srv/a.txt"};
  ASSERT_TRUE(Restore(7, kId, "file", {"/srv/a.txt", "/etc/shadow"}).ok());
  EXPECT_EQ(Outcome().progress,
            Expected(7, "fail", "恢复失败", "not in the snapshot: /etc/shadow"));
  EXPECT_EQ(launcher_->Commands(), (std::vector<std::string>{"cat"}));
  std::lock_guard lock(mu_);
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0].first, kId);
  EXPECT_THAT(asked_[0].second, ElementsAre("/srv/a.txt", "/etc/shadow"));
}

// A target or path that is no host path is refused before anything runs: a
// relative one would land below the agent's working directory, and the
// system reads a path only up to a NUL byte.
TEST_F(RestoreTest, TargetOrPathThatIsNoHostPathIsRefused) {
  using namespace std::string_literals;
  struct Case {
    std::string target;
    std::vector<std::string> paths;
    std::string msg;
  } cases[] = {
      {"restore-out", {}, "恢复目录错误: 不是绝对路径: restore-out"},
      {"", {}, "恢复目录错误: 不是绝对路径: "},
      {"/srv/out\0/etc"s, {}, "恢复目录错误: 路径中含有空字符"},
      {"/srv/out", {"/a", "-rf"}, "恢复路径错误: 不是绝对路径: -rf"},
      {"/srv/out", {"/etc/shadow\0.txt"s}, "恢复路径错误: 路径中含有空字符"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg);
    Status s = Facade().Restore(7, "sess-7", kId, c.target, "file", c.paths);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), Error(code::kBadRequest, c.msg));
  }
  EXPECT_THAT(launcher_->Starts(), IsEmpty());
  EXPECT_THAT(Records(0), IsEmpty());
}

TEST_F(RestoreTest, ResticThatKeepsWorkingIsNeverStopped) {
  // Progress is looked at a few times per stall period; restic's reads and
  // writes go on well past four periods. The period leaves a loaded machine
  // room to run the watcher.
  stall_limit_ = 200ms;
  auto done = std::make_shared<std::atomic<std::uint64_t>>(0);
  work_ = [done] { return ++*done; };
  launcher_->Script("restore", FakeScript::Runs());
  ASSERT_TRUE(Restore(7, kId).ok());
  std::shared_ptr<testing::FakeChild> child = launcher_->WaitForChild("restore", 10s);
  ASSERT_NE(child, nullptr);
  for (int i = 0; i < 1000 && done->load() < 20; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(done->load(), 20u);
  EXPECT_EQ(child->interrupts(), 0);
  EXPECT_FALSE(child->killed());
  child->End({0, 0});
  EXPECT_EQ(Outcome().progress, Expected(7, "success", "恢复成功"));
}

// Output on the error stream is progress too (restic reports the files it
// can't write as it goes).
TEST_F(RestoreTest, ResticThatKeepsReportingIsNeverStopped) {
  // A line every 10 ms against a period thirty times longer: a loaded
  // machine may pause the writer, but not for a whole period.
  stall_limit_ = 300ms;
  launcher_->Script("restore", FakeScript::Runs());
  ASSERT_TRUE(Restore(7, kId).ok());
  std::shared_ptr<testing::FakeChild> child = launcher_->WaitForChild("restore", 10s);
  ASSERT_NE(child, nullptr);
  for (int i = 0; i < 120; ++i) {  // 1.2 s: four stall periods
    child->WriteErr("ignoring error for /x" + std::to_string(i) + "\n");
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(child->interrupts(), 0);
  child->End({0, 0});
  EXPECT_EQ(Outcome().progress, Expected(7, "success", "恢复成功"));
}

TEST_F(RestoreTest, ResticThatMakesNoProgressIsStoppedAndTheRepositoryUnlocked) {
  stall_limit_ = 80ms;
  struct Case {
    const char* name;
    FakeScript cat, restore;
    std::vector<std::string> commands;
  } cases[] = {
      {"stuck check", FakeScript::Runs(), FakeScript::Exits(0), {"cat", "unlock"}},
      {"stuck restore", FakeScript::Exits(0), FakeScript::Runs(), {"cat", "restore", "unlock"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    std::atomic<int> interrupted{0};
    launcher_->Script("cat", c.cat);
    launcher_->Script("restore", c.restore);
    // The stand-in ignores the interrupt, so only the kill ends it.
    launcher_->OnKill([&](testing::FakeChild& child) { interrupted += child.interrupts(); });
    ASSERT_TRUE(Restore(7, kId).ok());
    Record r = Outcome();
    EXPECT_EQ(r.progress,
              Expected(7, "fail", "恢复失败", "restic made no progress for 80ms, stopped"));
    EXPECT_EQ(launcher_->Commands(), c.commands);
    EXPECT_EQ(interrupted.load(), 1);
    EXPECT_THAT(launcher_->Starts().back().args, ElementsAre("unlock", "--no-cache"));
  }
}

TEST_F(RestoreTest, WhatResticIsAsked) {
  const std::vector<std::string> paths = {"/srv/--password-command=sh", "/x/f00?.txt",
                                          "/y/g[1].txt", R"(/z/a*b\c)", "/etc/hosts"};
  held_.insert(paths.begin(), paths.end());
  ASSERT_TRUE(Restore(7, kId, "file", paths).ok());
  Outcome();
  std::vector<process::Options> starts = launcher_->Starts();
  ASSERT_EQ(starts.size(), 2u);

  const process::Options& cat = starts[0];
  EXPECT_EQ(cat.program, "/opt/restic");
  EXPECT_THAT(cat.args, ElementsAre("cat", "--no-cache", "--", "snapshot", kId));
  EXPECT_EQ(cat.env, (std::vector<std::string>{"RESTIC_REPOSITORY=/repo"}));
  EXPECT_EQ(cat.stdout_mode, process::Stream::kNull);
  EXPECT_EQ(cat.stderr_mode, process::Stream::kCollect);

  // Each path is a value of --include= that matches only itself.
  const process::Options& restore = starts[1];
  EXPECT_EQ(restore.program, "/opt/restic");
  EXPECT_THAT(restore.args,
              ElementsAre("restore", "--cleanup-cache", "--target=" + target_,
                          "--include=/srv/--password-command=sh", R"(--include=/x/f00\?.txt)",
                          R"(--include=/y/g\[1\].txt)", R"(--include=/z/a\*b\\c)",
                          "--include=/etc/hosts", "--no-cache", "--", kId));
  EXPECT_EQ(restore.env, (std::vector<std::string>{"RESTIC_REPOSITORY=/repo"}));
  EXPECT_EQ(restore.stdout_mode, process::Stream::kInherit);
  EXPECT_EQ(restore.stderr_mode, process::Stream::kCollect);
  EXPECT_TRUE(restore.consume);  // the error output is not kept whole

  // Without paths the whole snapshot is restored: no --include at all.
  Reset();
  ASSERT_TRUE(Restore(7, kId).ok());
  Outcome();
  starts = launcher_->Starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_THAT(starts[1].args, ElementsAre("restore", "--cleanup-cache", "--target=" + target_,
                                          "--no-cache", "--", kId));
}

// What tells the stall watch that a real restic works: here a child that
// only computes, so neither its output nor its reads and writes move.
TEST(ChildWorkTest, GrowsWhileARealChildComputes) {
  process::Options o;
  o.program = "/bin/sh";
  o.args = {"-c", "echo looping; while :; do :; done"};
  o.stdout_mode = process::Stream::kCollect;
  Result<std::unique_ptr<process::Child>> child = process::Start(o);
  ASSERT_TRUE(child.ok());
  // Past its start and its one write, the loop reads and writes nothing.
  ASSERT_TRUE((*child)->Stdout().WaitForMore(0, 10s));
  const std::uint64_t first = ChildWork(**child);
  EXPECT_TRUE(testing::Eventually([&] { return ChildWork(**child) > first; }, 30s));
  ASSERT_TRUE((*child)->Kill().ok());
  ASSERT_TRUE((*child)->Wait().ok());

  testing::FakeChild fake(process::Options{});
  EXPECT_EQ(ChildWork(fake), 0u);
}

// Listeners of a context directly: every one is called, and only an
// outcome frees the task.
TEST(RestoreContextTest, ListenersAndTheEndOfARestoration) {
  RestoreTool tool;
  tool.launcher = std::make_shared<FakeLauncher>();
  RestoreManager manager(tool);
  Result<std::shared_ptr<RestoreContext>> ctx =
      manager.newRestore("s", 3, kId, "/t", "file", config::RepoSection{});
  ASSERT_TRUE(ctx.ok());

  std::vector<std::string> heard;
  std::set<std::string> keys;
  for (const char* who : {"a", "b"}) {
    std::string key = (*ctx)->addListener([&heard, who](const RestoreProgress& p) {
      heard.push_back(std::string(who) + ":" + p.sessionKey + ":" + std::to_string(p.TaskID) + ":" +
                      p.Status + ":" + std::to_string(p.Progress) + ":" + p.Msg);
    });
    EXPECT_EQ(key.size(), 36u);
    EXPECT_EQ(key[14], '4');  // version 4
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), 2u);

  (*ctx)->sendProgress(kRestoreRunning, "half", 50);
  EXPECT_TRUE(manager.running(3));
  (*ctx)->sendProgress(kRestoreFail, "no", 100);
  EXPECT_FALSE(manager.running(3));
  std::sort(heard.begin(), heard.end());
  EXPECT_THAT(heard, ElementsAre("a:s:3:fail:100:no", "a:s:3:running:50:half", "b:s:3:fail:100:no",
                                 "b:s:3:running:50:half"));
  EXPECT_TRUE(manager.newRestore("s", 3, kId, "/t", "file", config::RepoSection{}).ok());
  manager.remove(3);
}

// The records while restic writes: its bytes, against the selection's when
// they are known, the percent never down and below 100 until the outcome,
// which says why a restore that failed midway failed.
TEST_F(RestoreTest, RunningRecordsTellTheBytesWritten) {
  struct Case {
    const char* name;
    std::optional<RestoreTotals> totals;
    std::vector<std::int64_t> percents;  // of the records of 50, 120 and 400 bytes
  } cases[] = {
      {"total known", RestoreTotals{200, 3}, {25, 60, 99}},
      {"total unknown", std::nullopt, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    written_ = 0;
    {
      std::lock_guard lock(mu_);
      totals_ = c.totals;
    }
    launcher_->Script("restore", FakeScript::Runs());
    ASSERT_TRUE(Restore(7, kId).ok());
    std::shared_ptr<testing::FakeChild> child = launcher_->WaitForChild("restore", 10s);
    ASSERT_NE(child, nullptr);
    written_ = 50;
    ASSERT_EQ(Records(1).size(), 1u);
    written_ = 30;  // a lower reading tells nothing
    const int reads = written_reads_;
    ASSERT_TRUE(testing::Eventually([&] { return written_reads_ > reads + 1; }, 10s));
    written_ = 120;
    ASSERT_EQ(Records(2).size(), 2u);
    written_ = 400;  // more than the selection: restic writes more than its files
    ASSERT_EQ(Records(3).size(), 3u);
    EXPECT_EQ(bj::value(Facade().RestoreRecord(7, "sess-7").value()), Records(3)[2].progress);
    child->WriteErr("ignoring error for /a/b: write /t/a/b: no space left on device\n");
    child->End({1, 0});
    std::vector<Record> r = Records(4);
    ASSERT_EQ(r.size(), 4u);
    const std::uint64_t bytes[] = {50, 120, 400};
    for (int i = 0; i < 3; ++i) {
      bj::object want{{"task_id", 7}, {"status", "running"}, {"progress", c.percents[i]},
                      {"msg", "恢复中"},  {"detail", ""},        {"bytes_done", bytes[i]}};
      if (c.totals) {
        want["bytes_total"] = c.totals->bytes;
        want["files_total"] = c.totals->files;
      }
      EXPECT_EQ(r[i].progress, want) << i;
    }
    EXPECT_EQ(r[3].progress, Expected(7, "fail", "恢复失败",
                                      "ignoring error for /a/b: write /t/a/b: no space left on device"));
  }
}

// A stop interrupts restic once however often it is asked, kills it after
// the grace period, unlocks, and says what was written where; the task is
// free again afterwards, and the console that comes back reads the outcome.
TEST_F(RestoreTest, StopEndsTheRestoreCancelledAndOnce) {
  std::atomic<int> interrupted{0};
  launcher_->OnKill([&](testing::FakeChild& child) { interrupted += child.interrupts(); });
  launcher_->Script("restore", FakeScript::Runs());
  ASSERT_TRUE(Restore(7, kId).ok());
  ASSERT_NE(launcher_->WaitForChild("restore", 10s), nullptr);
  written_ = 1234;
  ASSERT_EQ(Records(1).size(), 1u);
  EXPECT_TRUE(Facade().StopRestore(7, "sess-7").ok());
  EXPECT_TRUE(Facade().StopRestore(7, "sess-7").ok());
  std::vector<Record> r = Records(2);
  ASSERT_EQ(r.size(), 2u);
  const bj::value cancelled = Expected(
      7, "fail", "恢复已取消",
      "stopped after restic had written 1234 bytes into " + target_ + "; what it wrote stays there");
  EXPECT_EQ(r[1].progress, cancelled);
  EXPECT_EQ(interrupted.load(), 1);
  EXPECT_EQ(launcher_->Commands(), (std::vector<std::string>{"cat", "restore", "unlock"}));
  EXPECT_EQ(bj::value(Facade().RestoreRecord(7, "sess-7").value()), cancelled);

  launcher_->Script("restore", FakeScript::Exits(0));
  ASSERT_TRUE(Restore(7, kId).ok());
  r = Records(3);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[2].progress, Expected(7, "success", "恢复成功"));
}

TEST_F(RestoreTest, StopDuringTheCheckRestoresNothing) {
  launcher_->Script("cat", FakeScript::Runs());
  ASSERT_TRUE(Restore(7, kId).ok());
  ASSERT_NE(launcher_->WaitForChild("cat", 10s), nullptr);
  EXPECT_TRUE(Facade().StopRestore(7, "sess-7").ok());
  EXPECT_EQ(Outcome().progress, Expected(7, "fail", "恢复已取消",
                                         "stopped before restic restored anything into " + target_));
  EXPECT_EQ(launcher_->Commands(), (std::vector<std::string>{"cat"}));
}

// Stopping or reading a restore that isn't the session's running one is
// not found, and touches no restic.
TEST_F(RestoreTest, StopOfNoRestoreOfTheSessionTouchesNothing) {
  launcher_->Script("restore", FakeScript::Runs());
  ASSERT_TRUE(Restore(7, kId).ok());  // sess-7's, running
  std::shared_ptr<testing::FakeChild> running = launcher_->WaitForChild("restore", 10s);
  ASSERT_NE(running, nullptr);
  launcher_->Script("restore", FakeScript::Exits(0));
  ASSERT_TRUE(Restore(8, kId).ok());  // sess-8's, finished
  ASSERT_EQ(Records(1).size(), 1u);
  struct Case {
    const char* name;
    std::int64_t task;
    std::string session;
    bool record;  // a record to read
  } cases[] = {
      {"unknown task", 9, "sess-9", false},
      {"another session's", 7, "sess-8", false},
      {"finished", 8, "sess-8", true},
      {"another session's finished", 8, "sess-7", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = Facade().StopRestore(c.task, c.session);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), Error(code::kNotFound,
                               "任务" + std::to_string(c.task) + "没有正在运行的恢复"));
    EXPECT_EQ(Facade().RestoreRecord(c.task, c.session).ok(), c.record);
  }
  EXPECT_EQ(running->interrupts(), 0);
  EXPECT_FALSE(running->killed());
  EXPECT_EQ(launcher_->Commands(), (std::vector<std::string>{"cat", "restore", "cat", "restore"}));
  running->End({0, 0});
  EXPECT_EQ(Records(2).size(), 2u);
}

// What a selection holds, from the listing's folder totals.
TEST(SelectionTotalsTest, BytesAndFilesOfTheSelections) {
  ListingBuilder b;
  std::vector<std::string> paths;
  for (int i = 0; i < 150; ++i) paths.push_back("/srv/many/f" + std::to_string(i));
  auto add = [&b](std::string_view type, std::string_view path, std::uint64_t size) {
    const restic::LsEntry e{path.substr(path.rfind('/') + 1), type, path, size, 0};
    b.Add(&e);
  };
  add("dir", "/srv", 0);
  add("dir", "/srv/a", 0);
  add("file", "/srv/a/one", 10);
  add("dir", "/srv/a/deep", 0);
  add("file", "/srv/a/deep/two", 20);
  add("file", "/srv/a-b", 7);
  add("file", "/srv/b", 5);
  add("dir", "/srv/many", 0);
  for (const std::string& p : paths) add("file", p, 1);
  std::shared_ptr<const Listing> listing = b.Finish();
  struct Case {
    std::vector<std::string> paths;
    std::optional<std::uint64_t> bytes, files;
  } cases[] = {
      {{}, 192, 154},
      {{"/", "/srv/b"}, 192, 154},
      {{"/srv/a"}, 30, 2},
      {{"/srv/b"}, 5, 1},
      {{"/srv/a", "/srv/a/deep/two", "/srv/a"}, 30, 2},  // beneath another: once
      {{"/srv/a/one", "/srv/a-b", "/srv/a"}, 37, 3},     // "-" sorts before "/"
      {{"/srv/a/deep", "/srv/b"}, 25, 2},
      {{"/srv/many"}, 150, 150},  // more than a page of entries
      {{"/srv/a", "/srv/nothere"}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.paths));
    std::optional<RestoreTotals> t = SelectionTotals(*listing, c.paths);
    ASSERT_EQ(t.has_value(), c.bytes.has_value());
    if (!t) continue;
    EXPECT_EQ(t->bytes, *c.bytes);
    EXPECT_EQ(t->files, *c.files);
  }
}

}  // namespace
}  // namespace korva::services

namespace korva::services {
namespace {

TEST(RestoreGateTest, RestorationHoldsTheActivityGateUntilItsOutcome) {
  ActivityGate gate;
  RestoreTool tool;
  tool.launcher = std::make_shared<FakeLauncher>();
  tool.gate = &gate;
  RestoreManager manager(tool);
  Result<std::shared_ptr<RestoreContext>> ctx =
      manager.newRestore("s", 3, kId, "/t", "file", config::RepoSection{});
  ASSERT_TRUE(ctx.ok());
  EXPECT_EQ(gate.Close(), 1);
  Result<std::shared_ptr<RestoreContext>> refused =
      manager.newRestore("s", 4, kId, "/t", "file", config::RepoSection{});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), Error(code::kBadRequest, kUpdatingRefusal));
  (*ctx)->sendProgress(kRestoreFail, "no", 100);
  EXPECT_EQ(gate.Active(), 0);
  gate.Open();
}

// A path that is no UTF-8 text never goes out as raw bytes: the record is
// JSON, sent in a websocket text frame.
TEST(RestoreProgressTest, PathsThatAreNoTextAreShown) {
  RestoreProgress p;
  p.Status = kRestoreSuccess;
  p.Msg = "恢复成功";
  p.Detail = "/t/srv/bad\xff\xfe.txt";
  const bj::object o = p.ToJson();
  EXPECT_EQ(o.at("detail").as_string(), "/t/srv/bad\xEF\xBF\xBD\xEF\xBF\xBD.txt");
  EXPECT_EQ(o.at("msg").as_string(), "恢复成功");
}

}  // namespace
}  // namespace korva::services

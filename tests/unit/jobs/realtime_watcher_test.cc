// The realtime watcher against the real kernel on temporary trees. The job
// is a pair of callables that count runs; a held run keeps the watcher's
// thread inside it, so nothing is read from the kernel while a test changes
// the tree: the watcher then meets those changes the way it meets them on a
// busy machine, all at once and after the fact.
#include "jobs/realtime_watcher.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <absl/base/thread_annotations.h>
#include <absl/time/time.h>
#include <glog/logging.h>
#include <gtest/gtest.h>
#include "common/mutex.h"

#include "jobs/dump_files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace korva::services {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::int64_t kJobId = 5;

// Polls `done` until it holds or `limit` has passed.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(5ms)) {
    if (done()) return true;
  }
  return done();
}

void Write(const fs::path& path) { std::ofstream(path) << "changed"; }

class RealtimeWatcherTest : public ::testing::Test {
 protected:
  ~RealtimeWatcherTest() override {
    Release();
    Stop();
  }

  void Start(const fs::path& source, RealtimeOptions o = {}) {
    o.tick = 50ms;
    o.own_files = &DefaultOwnFiles();
    o.on_watching = [this](size_t watches) {
      korva::MutexLock lock(&mu_);
      walks_.push_back(watches);
      runs_at_walk_ = runs_;
    };
    RealtimeJob job;
    job.id = kJobId;
    job.run = [this] {
      korva::MutexLock lock(&mu_);
      ++runs_;
      mu_.AwaitWithTimeout(korva::Condition(this, &RealtimeWatcherTest::Released),
                           absl::Seconds(30));
    };
    job.is_running = [] { return false; };
    std::string text = "[\"" + source.string() + "\"]";
    watcher_ = std::jthread([text, o = std::move(o), job = std::move(job)](std::stop_token stop) {
      WatchRealtime(job, text, stop, o);
    });
  }
  void Stop() {
    watcher_.request_stop();
    if (watcher_.joinable()) watcher_.join();
  }

  // Runs from now on keep the watcher inside them until Release.
  void Hold() {
    korva::MutexLock lock(&mu_);
    held_ = true;
  }
  void Release() {
    korva::MutexLock lock(&mu_);
    held_ = false;
  }

  int Runs() {
    korva::MutexLock lock(&mu_);
    return runs_;
  }
  bool WaitForRuns(int n) {
    return Eventually([&] { return Runs() >= n; });
  }
  // The number of watches after each walk of the sources.
  std::vector<size_t> Walks() {
    korva::MutexLock lock(&mu_);
    return walks_;
  }
  // How many runs had started when the sources were last walked.
  int RunsAtLastWalk() {
    korva::MutexLock lock(&mu_);
    return runs_at_walk_;
  }

  korva::testing::TempDir tmp_;
  const fs::path root_ = tmp_.Join("src");
  const fs::path outside_ = tmp_.Join("outside");

 private:
  bool Released() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !held_; }

  korva::Mutex mu_;
  int runs_ ABSL_GUARDED_BY(mu_) = 0;
  bool held_ ABSL_GUARDED_BY(mu_) = false;
  std::vector<size_t> walks_ ABSL_GUARDED_BY(mu_);
  int runs_at_walk_ ABSL_GUARDED_BY(mu_) = 0;
  std::jthread watcher_;
};

// A directory appears in the tree while the watcher is busy; afterwards a
// file written in `deep` (below the source) must start a run.
struct AppearingDirectory {
  const char* name;
  std::function<void(const fs::path&root, const fs::path&outside)> before, change;
  const char* deep;
};

void PrintTo(const AppearingDirectory& c, std::ostream* os) { *os << c.name; }

class AppearingDirectoryTest : public RealtimeWatcherTest,
                               public ::testing::WithParamInterface<AppearingDirectory> {};

TEST_P(AppearingDirectoryTest, WritesDeepInsideStartARun) {
  const AppearingDirectory& c = GetParam();
  fs::create_directories(root_);
  fs::create_directories(outside_);
  if (c.before) c.before(root_, outside_);
  Hold();
  Start(root_);
  ASSERT_TRUE(WaitForRuns(1));  // the first tick, after the sources were walked
  c.change(root_, outside_);
  Release();
  ASSERT_TRUE(WaitForRuns(2));  // the new directory counts as a change
  Write(root_ / c.deep / "file");
  EXPECT_TRUE(WaitForRuns(3)) << "runs: " << Runs();
}

INSTANTIATE_TEST_SUITE_P(
    Trees, AppearingDirectoryTest,
    ::testing::Values(
        AppearingDirectory{
            "MadeWithParents", nullptr,
            [](const fs::path& root, const fs::path&) { fs::create_directories(root / "a/b/c"); },
            "a/b/c"},
        AppearingDirectory{"MovedInFromOutside",
                           [](const fs::path&, const fs::path& outside) {
                             fs::create_directories(outside / "x/y/z");
                           },
                           [](const fs::path& root, const fs::path& outside) {
                             fs::rename(outside / "x", root / "x");
                           },
                           "x/y/z"},
        AppearingDirectory{
            "RenamedInsideTheTree",
            [](const fs::path& root, const fs::path&) { fs::create_directories(root / "p/q"); },
            [](const fs::path& root, const fs::path&) { fs::rename(root / "p", root / "r"); }, "r"},
        // A backlog of writes behind the new directory must not cost its
        // creation.
        AppearingDirectory{"MadeBeforeABurstOfWrites", nullptr,
                           [](const fs::path& root, const fs::path&) {
                             fs::create_directory(root / "d");
                             for (int i = 0; i < 200; ++i) Write(root / ("f" + std::to_string(i)));
                           },
                           "d"}),
    [](const ::testing::TestParamInfo<AppearingDirectory>& info) { return info.param.name; });

TEST_F(RealtimeWatcherTest, AnOverflowWalksTheSourcesAgain) {
  long max_queued = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> max_queued;
  if (max_queued <= 0 || max_queued > (1 << 18)) {
    GTEST_SKIP() << "kernel event queue of " << max_queued << " events";
  }
  fs::create_directories(root_);
  Hold();
  Start(root_);
  ASSERT_TRUE(WaitForRuns(1));
  // Each new file is two events (made, closed after writing): the kernel's
  // queue overflows while the watcher is held, and the directories made
  // after that are never reported.
  for (long i = 0; i < max_queued / 2 + 100; ++i) {
    int fd =
        ::open((root_ / ("f" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ::close(fd);
  }
  fs::create_directories(root_ / "fresh/x/y");
  Release();
  ASSERT_TRUE(Eventually([&] { return Walks().size() == 2; }));
  EXPECT_EQ(Walks(), (std::vector<size_t>{1, 4}));
  const int after = RunsAtLastWalk();
  ASSERT_TRUE(WaitForRuns(after + 1));  // lost events count as a change
  Write(root_ / "fresh/x/y/file");
  EXPECT_TRUE(WaitForRuns(after + 2));
}

TEST_F(RealtimeWatcherTest, FollowsALinkedSourceButNoLinkBelowIt) {
  const fs::path real = tmp_.Join("real");
  fs::create_directories(real / "sub");
  fs::create_directories(outside_ / "deep");
  fs::create_directory_symlink(real, root_);
  fs::create_directory_symlink(outside_, real / "elsewhere");
  Start(root_);
  ASSERT_TRUE(Eventually([&] { return Walks().size() == 1; }));
  EXPECT_EQ(Walks().front(), 2u);  // real and real/sub
  ASSERT_TRUE(WaitForRuns(1));
  Write(real / "sub/file");
  EXPECT_TRUE(WaitForRuns(2));
}

TEST_F(RealtimeWatcherTest, WithoutAWatcherRunsOnAPeriodAndRecovers) {
  korva::testing::LogCapture log;
  struct Limit {
    std::atomic<bool> reached{true};
    std::atomic<int> tries{0};
  };
  auto limit = std::make_shared<Limit>();
  fs::create_directories(root_);
  RealtimeOptions o;
  o.unwatched_period = 300ms;
  o.open_inotify = [limit] {
    ++limit->tries;
    if (limit->reached) {
      errno = EMFILE;
      return -1;
    }
    return ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  };
  Start(root_, o);
  // The first tick, then one run per period, with nothing changed.
  ASSERT_TRUE(WaitForRuns(3));
  EXPECT_GT(limit->tries.load(), 3);  // tried again at the ticks
  EXPECT_TRUE(Walks().empty());

  limit->reached = false;
  ASSERT_TRUE(Eventually([&] { return Walks().size() == 1; }));
  const int after = RunsAtLastWalk();
  ASSERT_TRUE(WaitForRuns(after + 1));  // what changed while unwatched is unknown
  // Watched now: runs follow changes, no longer the period.
  std::this_thread::sleep_for(3 * o.unwatched_period);
  EXPECT_EQ(Runs(), after + 1);
  Write(root_ / "file");
  EXPECT_TRUE(WaitForRuns(after + 2));
  Stop();

  const std::string job = "job[" + std::to_string(kJobId) + "]";
  EXPECT_EQ(log.Count("fail to create file watcher for " + job), 1);
  EXPECT_EQ(log.Count("file watcher for " + job + " created"), 1);
}

TEST_F(RealtimeWatcherTest, TheAgentsOwnDumpFilesAreNoChange) {
  fs::create_directories(root_ / "sub");
  Start(root_);
  ASSERT_TRUE(WaitForRuns(1));
  // What a database run does in the folder: the dump, the archive's
  // temporary file renamed to the archive, and both deleted again.
  const std::string dump = "shop_20260101120000.sql";
  DefaultOwnFiles().Mark((root_ / dump).string());
  DefaultOwnFiles().Mark((root_ / (dump + ".zip")).string());
  Write(root_ / dump);
  Write(root_ / (dump + ".zip.Xy12Ab"));
  fs::rename(root_ / (dump + ".zip.Xy12Ab"), root_ / (dump + ".zip"));
  fs::remove(root_ / dump);
  fs::remove(root_ / (dump + ".zip"));
  std::this_thread::sleep_for(300ms);  // six ticks
  EXPECT_EQ(Runs(), 1);
  // The same name in another folder is somebody else's file.
  Write(root_ / "sub" / dump);
  EXPECT_TRUE(WaitForRuns(2));
}

}  // namespace
}  // namespace korva::services

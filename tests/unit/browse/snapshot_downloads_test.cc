// Downloads over a stand-in restic: a fake child whose standard output is a
// pipe the test writes.
#include "browse/download.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "activity/repo_activity.h"
#include "common/mutex.h"
#include "support/eventually.h"
#include "support/fake_process.h"

namespace korva::services {
namespace {

using ::testing::ElementsAre;
using testing::Eventually;
using testing::FakeChild;
using testing::FakeLauncher;
using testing::FakeScript;
using namespace std::chrono_literals;

constexpr char kId[] = "6c17fbfd";
constexpr char kRepo[] = "/repo";

// The downloads with a fake restic; `writer(i)` is the other end of the
// i-th child's standard output.
class DownloadsTest : public ::testing::Test {
 protected:
  ~DownloadsTest() override {
    launcher_->KillAll();
    downloads_.reset();
    korva::MutexLock lock(&mu_);
    for (int fd : writers_) {
      if (fd >= 0) ::close(fd);
    }
  }

  void Make(std::size_t max_running = 4, std::chrono::milliseconds stall = {}) {
    launcher_->Script("dump", FakeScript::Runs());
    SnapshotDownloadsOptions o;
    o.repo = [] {
      config::RepoSection r;
      r.Endpoint = kRepo;
      return Result<config::RepoSection>(r);
    };
    o.tuning = [] { return std::vector<std::string>{"--no-cache"}; };
    o.repos = &activity_;
    o.tool.binary_path = [] { return Result<std::string>("/usr/bin/restic"); };
    o.tool.environ = [](const restic::Repo&) { return std::vector<std::string>{}; };
    o.tool.start = [this](const process::Options& opts) -> Result<DumpChild> {
      Result<std::unique_ptr<process::Handle>> h = launcher_->Start(opts);
      if (!h.ok()) return h.error();
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return FromError("pipe");
      korva::MutexLock lock(&mu_);
      writers_.push_back(fds[1]);
      return DumpChild{std::move(*h), fds[0]};
    };
    o.stall = stall;
    o.kill_grace = 20ms;
    o.max_running = max_running;
    downloads_ = std::make_unique<SnapshotDownloads>(std::move(o));
  }

  std::unique_ptr<DumpStream> MustStart(const std::string& path = "/a", bool folder = false) {
    Result<std::unique_ptr<DumpStream>> s = downloads_->Start(kId, path, folder);
    EXPECT_TRUE(s.ok()) << s.error().Errmsg;
    return s.ok() ? std::move(*s) : nullptr;
  }

  void Write(std::size_t i, const std::string& bytes) {
    int fd;
    {
      korva::MutexLock lock(&mu_);
      fd = writers_.at(i);
    }
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void CloseWriter(std::size_t i) {
    korva::MutexLock lock(&mu_);
    ::close(writers_.at(i));
    writers_.at(i) = -1;
  }
  std::shared_ptr<FakeChild> Child() { return launcher_->WaitForChild("dump", 10s); }

  // Everything the stream gives until it ends, waiting as the console does.
  static std::string Drain(DumpStream& s) {
    std::string out;
    for (;;) {
      const std::size_t before = out.size();
      if (!s.Next(out)) return out;
      if (out.size() != before) continue;
      std::atomic<bool> woken{false};
      if (s.Waiting([&woken] { woken = true; })) {
        if (!Eventually([&] { return woken.load(); }, 30s)) return out + "<never woken>";
      }
    }
  }

  std::shared_ptr<FakeLauncher> launcher_ = std::make_shared<FakeLauncher>();
  RepoActivity activity_;
  korva::Mutex mu_;
  std::vector<int> writers_;
  std::unique_ptr<SnapshotDownloads> downloads_;
};

TEST_F(DownloadsTest, GivesWhatResticWritesAndTellsWhetherItEndedWell) {
  struct Case {
    const char* name;
    process::ExitStatus exit;
    bool failed;
  } cases[] = {
      {"exits 0", {0, 0}, false},
      {"exits 1", {1, 0}, true},
      {"killed", {-1, SIGKILL}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    launcher_ = std::make_shared<FakeLauncher>();
    writers_.clear();
    Make();
    std::unique_ptr<DumpStream> s = MustStart("/docs", /*folder=*/true);
    ASSERT_TRUE(s);
    std::shared_ptr<FakeChild> child = Child();
    ASSERT_TRUE(child);
    EXPECT_THAT(child->options().args,
                ElementsAre("dump", "--no-lock", "-o s3.list-objects-v1=true", "--archive=zip",
                            "--no-cache", "--", kId, "/docs"));
    EXPECT_TRUE(activity_.Busy(kRepo));

    std::string nothing;
    EXPECT_TRUE(s->Next(nothing));  // nothing ready yet: no wait
    EXPECT_EQ(nothing, "");
    std::thread restic([&] {
      Write(0, "first ");
      Write(0, "second");
      CloseWriter(0);
      child->End(c.exit);
    });
    EXPECT_EQ(Drain(*s), "first second");
    restic.join();
    EXPECT_EQ(s->Failed(), c.failed);
    EXPECT_FALSE(s->Waiting([] {}));  // ended: nothing to wait for
    EXPECT_TRUE(Eventually([&] { return downloads_->Running() == 0; }, 30s));
    EXPECT_FALSE(activity_.Busy(kRepo));
    s.reset();
    downloads_.reset();
  }
}

TEST_F(DownloadsTest, AtMostMaxRunningAndAStreamThatGoesStopsRestic) {
  Make(/*max_running=*/1);
  std::unique_ptr<DumpStream> first = MustStart();
  ASSERT_TRUE(first);
  std::shared_ptr<FakeChild> child = Child();
  ASSERT_TRUE(child);

  Result<std::unique_ptr<DumpStream>> second = downloads_->Start(kId, "/b", false);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Errcode, code::kInternal);
  EXPECT_EQ(second.error().Errmsg, "系统繁忙请稍后再试");
  EXPECT_EQ(launcher_->Starts().size(), 1u);

  // The client went away: restic, which doesn't stop on an interrupt, is
  // killed after the grace period; its place and registration go.
  first.reset();
  ASSERT_TRUE(Eventually([&] { return child->ended(); }, 30s));
  EXPECT_GE(child->interrupts(), 1);
  EXPECT_TRUE(child->killed());
  EXPECT_TRUE(Eventually([&] { return downloads_->Running() == 0; }, 30s));
  EXPECT_FALSE(activity_.Busy(kRepo));
  EXPECT_TRUE(MustStart("/c"));

  // An id that is not one never reaches restic.
  Result<std::unique_ptr<DumpStream>> bad = downloads_->Start("--help", "/a", false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Errcode, code::kNotFound);
  EXPECT_EQ(launcher_->Starts().size(), 2u);
}

TEST_F(DownloadsTest, ASilentResticStallsButASlowClientDoesNot) {
  // The period leaves a loaded machine room to run the reader, which
  // counts restic's wait for the client a few times per period.
  Make(4, /*stall=*/400ms);
  // A client that reads nothing for several stall periods while restic
  // has written more than the download holds: restic waits for the
  // client, which is no stall.
  std::unique_ptr<DumpStream> slow = MustStart("/big");
  ASSERT_TRUE(slow);
  std::shared_ptr<FakeChild> slow_child = Child();
  ASSERT_TRUE(slow_child);
  const std::string big(3 << 20, 'x');
  std::thread restic([&] {
    Write(0, big);
    // Ends as a process does: gone by the time its output closes.
    slow_child->End({0, 0});
    CloseWriter(0);
  });
  std::this_thread::sleep_for(1600ms);
  EXPECT_FALSE(slow_child->killed());
  EXPECT_EQ(Drain(*slow).size(), big.size());
  restic.join();
  EXPECT_FALSE(slow->Failed());

  // restic that prints nothing is stopped and the download fails.
  std::unique_ptr<DumpStream> silent = MustStart("/silent");
  ASSERT_TRUE(silent);
  EXPECT_EQ(Drain(*silent), "");
  EXPECT_TRUE(silent->Failed());
}

}  // namespace
}  // namespace korva::services

// Restorations against real restic on a local repository, through the job
// facade: what lands in the target, and the outcome record the console's
// listener receives.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/job_restores.h"
#include "browse/snapshot_listing.h"
#include "common/process.h"
#include "jobs/job_service.h"
#include "restic/restic.h"
#include "support/fake_api_server.h"
#include "support/restic_repo.h"
#include "support/stub_device.h"
#include "support/temp_dir.h"

namespace korva::testing {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bytes that are no text: every byte value, in a pattern that doesn't repeat
// soon, with runs of zeros.
std::string Binary(size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 2463534242u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = (i % 4096 < 512) ? '\0' : static_cast<char>(x & 0xff);
  }
  return s;
}

// Restorations through the job facade over the suite's repository, with
// the records its listener receives.
template <typename Suite>
class RestoreFixture : public ResticSnapshotSuite<Suite> {
 protected:
  using Base = ResticSnapshotSuite<Suite>;
  void TearDown() override { facade_.reset(); }  // waits for the restorations

  services::JobServiceImpl& Facade() {
    if (!facade_) {
      const config::RepoSection repo = Base::Repo();
      device_ = std::make_unique<testing::StubDevice>(repo);
      agent::RestoreOptions o;
      o.listener = [this](const std::string& key, const bj::value& progress) {
        std::lock_guard lock(mu_);
        records_.emplace_back(key, progress);
        changed_.notify_all();
      };
      o.tool.restic_path = [] { return Result<std::string>(*Base::binary_); };
      o.tool.environ = Base::Environ;
      o.tool.tuning = [this] { return tuning_; };
      services::SnapshotListingOptions lo;
      lo.repo = [repo] { return Result<config::RepoSection>(repo); };
      lo.tuning = [] { return std::vector<std::string>{}; };
      lo.tool.binary_path = [] { return Result<std::string>(*Base::binary_); };
      lo.tool.environ = Base::Environ;
      listing_ = std::make_unique<services::SnapshotListing>(std::move(lo));
      // The selections' totals come from its cached listing, as the agent's do.
      o.tool.listing = listing_.get();
      o.tool.missing = [this](const std::string& id, const std::vector<std::string>& paths) {
        return services::SelectionsMissingFrom(*listing_, id, paths);
      };
      facade_ = std::make_unique<services::JobServiceImpl>(
          api_, *device_, nullptr, std::make_unique<agent::JobRestores>(std::move(o)));
    }
    return *facade_;
  }

  // Restores and waits (bounded) for the one outcome record; the
  // "running" records before it are left out.
  std::pair<std::string, bj::value> Restore(const std::string& snapshot, const std::string& target,
                                            const std::vector<std::string>& paths) {
    Status s = Facade().Restore(4, "sess-4", snapshot, target, "file", paths);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().Errmsg);
    std::vector<std::pair<std::string, bj::value>> outcomes;
    for (auto& r : UntilOutcome()) {
      if (r.second.at("status") != "running") outcomes.push_back(std::move(r));
    }
    EXPECT_EQ(outcomes.size(), 1u);
    return outcomes.empty() ? std::pair<std::string, bj::value>{} : outcomes.front();
  }

  // Waits (bounded) for an outcome record and takes every record so far.
  std::vector<std::pair<std::string, bj::value>> UntilOutcome() {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, 300s, [&] {
      for (const auto& r : records_) {
        if (r.second.at("status") != "running") return true;
      }
      return false;
    });
    return std::exchange(records_, {});
  }

  // Waits (bounded) until a "running" record tells some bytes written.
  bool UntilWriting() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 300s, [&] {
      for (const auto& r : records_) {
        const bj::object& o = r.second.as_object();
        if (o.at("status") == "running" && o.contains("bytes_done") &&
            o.at("bytes_done").as_uint64() > 0) {
          return true;
        }
      }
      return false;
    });
  }

  static bj::value Outcome(const std::string& status, const std::string& msg,
                           const std::string& detail) {
    return bj::object{
        {"task_id", 4}, {"status", status}, {"progress", 100}, {"msg", msg}, {"detail", detail}};
  }

  // Every regular file under `root`, by its path below it, with its bytes.
  static std::map<std::string, std::string> Files(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_regular_file()) {
        files[fs::relative(e.path(), root).string()] = ReadFile(e.path().string());
      }
    }
    return files;
  }

  // Where restic puts a source path inside `target`: the whole path below it.
  static fs::path Restored(const std::string& target, const std::string& source) {
    return fs::path(target) / fs::path(source).relative_path();
  }

  std::vector<std::string> tuning_;  // restic's options of the restorations
  MockApiServer api_;
  std::unique_ptr<testing::StubDevice> device_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, bj::value>> records_;
  std::unique_ptr<services::SnapshotListing> listing_;
  std::unique_ptr<services::JobServiceImpl> facade_;
};


// One repository with one snapshot of a small tree, made once for the suite.
class RestoreTest : public RestoreFixture<RestoreTest> {
 public:
  static constexpr char kPassword[] = "restore-test-password";

  static void WriteTree(const TempDir& dir) {
    dir.Write("tree/a/one.txt", "one\n");
    dir.Write("tree/a/blob.bin", Binary(300 * 1024));
    dir.Write("tree/a/deep/-dash.txt", "a name like an option\n");
    dir.Write("tree/b/two.txt", "two\n");
    dir.Write("tree/b/empty", "");
    // Names that are patterns to restic, beside what they would match.
    dir.Write("tree/c/g[1].txt", "brackets\n");
    dir.Write("tree/c/g1.txt", "g1\n");
    dir.Write("tree/c/f00?.txt", "question\n");
    for (int i = 0; i < 10; ++i) {
      dir.Write("tree/c/f00" + std::to_string(i) + ".txt", std::to_string(i) + "\n");
    }
  }
};

TEST_F(RestoreTest, ChosenPathComesBackByteForByte) {
  const std::string target = dir_->Join("out-chosen");
  auto [key, progress] = Restore(*snapshot_, target, {dir_->Join("tree/a")});
  EXPECT_EQ(key, "sess-4");
  EXPECT_EQ(progress,
            Outcome("success", "恢复成功", Restored(target, dir_->Join("tree/a")).string()));

  EXPECT_EQ(Files(Restored(target, dir_->Join("tree/a"))), Files(dir_->Join("tree/a")));
  EXPECT_FALSE(fs::exists(Restored(target, dir_->Join("tree/b"))));
}

TEST_F(RestoreTest, WholeSnapshotWithoutPaths) {
  const std::string target = dir_->Join("out-all");
  auto [key, progress] = Restore(*snapshot_, target, {});
  EXPECT_EQ(progress, Outcome("success", "恢复成功", target));
  const std::map<std::string, std::string> restored = Files(Restored(target, dir_->Join("tree")));
  EXPECT_EQ(restored, Files(dir_->Join("tree")));
  EXPECT_EQ(restored.size(), 18u);
}

// A name that begins with "-" is a name, not an option of restic.
TEST_F(RestoreTest, PathLikeAnOptionIsAPath) {
  const std::string target = dir_->Join("out-dash");
  const std::string dash = dir_->Join("tree/a/deep/-dash.txt");
  auto [key, progress] = Restore(*snapshot_, target, {dash});
  EXPECT_EQ(progress, Outcome("success", "恢复成功", Restored(target, dash).string()));
  const std::map<std::string, std::string> restored = Files(Restored(target, dir_->Join("tree")));
  EXPECT_EQ(restored,
            (std::map<std::string, std::string>{{"a/deep/-dash.txt", "a name like an option\n"}}));
}

TEST_F(RestoreTest, TargetThatCannotBeWrittenFails) {
  // Tests run as root, so a mode can't stop the writes; a regular file in
  // the way of the target's directory does.
  const std::string file = dir_->Write("in-the-way", "x");
  auto [key, progress] = Restore(*snapshot_, file + "/sub", {dir_->Join("tree/a")});
  EXPECT_EQ(key, "sess-4");
  // restic's first error, which names the cause, comes along with the
  // number of the others.
  ASSERT_TRUE(progress.is_object());
  const std::string detail(progress.at("detail").as_string());
  EXPECT_EQ(progress, Outcome("fail", "恢复失败", detail));
  EXPECT_THAT(detail, ::testing::MatchesRegex(
                          "ignoring error for .*: not a directory( \\(and [0-9]+ more errors\\))?"));
  EXPECT_EQ(ReadFile(file), "x");
}

TEST_F(RestoreTest, SnapshotTheRepositoryDoesNotHave) {
  const std::string target = dir_->Join("out-none");
  auto [key, progress] = Restore("deadbeef", target, {});
  EXPECT_EQ(
      progress,
      Outcome("fail", "快照id deadbeef 无效",
              R"(Fatal: could not find snapshot: no matching ID found for prefix "deadbeef")"));
  EXPECT_FALSE(fs::exists(target));
}

// Each selection restores what it names and nothing else, whatever pattern
// characters its name holds; one the snapshot doesn't hold fails the
// restore before anything is written.
TEST_F(RestoreTest, SelectionRestoresOnlyItself) {
  struct Case {
    const char* name;
    std::vector<std::string> selected;         // below the tree
    std::map<std::string, std::string> files;  // restored, below the tree
    std::string detail;                        // of a failure
  };
  const Case cases[] = {
      {"brackets", {"c/g[1].txt"}, {{"c/g[1].txt", "brackets\n"}}, ""},
      {"question mark", {"c/f00?.txt"}, {{"c/f00?.txt", "question\n"}}, ""},
      {"both",
       {"c/g[1].txt", "c/f00?.txt"},
       {{"c/g[1].txt", "brackets\n"}, {"c/f00?.txt", "question\n"}},
       ""},
      {"not in the snapshot", {"a/one.txt", "/etc/shadow"}, {}, "not in the snapshot: /etc/shadow"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = dir_->Join("out-only-" + std::to_string(n++));
    std::vector<std::string> paths;
    for (const std::string& s : c.selected)
      paths.push_back(s[0] == '/' ? s : dir_->Join("tree/" + s));
    auto [key, progress] = Restore(*snapshot_, target, paths);
    if (c.detail.empty()) {
      EXPECT_EQ(progress,
                Outcome("success", "恢复成功",
                        paths.size() == 1 ? Restored(target, paths[0]).string() : target));
      EXPECT_EQ(Files(Restored(target, dir_->Join("tree"))), c.files);
    } else {
      EXPECT_EQ(progress, Outcome("fail", "恢复失败", c.detail));
      EXPECT_FALSE(fs::exists(target));
    }
  }
}

// A repository whose one snapshot restic restores for some seconds: files
// of bytes that don't compress, made quickly, read at a bounded rate.
class LongRestoreTest : public RestoreFixture<LongRestoreTest> {
 public:
  static constexpr char kPassword[] = "long-restore-test-password";
  static constexpr int kFiles = 4;
  static constexpr std::size_t kFileBytes = std::size_t{48} << 20;

  // About twelve seconds for the whole selection.
  LongRestoreTest() { tuning_ = {"--limit-download=16384"}; }

  static void WriteTree(const TempDir& dir) {
    std::uint64_t x = 0x9e3779b97f4a7c15u;
    std::string bytes(kFileBytes, '\0');
    for (int f = 0; f < kFiles; ++f) {
      for (std::size_t i = 0; i < bytes.size(); i += sizeof x) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(bytes.data() + i, &x, sizeof x);
      }
      dir.Write("tree/big/part" + std::to_string(f) + ".bin", bytes);
    }
    dir.Write("tree/small.txt", "small\n");
  }

 protected:
  // True while some process's command line holds `text`.
  static bool Running(const std::string& text) {
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmdline = ReadFile(e.path().string() + "/cmdline");
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      if (cmdline.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

// The selection's listing is at hand (its selections were checked in it):
// the records tell the bytes written against the selection's, the percent
// rising within 1 to 99 until the outcome brings 100.
TEST_F(LongRestoreTest, RunningRecordsRiseUntilTheOutcome) {
  const std::string target = dir_->Join("out-watched");
  ASSERT_TRUE(Facade().Restore(4, "sess-4", *snapshot_, target, "file", {dir_->Join("tree/big")}).ok());
  const auto records = UntilOutcome();
  ASSERT_FALSE(records.empty());
  std::vector<bj::object> running;
  for (const auto& [key, r] : records) {
    EXPECT_EQ(key, "sess-4");
    if (r.at("status") == "running") running.push_back(r.as_object());
  }
  ASSERT_GE(running.size(), 3u);
  std::uint64_t bytes = 0;
  std::int64_t percent = 0;
  for (const bj::object& r : running) {
    SCOPED_TRACE(bj::serialize(r));
    EXPECT_EQ(r.at("msg"), "恢复中");
    EXPECT_EQ(r.at("bytes_total").to_number<std::uint64_t>(), kFiles * kFileBytes);
    EXPECT_EQ(r.at("files_total").to_number<std::uint64_t>(), std::uint64_t{kFiles});
    const std::uint64_t done = r.at("bytes_done").to_number<std::uint64_t>();
    EXPECT_GT(done, bytes);
    bytes = done;
    const std::int64_t p = r.at("progress").to_number<std::int64_t>();
    EXPECT_GE(p, std::max<std::int64_t>(percent, 1));
    EXPECT_LE(p, 99);
    percent = p;
  }
  EXPECT_GT(running.back().at("progress").to_number<std::int64_t>(),
            running.front().at("progress").to_number<std::int64_t>());
  EXPECT_EQ(records.back().second,
            Outcome("success", "恢复成功", Restored(target, dir_->Join("tree/big")).string()));
  // What is restored is whole.
  EXPECT_EQ(fs::file_size(Restored(target, dir_->Join("tree/big/part3.bin"))), kFileBytes);
}

// A stop asked by another session touches nothing; the session's own ends
// restic, and the task can be restored again.
TEST_F(LongRestoreTest, StoppedMidwayEndsCancelledAndTheTaskRestoresAgain) {
  const std::string target = dir_->Join("out-stopped");
  ASSERT_TRUE(Facade().Restore(4, "sess-4", *snapshot_, target, "file", {dir_->Join("tree/big")}).ok());
  ASSERT_TRUE(UntilWriting());
  EXPECT_EQ(Facade().StopRestore(4, "sess-other").error().Errcode, code::kNotFound);
  Result<bj::object> last = Facade().RestoreRecord(4, "sess-4");
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->at("status"), "running");
  ASSERT_TRUE(Running("--target=" + target));

  EXPECT_TRUE(Facade().StopRestore(4, "sess-4").ok());
  EXPECT_TRUE(Facade().StopRestore(4, "sess-4").ok());  // one stop
  const auto records = UntilOutcome();
  ASSERT_FALSE(records.empty());
  const bj::value& outcome = records.back().second;
  ASSERT_TRUE(outcome.is_object());
  const std::string detail(outcome.at("detail").as_string());
  EXPECT_EQ(outcome, Outcome("fail", "恢复已取消", detail));
  EXPECT_THAT(detail, ::testing::MatchesRegex("stopped after restic had written [1-9][0-9]* bytes into " +
                                              target + "; what it wrote stays there"));
  EXPECT_FALSE(Running("--target=" + target));
  // It stopped before the end: not every file is whole.
  std::uintmax_t restored = 0;
  if (fs::exists(target)) {
    for (const auto& e : fs::recursive_directory_iterator(target)) {
      if (e.is_regular_file()) restored += e.file_size();
    }
  }
  EXPECT_LT(restored, kFiles * kFileBytes);
  EXPECT_EQ(Facade().StopRestore(4, "sess-4").error().Errcode, code::kNotFound);
  Result<bj::object> ended = Facade().RestoreRecord(4, "sess-4");
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(bj::value(*ended), outcome);

  const std::string again = dir_->Join("out-again");
  auto [key, progress] = Restore(*snapshot_, again, {dir_->Join("tree/small.txt")});
  EXPECT_EQ(progress, Outcome("success", "恢复成功",
                              Restored(again, dir_->Join("tree/small.txt")).string()));
}

}  // namespace
}  // namespace korva::testing

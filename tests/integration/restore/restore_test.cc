// Restorations against real restic on a local repository, through the job
// facade: what lands in the target, and the outcome record the console's
// listener receives.
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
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

// One repository with one snapshot of a small tree, made once for the suite.
class RestoreTest : public ResticSnapshotSuite<RestoreTest> {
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

 protected:
  void TearDown() override { facade_.reset(); }  // waits for the restorations

  services::JobServiceImpl& Facade() {
    if (!facade_) {
      const config::RepoSection repo = Repo();
      device_ = std::make_unique<testing::StubDevice>(repo);
      agent::RestoreOptions o;
      o.listener = [this](const std::string& key, const bj::value& progress) {
        std::lock_guard lock(mu_);
        records_.emplace_back(key, progress);
        changed_.notify_all();
      };
      o.tool.restic_path = [] { return Result<std::string>(*binary_); };
      o.tool.environ = Environ;
      o.tool.tuning = [] { return std::vector<std::string>{}; };
      services::SnapshotListingOptions lo;
      lo.repo = [repo] { return Result<config::RepoSection>(repo); };
      lo.tuning = [] { return std::vector<std::string>{}; };
      lo.tool.binary_path = [] { return Result<std::string>(*binary_); };
      lo.tool.environ = Environ;
      listing_ = std::make_unique<services::SnapshotListing>(std::move(lo));
      o.tool.missing = [this](const std::string& id, const std::vector<std::string>& paths) {
        return services::SelectionsMissingFrom(*listing_, id, paths);
      };
      facade_ = std::make_unique<services::JobServiceImpl>(
          api_, *device_, nullptr, std::make_unique<agent::JobRestores>(std::move(o)));
    }
    return *facade_;
  }

  // Restores and waits (bounded) for the one outcome record.
  std::pair<std::string, bj::value> Restore(const std::string& snapshot, const std::string& target,
                                            const std::vector<std::string>& paths) {
    Status s = Facade().Restore(4, "sess-4", snapshot, target, "file", paths);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().Errmsg);
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, 120s, [&] { return !records_.empty(); });
    EXPECT_EQ(records_.size(), 1u);
    if (records_.empty()) return {};
    auto r = records_.front();
    records_.clear();
    return r;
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

  MockApiServer api_;
  std::unique_ptr<testing::StubDevice> device_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, bj::value>> records_;
  std::unique_ptr<services::SnapshotListing> listing_;
  std::unique_ptr<services::JobServiceImpl> facade_;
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

}  // namespace
}  // namespace korva::testing

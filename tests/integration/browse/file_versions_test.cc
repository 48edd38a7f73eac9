// The versions of a path with real restic over three snapshots of a tree
// in which one file changes once, the job's tasks read from the in-memory
// API server.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "browse/snapshot_listing.h"
#include "browse/versions.h"
#include "support/fake_api_server.h"
#include "support/restic_repo.h"

namespace korva::testing {
namespace {

class VersionsRealTest : public ResticSnapshotSuite<VersionsRealTest> {
 public:
  static constexpr char kPassword[] = "versions-test-password";

  static void WriteTree(const TempDir& dir) {
    dir.Write("tree/a.txt", "one");
    dir.Write("tree/w*e[1].txt", "star");
    dir.Write("tree/wze1.txt", "other");
    dir.Write(kBadName, "bad");
  }

  // A name that is not UTF-8: restic prints it with U+FFFD for each byte.
  static constexpr char kBadName[] = "tree/bad\xFF\xFE.txt";

  // Two more snapshots: one of the same tree, one after a.txt grew.
  static void SetUpTestSuite() {
    ResticSnapshotSuite::SetUpTestSuite();
    ids_ = new std::vector<std::string>{*snapshot_};
    for (int i = 0; i < 2; ++i) {
      if (i == 1) dir_->Write("tree/a.txt", "one, and more");
      ids_->push_back(BackUpTree());
      ASSERT_FALSE(ids_->back().empty());
    }
  }
  // Backs the tree up once more: the new snapshot's id, empty (and the test
  // failed) when restic couldn't.
  static std::string BackUpTree() {
    process::Finished b = Run({"backup", "--json", dir_->Join("tree")});
    EXPECT_TRUE(b.status.success()) << b.err;
    process::Finished s = Run({"snapshots", "--json", "--latest=1"});
    EXPECT_TRUE(s.status.success()) << s.err;
    if (!b.status.success() || !s.status.success()) return {};
    const boost::json::array all = boost::json::parse(s.out).as_array();
    EXPECT_FALSE(all.empty());
    return all.empty() ? std::string() : std::string(all.back().at("id").as_string().c_str());
  }
  static void TearDownTestSuite() {
    delete ids_;
    ResticSnapshotSuite::TearDownTestSuite();
  }

 protected:
  void SetUp() override {
    // Runs one minute apart, the newest added first; the first without a
    // snapshot, the next with a snapshot the repository doesn't have.
    const absl::Time start = absl::Now() - absl::Hours(1);
    const std::vector<std::string> hashes = {"", "deadbeef", (*ids_)[2], (*ids_)[1], (*ids_)[0]};
    for (std::size_t i = 0; i < hashes.size(); ++i) {
      TaskResult t;
      t.JobID = 3;
      t.TaskID = 50 - static_cast<std::int64_t>(i);
      t.SnapshotHash = hashes[i];
      t.CreatedAt.instant = start - absl::Minutes(static_cast<int>(i));
      api_.PutTask(t);
    }
    versions_ = Make(500000);
  }

  std::unique_ptr<services::FileVersions> Make(std::uint64_t max_entries_beneath) {
    services::FileVersionsOptions o;
    o.repo = [] { return Result<config::RepoSection>(Repo()); };
    o.tool = services::ResticListingTool(std::chrono::minutes(1));
    o.tool.environ = Environ;
    o.max_entries_beneath = max_entries_beneath;
    return std::make_unique<services::FileVersions>(std::move(o));
  }

  Result<services::PathVersions> Versions(const std::string& path) {
    return versions_->Versions(
        [this](std::int64_t job, std::int64_t page, std::int64_t per_page) {
          return api_.Tasks("tok", job, page, per_page);
        },
        3, path);
  }

  static inline std::vector<std::string>* ids_ = nullptr;  // oldest first
  FakeApiServer api_;
  std::unique_ptr<services::FileVersions> versions_;
};

TEST_F(VersionsRealTest, NewestFirstAndChangedOnce) {
  const std::string path = dir_->Join("tree/a.txt");
  Result<services::PathVersions> got = Versions(path);
  ASSERT_TRUE(got.ok()) << got.error().Errmsg;
  EXPECT_EQ(got->Path, path);
  ASSERT_EQ(got->Versions.size(), 3u);
  const std::vector<std::int64_t> tasks = {48, 47, 46};
  const std::vector<std::uint64_t> sizes = {13, 3, 3};
  const std::vector<bool> changed = {true, false, true};
  for (std::size_t i = 0; i < 3; ++i) {
    const services::FileVersion& v = got->Versions[i];
    EXPECT_EQ(v.TaskID, tasks[i]) << i;
    EXPECT_EQ(v.SnapshotHash, (*ids_)[2 - i]) << i;
    EXPECT_EQ(v.Size, sizes[i]) << i;
    EXPECT_EQ(v.Changed, changed[i]) << i;
    EXPECT_FALSE(v.Mtime.IsZero()) << i;
  }
  EXPECT_EQ(got->Versions[1].Mtime, got->Versions[2].Mtime);
  EXPECT_NE(got->Versions[0].Mtime, got->Versions[1].Mtime);
  EXPECT_EQ(versions_->CachedCount(), 4u);  // deadbeef included: it holds nothing

  // Asked again: the cache answers alike.
  Result<services::PathVersions> again = Versions(path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Versions, got->Versions);
}

TEST_F(VersionsRealTest, GlobCharactersMatchOnlyThemselves) {
  Result<services::PathVersions> star = Versions(dir_->Join("tree/w*e[1].txt"));
  ASSERT_TRUE(star.ok()) << star.error().Errmsg;
  ASSERT_EQ(star->Versions.size(), 3u);
  for (const services::FileVersion& v : star->Versions) EXPECT_EQ(v.Size, 4u);

  // A directory is a path too; an entry of no snapshot is not found.
  Result<services::PathVersions> tree = Versions(dir_->Join("tree"));
  ASSERT_TRUE(tree.ok()) << tree.error().Errmsg;
  EXPECT_EQ(tree->Versions.size(), 3u);
  // With too much beneath it, restic is stopped and the search fails.
  versions_ = Make(2);
  tree = Versions(dir_->Join("tree"));
  ASSERT_FALSE(tree.ok());
  EXPECT_EQ(tree.error(), services::TooManyEntries(dir_->Join("tree")));
  for (const std::string& missing : {dir_->Join("tree/w?e[1].txt"), dir_->Join("tree/*")}) {
    Result<services::PathVersions> none = Versions(missing);
    ASSERT_FALSE(none.ok()) << missing;
    EXPECT_EQ(none.error(), services::PathNotFound(missing));
  }
}

TEST_F(VersionsRealTest, ANameThatIsNotUtf8) {
  const std::string path = dir_->Join(kBadName);
  Result<services::PathVersions> got = Versions(path);
  ASSERT_TRUE(got.ok()) << got.error().Errmsg;
  EXPECT_EQ(got->Path, path);
  ASSERT_EQ(got->Versions.size(), 3u);
  for (const services::FileVersion& v : got->Versions) EXPECT_EQ(v.Size, 3u);
  const boost::json::object json = got->ToJson();
  EXPECT_EQ(json.at("path").as_string(), dir_->Join("tree/bad\xEF\xBF\xBD\xEF\xBF\xBD.txt"));
  EXPECT_EQ(json.at("path_bytes").as_string(), dir_->Join("tree/bad%FF%FE.txt"));
  // Only its own bytes match: a name of U+FFFD characters is another.
  Result<services::PathVersions> other =
      Versions(dir_->Join("tree/bad\xEF\xBF\xBD\xEF\xBF\xBD.txt"));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().Errcode, code::kNotFound);
}

// A snapshot whose file restic can't load (damaged here) is unknown: the
// answer says a run couldn't be read, and once the file is whole again the
// snapshot is searched anew.
TEST_F(VersionsRealTest, ASnapshotResticCannotLoad) {
  const std::string id = BackUpTree();
  ASSERT_FALSE(id.empty());
  TaskResult t;
  t.JobID = 3;
  t.TaskID = 51;
  t.SnapshotHash = id.substr(0, 8);
  t.CreatedAt.instant = absl::Now();
  api_.PutTask(t);

  // The snapshot's file damaged, and restic's cached copy gone.
  namespace fs = std::filesystem;
  const fs::path file = fs::path(dir_->Join("repo")) / "snapshots" / id;
  std::string whole;
  {
    std::ifstream in(file, std::ios::binary);
    whole.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_FALSE(whole.empty());
  const auto write = [&file](const std::string& bytes) {
    fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  };
  write("not a snapshot");
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir_->Join("cache"))) {
    if (e.path().filename() == id) fs::remove(e.path());
  }

  const std::string path = dir_->Join("tree/a.txt");
  Result<services::PathVersions> got = Versions(path);
  write(whole);
  ASSERT_TRUE(got.ok()) << got.error().Errmsg;
  EXPECT_EQ(got->Versions.size(), 3u);
  EXPECT_EQ(got->Unreadable, 1u);

  got = Versions(path);
  ASSERT_TRUE(got.ok()) << got.error().Errmsg;
  ASSERT_EQ(got->Versions.size(), 4u);
  EXPECT_EQ(got->Versions[0].TaskID, 51);
  EXPECT_EQ(got->Unreadable, 0u);
}

}  // namespace
}  // namespace korva::testing

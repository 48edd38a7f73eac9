// A local restic repository for a test suite, kept in a temporary folder:
// "repo" beside the backed-up "tree", with restic's cache and home there too.
//
//   class BrowseTest : public ResticSnapshotSuite<BrowseTest> {
//    public:
//     static constexpr char kPassword[] = "browse-test-password";
//     static void WriteTree(const TempDir& dir) { dir.Write("tree/a.txt", "a"); }
//   };
//   TEST_F(BrowseTest, Lists) { ... *snapshot_ ... Repo() ... Environ ... }
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "common/process.h"
#include "config/config.h"
#include "restic/restic.h"
#include "support/temp_dir.h"

namespace korva::testing {

// restic's environment for `r`, with nothing of the machine's home or cache.
inline std::vector<std::string> TestResticEnviron(const TempDir& dir, const restic::Repo& r) {
  return restic::getEnviron(
      r, {"PATH=/usr/bin:/bin", "HOME=" + dir.path(), "XDG_CACHE_HOME=" + dir.Join("cache")});
}

// Runs `binary` on dir/"repo" with `password`; waits at most two minutes.
inline process::Finished RunTestRestic(const std::string& binary, const TempDir& dir,
                                       const std::string& password, std::vector<std::string> args) {
  process::Options o;
  o.program = binary;
  o.args = std::move(args);
  restic::Repo r;
  r.Endpoint = dir.Join("repo");
  r.Password = password;
  o.env = TestResticEnviron(dir, r);
  o.stdout_mode = process::Stream::kCollect;
  o.stderr_mode = process::Stream::kCollect;
  Result<std::unique_ptr<process::Child>> c = process::Start(o);
  EXPECT_TRUE(c.ok());
  if (!c.ok()) return {};
  EXPECT_TRUE((*c)->WaitFor(std::chrono::seconds(120))) << "restic did not end";
  Result<process::ExitStatus> st = (*c)->Wait();
  return {st.ok() ? *st : process::ExitStatus{}, (*c)->Stdout().All(), (*c)->Stderr().All()};
}

// Makes dir/"repo" and backs dir/"tree" up into it. The snapshot's id, or
// empty (with the failure reported).
inline std::string BackUpTestTree(const std::string& binary, const TempDir& dir,
                                  const std::string& password) {
  process::Finished init = RunTestRestic(binary, dir, password, {"init"});
  EXPECT_TRUE(init.status.success()) << init.err;
  process::Finished backup =
      RunTestRestic(binary, dir, password, {"backup", "--json", dir.Join("tree")});
  EXPECT_TRUE(backup.status.success()) << backup.err;
  process::Finished snaps = RunTestRestic(binary, dir, password, {"snapshots", "--json"});
  EXPECT_TRUE(snaps.status.success()) << snaps.err;
  if (!init.status.success() || !backup.status.success() || !snaps.status.success()) return "";
  return std::string(
      boost::json::parse(snaps.out).as_array().at(0).as_object().at("id").as_string().c_str());
}

// A suite over one local restic repository with one snapshot, made once for
// the suite: `Suite` writes what is backed up under dir_/"tree" in its
// static WriteTree(const TempDir&) and names the repository's password in
// its static kPassword.
template <typename Suite>
class ResticSnapshotSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    Result<std::string> bin = restic::BinaryPath();
    ASSERT_TRUE(bin.ok());
    binary_ = new std::string(*bin);
    struct stat st;
    ASSERT_EQ(::stat(binary_->c_str(), &st), 0) << "restic is missing: " << *binary_;

    Suite::WriteTree(*dir_);

    snapshot_ = new std::string(BackUpTestTree(*binary_, *dir_, Suite::kPassword));
    ASSERT_FALSE(snapshot_->empty());
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete binary_;
    delete snapshot_;
  }

  static std::vector<std::string> Environ(const restic::Repo& r) {
    return TestResticEnviron(*dir_, r);
  }
  // The repository as the agent's configuration names it.
  static config::RepoSection Repo() {
    config::RepoSection r;
    r.Endpoint = dir_->Join("repo");
    r.Password = Suite::kPassword;
    r.SignatureType = "S3v4";
    return r;
  }
  static process::Finished Run(std::vector<std::string> args) {
    return RunTestRestic(*binary_, *dir_, Suite::kPassword, std::move(args));
  }

  static inline TempDir* dir_ = nullptr;
  static inline std::string* binary_ = nullptr;
  static inline std::string* snapshot_ = nullptr;  // the snapshot's id
};

}  // namespace korva::testing

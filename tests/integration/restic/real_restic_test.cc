// Real restic on a local repository: the environment, argument lists,
// child processes and output readers working together.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/process.h"
#include "restic/output.h"
#include "restic/restic.h"
#include "support/temp_dir.h"

namespace korva::restic {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// These tests run the real restic program through the argument builders, process::Start and the
// output parsers, on a repository kept in a temporary directory. SetUp fills the binary path,
// repository settings and environment; Call joins them with one argument list, and RunBounded
// turns that into an exit status and both output streams. A test that needs a repository has to
// run InitArgs first, since SetUp creates none. The backup test starts its child directly so that
// it can read output while restic is still running.
class ResticTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::string> bin = BinaryPath();
    ASSERT_TRUE(bin.ok());
    binary_ = *bin;
    struct stat st;
    ASSERT_EQ(::stat(binary_.c_str(), &st), 0)
        << "restic is missing (scripts/setup-deps installs it): " << binary_;

    repo_.Endpoint = dir_.Join("repo");
    repo_.Password = "integration-test-password";
    repo_.SignatureType = "S3v4";
    // A small, known base: no cache or configuration of the host's user.
    env_ = getEnviron(repo_, {"PATH=/usr/bin:/bin", "HOME=" + dir_.path(),
                              "XDG_CACHE_HOME=" + dir_.Join("cache")});
  }

  // Both streams are collected because the callers read them whole afterwards. A caller may still
  // change the result before starting it, as the tests do with cwd and program.
  process::Options Call(Args args) {
    process::Options o;
    o.program = binary_;
    o.args = std::move(args);
    o.env = env_;
    o.stdout_mode = process::Stream::kCollect;
    o.stderr_mode = process::Stream::kCollect;
    return o;
  }

  // Runs to the end, at most two minutes.
  process::Finished RunBounded(const process::Options& o) {
    // A function that returns a value can't use ASSERT_TRUE, so a failed start is recorded and a
    // default Finished goes back. The message is built only on failure, so error() isn't asked of
    // a good result.
    Result<std::unique_ptr<process::Child>> c = process::Start(o);
    EXPECT_TRUE(c.ok()) << c.error().Errmsg;
    if (!c.ok()) return {};
    EXPECT_TRUE((*c)->WaitFor(120s)) << "restic did not end";
    Result<process::ExitStatus> st = (*c)->Wait();
    return {st.ok() ? *st : process::ExitStatus{}, (*c)->Stdout().All(), (*c)->Stderr().All()};
  }

  testing::TempDir dir_;
  std::string binary_;
  Repo repo_;
  std::vector<std::string> env_;
};

TEST_F(ResticTest, BackupAndForgetReadIncrementally) {
  process::Finished init = RunBounded(Call(InitArgs({})));
  ASSERT_TRUE(init.status.success()) << init.status.Describe() << ": " << init.err;

  std::int64_t bytes = 0;
  for (int i = 0; i < 5; ++i) {
    // Sizes run from 20000 to 24000, 110000 bytes in all, and each file repeats a different
    // letter, so no two files have the same content.
    std::string content(20000 + i * 1000, static_cast<char>('a' + i));
    bytes += static_cast<std::int64_t>(content.size());
    dir_.Write("src/file" + std::to_string(i), content);
  }

  // Read the output the way the backup monitor does: only what is new.
  Result<std::unique_ptr<process::Child>> backup =
      process::Start(Call(BackupArgs("korva-test", {dir_.Join("src")}, {})));
  ASSERT_TRUE(backup.ok()) << backup.error().Errmsg;
  process::Child& child = **backup;
  BackupOutputParser parser;
  // Offset of the first unread byte: after a read of 300 bytes the next one starts at 300. A piece
  // may end in the middle of a line.
  size_t seen = 0;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    // The wait comes before the read, so the pass that sees the end still reads once more. Reading
    // first would lose what restic printed during the last wait.
    ended = child.WaitFor(50ms);
    std::string fresh = child.Stdout().ReadFrom(seen);
    seen += fresh.size();
    parser.Feed(fresh);
  }
  ASSERT_TRUE(ended) << "restic backup did not end";
  // Finish comes after the last Feed and before Stats is read.
  parser.Finish();
  Result<process::ExitStatus> st = child.Wait();
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(st->success()) << st->Describe() << ": " << child.Stderr().All();

  const backupStats& stats = parser.Stats();
  // Feeding pieces has to give the same result as parsing the whole output at once, wherever the
  // cuts fell.
  EXPECT_EQ(stats, parseResticBackupJsonOutput(child.Stdout().All()));
  EXPECT_THAT(stats.SnapshotHash, ::testing::MatchesRegex("[0-9a-f]{8,64}"));
  EXPECT_EQ(stats.NewFiles, 5);
  // The total is exactly the 110000 bytes written above. What restic adds to the repository
  // depends on how it packs them, so that size is only checked to be positive.
  EXPECT_EQ(stats.TotalSize, bytes);
  EXPECT_GT(stats.NewDataSize, 0);

  process::Finished forget = RunBounded(Call(ForgetPruneArgs(stats.SnapshotHash, {})));
  ASSERT_TRUE(forget.status.success()) << forget.status.Describe() << ": " << forget.err;
  // Checked before parsing, so that a FreeSize of zero below can't come from a missing prune line.
  ASSERT_THAT(forget.out, HasSubstr("total prune:"));
  EXPECT_GT(parseResticRemoveSnapshotOutput(forget.out).FreeSize, 0) << forget.out;
}

TEST_F(ResticTest, OutsideTextThatLooksLikeOptionsStaysAPathOrId) {
  process::Finished init = RunBounded(Call(InitArgs({})));
  ASSERT_TRUE(init.status.success()) << init.err;
  // Relative sources, so the names start with "-"; run in the tree.
  dir_.Write("tree/-data/f", "payload");
  // This file would appear if restic ran the second source as its password command, so its absence
  // shows that the text stayed a path.
  const std::string marker = dir_.Join("pwned");
  process::Options backup =
      Call(BackupArgs("t1", {"-data", "--password-command=touch " + marker}, {"--no-cache"}));
  // Makes "-data" resolve to tree/-data; an absolute path would not begin with a dash.
  backup.cwd = dir_.Join("tree");
  process::Finished b = RunBounded(backup);
  // The second source is a path that doesn't exist: restic skips it.
  EXPECT_TRUE(b.status.success()) << b.status.Describe() << ": " << b.err;
  EXPECT_THAT(b.err, HasSubstr("--password-command=touch " + marker + " does not exist"));
  EXPECT_FALSE(std::filesystem::exists(marker)) << "a source was taken as an option";
  const std::string id = parseResticBackupJsonOutput(b.out).SnapshotHash;
  ASSERT_FALSE(id.empty()) << b.out;

  process::Finished ls = RunBounded(Call(LsArgs(id, {"--no-cache"})));
  ASSERT_TRUE(ls.status.success()) << ls.err;
  // A relative source is kept from its own name on.
  EXPECT_THAT(ls.out, HasSubstr("\"path\":\"/-data/f\""));

  // The target also begins with a dash and is relative, so with cwd at the temporary directory the
  // file lands in -out/-data/f below it.
  process::Options restore = Call(RestoreArgs("-out", id, {"/-data/f"}, {"--no-cache"}));
  restore.cwd = dir_.path();
  process::Finished r = RunBounded(restore);
  ASSERT_TRUE(r.status.success()) << r.err;
  EXPECT_EQ(testing::ReadFile(dir_.Join("-out/-data/f")), "payload");

  // An id that reads as an option is looked up as an id.
  process::Finished cat = RunBounded(Call(CatSnapshotArgs("--help", {"--no-cache"})));
  // Taken as an option, --help would print the usage and succeed; failure with the lookup message
  // shows it was taken as an id.
  EXPECT_FALSE(cat.status.success());
  EXPECT_THAT(cat.err, HasSubstr("no matching ID found"));
}

TEST_F(ResticTest, MissingRepositoryIsAnExitStatus) {
  process::Finished stats = RunBounded(Call(StatsLatestArgs({})));
  EXPECT_FALSE(stats.status.success());
  // rfind with position 0 matches at the start only, so this asks that the text begin with "exit
  // status".
  EXPECT_EQ(stats.status.AsStatus().error().Errmsg.rfind("exit status", 0), 0u);
  EXPECT_THAT(stats.err, HasSubstr("unable to open config file"));
}

TEST_F(ResticTest, MissingOrNotExecutableResticFailsToStart) {
  // Not on the search path: the agent's own directory is tried.
  Result<std::string> beside = FindBinary("/nonexistent", dir_.Join("korvanest"));
  ASSERT_TRUE(beside.ok());
  // The agent path is dir/korvanest, so the answer is dir/restic. No such file exists yet:
  // FindBinary succeeds all the same, and the failure shows up in Start.
  ASSERT_EQ(*beside, dir_.Join("restic"));
  process::Options o = Call(InitArgs({}));
  o.program = *beside;
  Result<std::unique_ptr<process::Child>> c = process::Start(o);
  ASSERT_FALSE(c.ok());
  EXPECT_THAT(c.error().Errmsg, HasSubstr("No such file or directory"));

  // Same path, now a file without any execute bit, which even root can't execute. The error
  // therefore changes from a missing file to a denied one.
  dir_.Write("restic", "#!/bin/sh\nexit 0\n");
  ::chmod(dir_.Join("restic").c_str(), 0644);
  c = process::Start(o);
  ASSERT_FALSE(c.ok());
  EXPECT_THAT(c.error().Errmsg, HasSubstr("Permission denied"));
}

TEST_F(ResticTest, AResticPrintingGarbageGivesEmptyStats) {
  // The script prints plain text, a JSON object cut short, a line of 100000 characters, and valid
  // JSON of type "error" whose snapshot_id must not end up as the hash.
  dir_.Write("fake/restic",
             "#!/bin/sh\n"
             "echo 'not json at all'\n"
             "printf '{\"message_type\":\"status\",\"percent_done\":0.5,'\n"  // cut short
             "echo\n"
             "head -c 100000 /dev/zero | tr '\\0' 'x'; echo\n"
             "echo '{\"message_type\":\"error\",\"snapshot_id\":\"nope\"}'\n"
             "exit 3\n");
  ::chmod(dir_.Join("fake/restic").c_str(), 0755);
  Result<std::string> fake = FindBinary(dir_.Join("fake"), dir_.Join("korvanest"));
  ASSERT_TRUE(fake.ok());
  process::Options o = Call(BackupArgs("t", {"/nonexistent"}, {}));
  o.program = *fake;
  process::Finished f = RunBounded(o);
  EXPECT_EQ(f.status.Describe(), "exit status 3");
  // The exit status and the parsed output are judged apart: the run failed with 3, and no field
  // may have been filled from the noise.
  EXPECT_EQ(parseResticBackupJsonOutput(f.out), backupStats{});
}

}  // namespace
}  // namespace korva::restic

/*
 * Checks how a restic run is prepared: its environment, the path of its program and its argument
 * lists. The environment is the base list plus entries made from a Repo and its settings. The
 * program is looked for on a search path, then beside the running executable. The argument
 * builders are pure list makers, so the tests compare whole lists, order included.
 */
#include "restic/restic.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace korva::restic {
namespace {

using ::testing::ElementsAre;

// Setting keeps its defaults, so getEnviron adds seven entries here, with no proxy or processor
// limit among them.
Repo TestRepo() {
  Repo r;
  r.Endpoint = "s3:https://store.example/bucket";
  r.Password = "pw";
  r.AccessKey = "ak";
  r.SecretKey = "sk";
  r.SignatureType = "S3v4";
  return r;
}

TEST(Environ, AppendsTheRepositoryEntriesInOrder) {
  std::vector<std::string> env = getEnviron(TestRepo(), {"PATH=/bin", "HOME=/home/u"});
  EXPECT_THAT(env,
              ElementsAre("PATH=/bin", "HOME=/home/u",
                          "RESTIC_REPOSITORY=s3:https://store.example/bucket", "RESTIC_PASSWORD=pw",
                          "AWS_ACCESS_KEY_ID=ak", "AWS_SECRET_ACCESS_KEY=sk",
                          "AWS_SIGNATURE_VERSION=S3v4", "RESTIC_PACK_SIZE=20", "GOGC=20"));

  Repo tuned = TestRepo();
  tuned.Setting.Proxy = "http://127.0.0.1:3128";
  tuned.Setting.CpuNumber = 4;
  env = getEnviron(tuned, {});
  // Seven entries as before plus the proxy and the processor count, and an empty base adds
  // nothing.
  ASSERT_EQ(env.size(), 9u);
  EXPECT_EQ(env[7], "HTTP_PROXY=http://127.0.0.1:3128");
  EXPECT_EQ(env[8], "GOMAXPROCS=4");
  tuned.Setting.CpuNumber = -1;
  // A negative processor count writes no GOMAXPROCS, while the proxy entry stays: 9 - 1 = 8.
  EXPECT_EQ(getEnviron(tuned, {}).size(), 8u);
}

// A base entry is dropped when its whole name up to "=" matches an added one, and the new value
// goes to the end. RESTIC_PASSWORD_X merely begins with such a name and stays, as does NOVALUE,
// which has no "=".
TEST(Environ, AddedValuesReplaceTheAgentsOwn) {
  std::vector<std::string> env = getEnviron(
      TestRepo(), {"RESTIC_PASSWORD=old", "GOGC=100", "RESTIC_PASSWORD_X=keep", "NOVALUE"});
  EXPECT_THAT(env,
              ElementsAre("RESTIC_PASSWORD_X=keep", "NOVALUE",
                          "RESTIC_REPOSITORY=s3:https://store.example/bucket", "RESTIC_PASSWORD=pw",
                          "AWS_ACCESS_KEY_ID=ak", "AWS_SECRET_ACCESS_KEY=sk",
                          "AWS_SIGNATURE_VERSION=S3v4", "RESTIC_PACK_SIZE=20", "GOGC=20"));
  // Of two added entries with the same name, the later one wins.
  EXPECT_THAT(MergeEnviron({"A=1"}, {"B=1", "B=2"}), ElementsAre("A=1", "B=2"));
  // The default base is the agent's environment.
  std::vector<std::string> own = getEnviron(TestRepo());
  // rfind with position 0 is a prefix test. The check needs PATH to be set where the tests run.
  EXPECT_TRUE(std::any_of(own.begin(), own.end(),
                          [](const std::string& e) { return e.rfind("PATH=", 0) == 0; }));
}

TEST(BinaryPath, SearchPathFirstThenBesideTheAgent) {
  testing::TempDir dir;
  const std::string bin = dir.Join("bin");
  dir.Write("bin/restic", "#!/bin/sh\n");
  ::chmod((bin + "/restic").c_str(), 0755);
  // Nothing is written under install, yet the path beside this executable is still returned below:
  // the fallback doesn't depend on a file being there.
  const Result<std::string> self(dir.Join("install/korvanest"));

  // The missing first directory is passed over and the search goes on to the next.
  Result<std::string> found = FindBinary("/nonexistent:" + bin, self);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, bin + "/restic");

  found = FindBinary("/nonexistent", self);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, dir.Join("install/restic"));

  // With nothing on the search path, the failure to find the own executable becomes the result,
  // with its text kept after the prefix.
  Result<std::string> none = FindBinary("/nonexistent", Result<std::string>(FromError("gone")));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Errmsg, "cannot get executable file path: gone");

  Result<std::string> real = BinaryPath();
  ASSERT_TRUE(real.ok());
  // Just the shape is checked, as the directory depends on the machine.
  EXPECT_EQ(real->front(), '/');
}

TEST(Args, OutsideTextNeverReadsAsAnOption) {
  // Tags, paths, targets and snapshot ids come from the server, the console
  // or restic: a value is joined to its option and operands follow "--",
  // after which restic takes nothing as an option. The tuning options stay
  // whole and come before the "--".
  const Args tuning = {"--limit-upload=100", "-o rest.connections=4"};
  // Looks like a restic option and holds a blank, so the lists show that it stays one argument and
  // where it lands.
  const std::string evil = "--password-command=touch /tmp/pwned";
  EXPECT_THAT(BackupArgs("tag1", {"/a", "/b c", evil}, tuning),
              ElementsAre("backup", "--json", "-o s3.list-objects-v1=true", "--tag=tag1",
                          "--limit-upload=100", "-o rest.connections=4", "--", "/a", "/b c", evil));
  // The snapshot id comes second in the call but last in the list, as the operand. Every include
  // path gets an option of its own.
  EXPECT_THAT(RestoreArgs("-t", evil, {"/x", "-y", evil}, tuning),
              ElementsAre("restore", "--cleanup-cache", "--target=-t", "--include=/x",
                          "--include=-y", "--include=" + evil, "--limit-upload=100",
                          "-o rest.connections=4", "--", evil));
  EXPECT_THAT(LsArgs("-abc", tuning),
              ElementsAre("ls", "--json", "--no-lock", "-o s3.list-objects-v1=true",
                          "--limit-upload=100", "-o rest.connections=4", "--", "-abc"));
  EXPECT_THAT(LsFolderArgs("-abc", evil, tuning),
              ElementsAre("ls", "--json", "--no-lock", "-o s3.list-objects-v1=true",
                          "--limit-upload=100", "-o rest.connections=4", "--", "-abc", evil));
  // Several snapshots become repeated --snapshot options, which leaves the pattern as the sole
  // operand.
  EXPECT_THAT(FindArgs({"-abc", "0a1b"}, "--x", tuning),
              ElementsAre("find", "--json", "--no-lock", "-o s3.list-objects-v1=true",
                          "--snapshot=-abc", "--snapshot=0a1b", "--limit-upload=100",
                          "-o rest.connections=4", "--", "--x"));
  EXPECT_THAT(DumpArgs("-abc", "--x", false, tuning),
              ElementsAre("dump", "--no-lock", "-o s3.list-objects-v1=true", "--limit-upload=100",
                          "-o rest.connections=4", "--", "-abc", "--x"));
  // The flag adds --archive=tar before the "--"; with false, as above, the option is absent.
  EXPECT_THAT(DumpArgs("6c17fbfd", "/", true, {}),
              ElementsAre("dump", "--no-lock", "-o s3.list-objects-v1=true", "--archive=tar", "--",
                          "6c17fbfd", "/"));
  EXPECT_THAT(ForgetPruneArgs("-abc", {}), ElementsAre("forget", "--prune", "--", "-abc"));
  // The word "snapshot" is an operand of cat, so it also follows the "--".
  EXPECT_THAT(CatSnapshotArgs("-abc", {}), ElementsAre("cat", "--", "snapshot", "-abc"));
  // There are no operands, so there is no "--" either.
  EXPECT_THAT(UnlockArgs(true, tuning),
              ElementsAre("unlock", "--remove-all", "--limit-upload=100", "-o rest.connections=4"));
  EXPECT_THAT(PruneArgs({}), ElementsAre("prune"));
}

}  // namespace
}  // namespace korva::restic

/*
 * Checks the agent's command-line parsing, the plan an upgrade copy makes for handing over to the
 * installed name, and the autostart entry. Parsing leaves its values in process-wide flags read
 * through ConfigFlag and VersionFlag, so a later parse in the same process starts from what an
 * earlier one set.
 */
#include <gtest/gtest.h>

#include "agent/cmdline.h"
#include "agent/startup.h"

namespace korva::agent {
namespace {

TEST(CmdlineTest, ParsesOptionsUntilTheFirstNonOption) {
  // Covers "--name=value", "-name value" and a bare boolean. "rest" must not be taken as the value
  // of -version; it ends the options, so the second -config leaves /etc/k.ini in place.
  ParseOutcome r = ParseCommandLine(
      {"--config=/etc/k.ini", "-v", "3", "-version", "rest", "-config", "ignored"});
  ASSERT_EQ(r.kind, ParseOutcome::kOk) << r.error;
  EXPECT_EQ(ConfigFlag(), "/etc/k.ini");
  EXPECT_TRUE(VersionFlag());
  // The version flag is still true from the parse above, so this shows it being set back. "--"
  // ends the options, and the unknown "-x" behind it is no error.
  ASSERT_EQ(ParseCommandLine({"-version=false", "-config", "b.ini", "--", "-x"}).kind,
            ParseOutcome::kOk);
  EXPECT_FALSE(VersionFlag());
  EXPECT_EQ(ConfigFlag(), "b.ini");
}

TEST(CmdlineTest, HelpAndErrors) {
  EXPECT_EQ(ParseCommandLine({"-h"}).kind, ParseOutcome::kHelp);
  EXPECT_EQ(ParseCommandLine({"--help"}).kind, ParseOutcome::kHelp);
  // In turn: an unknown flag, a missing value, a bad boolean, too many dashes, an empty name and a
  // bad number. The last two are names of Abseil's built-in flags, which must be refused like any
  // unknown one.
  for (std::vector<std::string> args : {std::vector<std::string>{"-bogus"},
                                        {"-config"},
                                        {"-version=maybe"},
                                        {"---x"},
                                        {"-=x"},
                                        {"-v=abc"},
                                        {"-helpfull"},
                                        {"-flagfile=/etc/passwd"}}) {
    ParseOutcome r = ParseCommandLine(args);
    EXPECT_EQ(r.kind, ParseOutcome::kError) << args[0];
    EXPECT_FALSE(r.error.empty());
  }
  std::string usage = Usage("korvanest");
  EXPECT_NE(usage.find("-config string"), std::string::npos);
  EXPECT_NE(usage.find("query version information"), std::string::npos);
  EXPECT_NE(usage.find("-log_dir"), std::string::npos);
}

TEST(HandOverTest, OnlyTheExactUpgradeNames) {
  // The "-upgrade" ending is dropped from the directory as well as from the file name.
  auto plan = PlanHandOver("/opt/korvanest-upgrade/korvanest-upgrade");
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->old_name, "korvanest-upgrade");
  EXPECT_EQ(plan->new_name, "korvanest");
  EXPECT_EQ(plan->new_path, "/opt/korvanest/korvanest");
  // The ending is recognised in front of ".exe", and the extension is kept.
  auto exe = PlanHandOver("/opt/a/korvanest-upgrade.exe");
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->new_name, "korvanest.exe");
  for (const char* path : {"/opt/a/korvanest", "/opt/a/korvanest-upgrade1",
                           "/opt/a/korvanest-upgrade.up", "/opt/a/xkorvanest-upgrade"}) {
    EXPECT_FALSE(PlanHandOver(path)) << path;
  }
}

TEST(StartupTest, AgentAutostartEntry) {
  autostart::App app = AgentApp("/opt/agent/korvanest");
  EXPECT_EQ(app.Name, "korvanest");
  EXPECT_EQ(app.DisplayName, "备份服务");
  EXPECT_EQ(app.Exec, std::vector<std::string>{"/opt/agent/korvanest"});
  // The icon path is built from the program's own directory, not from the working directory.
  EXPECT_EQ(app.Icon, "/opt/agent/static/stop.ico");
}

}  // namespace
}  // namespace korva::agent

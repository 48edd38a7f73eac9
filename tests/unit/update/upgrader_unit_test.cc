// The hand-over to the upgrader under a service manager: when the agent
// takes that way, and the command that starts the upgrader's unit.
#include "update/upgrader_unit.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "support/temp_dir.h"

namespace korva::services {
namespace {

config::EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(UpgraderUnitTest, UnitOnlyWhenTheServiceManagerStartedTheAgent) {
  EXPECT_EQ(
      AgentSystemdUnit(Env({{kSystemdUnitEnv, "korvanest.service"}, {kInvocationIdEnv, "5e1d"}})),
      "korvanest.service");
  // Named in a shell no service manager started: the usual hand-over.
  EXPECT_EQ(AgentSystemdUnit(Env({{kSystemdUnitEnv, "korvanest.service"}})), "");
  EXPECT_EQ(AgentSystemdUnit(Env({{kSystemdUnitEnv, "korvanest.service"}, {kInvocationIdEnv, ""}})),
            "");
  EXPECT_EQ(AgentSystemdUnit(Env({{kInvocationIdEnv, "5e1d"}})), "");
}

TEST(UpgraderUnitTest, CommandStartsTheUpgraderInAUnitOfItsOwn) {
  UpgraderUnit u{"korvanest.service", "/opt/korvanest/korvuprade", "/opt/korvanest", "", 4242};
  // systemd-run returns once the upgrader says it holds its port (its
  // unit's readiness), or fails when it ends first or takes too long.
  EXPECT_EQ(UpgraderUnitCommand(u),
            (std::vector<std::string>{"systemd-run", "--unit=korvuprade-4242",
                                      "--description=korvanest upgrader", "--collect", "--quiet",
                                      "--property=Type=notify", "--property=TimeoutStartSec=30",
                                      "--working-directory=/opt/korvanest",
                                      "--setenv=KORVANEST_SYSTEMD_UNIT=korvanest.service", "--",
                                      "/opt/korvanest/korvuprade"}));
  // The upgrader looks for the agent's lock where the agent keeps it.
  u.tmpdir = "/var/tmp/k";
  std::vector<std::string> cmd = UpgraderUnitCommand(u);
  ASSERT_GE(cmd.size(), 3u);
  EXPECT_EQ(cmd[cmd.size() - 3], "--setenv=TMPDIR=/var/tmp/k");
  // A name that systemd-run would read as an option or another unit kind
  // starts nothing.
  for (const char* bad : {"", "korvanest", "korvanest.timer", "-p.service", "a b.service",
                          "a=b.service", "a/b.service"}) {
    u.agent_unit = bad;
    EXPECT_TRUE(UpgraderUnitCommand(u).empty()) << bad;
  }
  u.agent_unit = "korvanest@backup\\x2d1.service";
  EXPECT_FALSE(UpgraderUnitCommand(u).empty());
}

// A stand-in systemd-run on PATH: writes its arguments to a file and ends
// as the test says.
class StartUpgraderUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    old_path_ = path != nullptr ? path : "";
    ::setenv("PATH", (tmp_.path() + "/bin:" + old_path_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  void FakeSystemdRun(const std::string& body) {
    std::string script = tmp_.Write("bin/systemd-run", "#!/bin/sh\nfor a; do echo \"$a\"; done > " +
                                                           tmp_.Join("args") + "\n" + body + "\n");
    ::chmod(script.c_str(), 0755);
  }

  testing::TempDir tmp_;
  std::string old_path_;
};

TEST_F(StartUpgraderUnitTest, RunsSystemdRunAndReportsItsFailure) {
  FakeSystemdRun("exit 0");
  ASSERT_TRUE(StartUpgraderUnit("korvanest.service", "/opt/k/korvuprade", "/opt/k").ok());
  std::string args = testing::ReadFile(tmp_.Join("args"));
  EXPECT_NE(args.find("--unit=korvuprade-" + std::to_string(::getpid()) + "\n"), std::string::npos)
      << args;
  EXPECT_NE(
      args.find("--working-directory=/opt/k\n--setenv=KORVANEST_SYSTEMD_UNIT=korvanest.service\n"),
      std::string::npos)
      << args;
  EXPECT_TRUE(args.ends_with("--\n/opt/k/korvuprade\n")) << args;

  FakeSystemdRun("echo 'Failed to start transient service unit: Access denied' >&2; exit 1");
  Status failed = StartUpgraderUnit("korvanest.service", "/opt/k/korvuprade", "/opt/k");
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().Errmsg.find(
                "exit status 1: Failed to start transient service unit: Access denied"),
            std::string::npos)
      << failed.error().Errmsg;

  // A name that could change what systemd-run does never reaches it.
  std::remove(tmp_.Join("args").c_str());
  EXPECT_FALSE(StartUpgraderUnit("--user.service", "/opt/k/korvuprade", "/opt/k").ok());
  EXPECT_FALSE(std::filesystem::exists(tmp_.Join("args")));
}

}  // namespace
}  // namespace korva::services

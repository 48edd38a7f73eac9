// The hand-over to the upgrader under a service manager: when the agent
// takes that way, and the command that starts the upgrader's unit.
#include "services/upgrader_unit.h"

#include <gtest/gtest.h>

#include <map>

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
  EXPECT_EQ(AgentSystemdUnit(Env({{kSystemdUnitEnv, "korvanest.service"}, {kInvocationIdEnv, "5e1d"}})),
            "korvanest.service");
  // Named in a shell no service manager started: the usual hand-over.
  EXPECT_EQ(AgentSystemdUnit(Env({{kSystemdUnitEnv, "korvanest.service"}})), "");
  EXPECT_EQ(AgentSystemdUnit(Env({{kSystemdUnitEnv, "korvanest.service"}, {kInvocationIdEnv, ""}})), "");
  EXPECT_EQ(AgentSystemdUnit(Env({{kInvocationIdEnv, "5e1d"}})), "");
}

TEST(UpgraderUnitTest, CommandStartsTheUpgraderInAUnitOfItsOwn) {
  UpgraderUnit u{"korvanest.service", "/opt/korvanest/korvuprade", "/opt/korvanest", "", 4242};
  EXPECT_EQ(UpgraderUnitCommand(u),
            (std::vector<std::string>{"systemd-run", "--unit=korvuprade-4242", "--description=korvanest upgrader",
                                      "--collect", "--quiet", "--property=Type=exec",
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
  for (const char* bad : {"", "korvanest", "korvanest.timer", "-p.service", "a b.service", "a=b.service",
                          "a/b.service"}) {
    u.agent_unit = bad;
    EXPECT_TRUE(UpgraderUnitCommand(u).empty()) << bad;
  }
  u.agent_unit = "korvanest@backup\\x2d1.service";
  EXPECT_FALSE(UpgraderUnitCommand(u).empty());
}

}  // namespace
}  // namespace korva::services

// How the upgrader restarts the agent's unit: which names it accepts and
// when it takes the service manager's way at all.
#include "upgrader/service.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace korvuprade {
namespace {

TEST(ServiceTest, RestartCommandOnlyForServiceUnitNames) {
  EXPECT_EQ(UnitRestartCommand("korvanest.service"),
            (std::vector<std::string>{"systemctl", "restart", "korvanest.service"}));
  EXPECT_EQ(UnitRestartCommand("korva-nest@b\\x2dup:1_2.service"),
            (std::vector<std::string>{"systemctl", "restart", "korva-nest@b\\x2dup:1_2.service"}));
  for (std::string_view bad :
       {"", ".service", "korvanest", "korvanest.timer", "--user.service", "-korvanest.service",
        "korva nest.service", "korva/nest.service", "korvanest.service\n", "korvanest.service;x"}) {
    EXPECT_TRUE(UnitRestartCommand(bad).empty()) << bad;
  }
  EXPECT_TRUE(UnitRestartCommand(std::string(250, 'k') + ".service").empty());
}

std::map<std::string, std::string> g_env;
const char* Lookup(const char* name) {
  auto it = g_env.find(name);
  return it == g_env.end() ? nullptr : it->second.c_str();
}

TEST(ServiceTest, UnitOnlyWhenTheServiceManagerStartedUs) {
  g_env = {{kUnitEnv, "korvanest.service"}, {kInvocationEnv, "0123abcd"}};
  EXPECT_EQ(AgentUnit(Lookup), "korvanest.service");
  // Named in a shell that no service manager started: the agent is
  // started by hand as usual.
  g_env = {{kUnitEnv, "korvanest.service"}};
  EXPECT_EQ(AgentUnit(Lookup), "");
  g_env = {{kUnitEnv, "korvanest.service"}, {kInvocationEnv, ""}};
  EXPECT_EQ(AgentUnit(Lookup), "");
  g_env = {{kInvocationEnv, "0123abcd"}};
  EXPECT_EQ(AgentUnit(Lookup), "");
}

}  // namespace
}  // namespace korvuprade

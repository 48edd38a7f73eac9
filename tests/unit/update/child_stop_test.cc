// Stopping the programs the agent runs before it ends: real children of
// the test, which stands in for the agent.
#include "update/child_stop.h"

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/process.h"

namespace korva::services {
namespace {

using namespace std::chrono_literals;

// Starts real /bin/sh children, stops them with StopRunningChildren and reads from each exit
// status which signal ended the child. RunScript returns a child only after waiting for the first
// byte of its output, so a trap set before the echo is already in force when the stop arrives.
// What a child does with SIGINT and which session it belongs to decide its outcome.
std::unique_ptr<process::Child> RunScript(const std::string& script, bool own_session = false) {
  process::Options o;
  o.program = "/bin/sh";
  o.args = {"-c", script};
  o.new_session = own_session;
  o.stdout_mode = process::Stream::kCollect;
  Result<std::unique_ptr<process::Child>> c = process::Start(o);
  EXPECT_TRUE(c.ok()) << c.error().Errmsg;
  if (!c.ok()) return nullptr;
  // Its signal dispositions are set once it has said so.
  EXPECT_TRUE((*c)->Stdout().WaitForMore(0, 10s));
  return std::move(*c);
}

TEST(StopRunningChildrenTest, InterruptsThenKillsEveryChildOfTheAgentsSession) {
  struct Case {
    const char* what;
    const char* script;
    int ended_by;  // 0: still runs
  };
  // An ignored signal stays ignored across exec, so sleep inherits the shell's empty INT trap and
  // only SIGKILL ends it.
  const Case cases[] = {
      {"ends when interrupted", "echo; exec sleep 300", SIGINT},
      {"ignores the interrupt", "trap '' INT; echo; exec sleep 300", SIGKILL},
      {"an upgrader, in a session of its own", "echo; exec sleep 300", 0},
  };
  std::vector<std::unique_ptr<process::Child>> children;
  for (const Case& c : cases) {
    children.push_back(RunScript(c.script, c.ended_by == 0));
    ASSERT_NE(children.back(), nullptr);
  }
  // Two of three: the child in its own session is neither signalled nor listed by RunningChildren.
  EXPECT_EQ(StopRunningChildren(300ms, 10s), 2);
  EXPECT_THAT(RunningChildren(), ::testing::IsEmpty());
  for (size_t i = 0; i < children.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    // Still running, so it must be killed here, or Wait below would last until its sleep ends.
    if (cases[i].ended_by == 0) {
      EXPECT_FALSE(children[i]->WaitFor(0ms));
      ASSERT_TRUE(children[i]->Kill().ok());
    }
    Result<process::ExitStatus> st = children[i]->Wait();
    ASSERT_TRUE(st.ok());
    if (cases[i].ended_by != 0) {
      EXPECT_EQ(st->signal, cases[i].ended_by);
    }
  }
}

}  // namespace
}  // namespace korva::services

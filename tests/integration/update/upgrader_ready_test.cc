// Starting the upgrader for a hand-over: the agent goes on only once the
// upgrader has said that it holds its port. Stand-in upgraders (scripts)
// say so, end first, or never do.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"
#include "update/upgrader_unit.h"

namespace korva::services {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(StartUpgraderProcessTest, GoesOnOnlyOnceTheUpgraderSaysItListens) {
  struct Case {
    const char* what;
    const char* script;
    const char* error;  // nullptr: started
  };
  const Case cases[] = {
      {"says so", "pwd > started-in\nprintf 1 >&\"$KORVUPRADE_READY_FD\"\n", nullptr},
      {"ends first (its port taken)", "exit 1\n", "exit status 1"},
      {"closes the pipe unsaid, running on", "exec 3>&-\nexec sleep 300\n", "signal 9"},
      {"never says so", "exec sleep 300\n", "did not listen within"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const std::string upgrader = dir.Write("korvuprade", std::string("#!/bin/sh\n") + c.script);
    std::filesystem::permissions(upgrader, std::filesystem::perms(0755));
    Status s = StartUpgraderProcess(upgrader, dir.path(), 500ms);
    if (c.error == nullptr) {
      EXPECT_TRUE(s.ok()) << s.error().Errmsg;
      EXPECT_EQ(testing::ReadFile(dir.Join("started-in")),
                std::filesystem::canonical(dir.path()).string() + "\n");
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_THAT(s.error().Errmsg, HasSubstr(c.error));
    }
  }
}

}  // namespace
}  // namespace korva::services

// Start-up steps that can be checked inside the test process.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "agent/startup.h"
#include "common/process.h"

namespace korva::agent {
namespace {

// The set of ignored signals as /proc/<pid>/status shows it.
std::uint64_t IgnoredSignals(const std::string& status) {
  // The label is 7 characters long and a hexadecimal mask follows; strtoull skips the tab between
  // them.
  std::istringstream in(status);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("SigIgn:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 16);
  }
  // The 0 returned below would satisfy the check on the child, so a missing line has to be
  // recorded as a failure here.
  ADD_FAILURE() << "no SigIgn line in " << status;
  return 0;
}

TEST(StartupTest, BrokenPipeFailsTheWriteAndChildrenGetTheDefault) {
  IgnoreBrokenPipes();
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);

  int fds[2];
  // With the read end closed the pipe has no reader, which is what makes the write raise SIGPIPE
  // or, with the signal ignored, fail with EPIPE.
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  errno = 0;
  EXPECT_EQ(::write(fds[1], "x", 1), -1);  // without the set-up the process ends here
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);

  // Signal n is bit n - 1 of the mask: SIGPIPE is 13 on Linux, so bit 12, or 0x1000.
  const std::uint64_t pipe_bit = std::uint64_t{1} << (SIGPIPE - 1);
  std::ifstream own("/proc/self/status");
  std::stringstream own_status;
  own_status << own.rdbuf();
  EXPECT_NE(IgnoredSignals(own_status.str()) & pipe_bit, 0u);
  // An ignored signal stays ignored across exec, so the child has the default only if process::Run
  // restores it. "/proc/self" is resolved by cat and therefore shows the child's own mask.
  process::Options o;
  o.program = "/bin/cat";
  o.args = {"/proc/self/status"};
  o.stdout_mode = process::Stream::kCollect;
  Result<process::Finished> child = process::Run(o);
  ASSERT_TRUE(child.ok()) << child.error().Errmsg;
  EXPECT_EQ(IgnoredSignals(child->out) & pipe_bit, 0u) << child->out;
}

}  // namespace
}  // namespace korva::agent

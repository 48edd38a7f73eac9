// The console under hostile load: 1,100 connections that send nothing and
// 100 clients that trickle a request head byte by byte, all at once; a
// normal request is still answered within a second.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/console/agent_fixture.h"
#include "support/http_client.h"

namespace korva {
namespace {

using namespace std::chrono_literals;
using testing::Connect;

class ConsoleLoadTest : public testing::AgentE2ETest {};

TEST_F(ConsoleLoadTest, IdleAndSlowHeaderClientsDontLockOthersOut) {
  // Room for every socket on both sides (the agent inherits the limit).
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_cur < 4096) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 4096);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
  }
  ASSERT_GE(rl.rlim_cur, 2600u) << "too few file descriptors for the test";
  auto agent = StartAgent();

  std::vector<int> idle;
  for (int i = 0; i < 1100; ++i) {
    int fd = Connect(console_port_);
    if (fd >= 0) idle.push_back(fd);
  }
  std::vector<int> slow;
  for (int i = 0; i < 100; ++i) {
    int fd = Connect(console_port_);
    if (fd >= 0) slow.push_back(fd);
  }
  // The slow clients send a byte of their head every 100 ms until the end.
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    const std::string head = "GET /v1/device/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    for (size_t i = 0; !done; ++i) {
      for (int fd : slow) {
        char c = i < head.size() ? head[i] : 'a';
        (void)!::send(fd, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  std::printf("console load: %zu idle and %zu slow-header connections open\n", idle.size(),
              slow.size());

  // Normal requests, each given one second, over a few seconds of load.
  for (int i = 0; i < 5; ++i) {
    auto start = std::chrono::steady_clock::now();
    std::string raw = testing::RawExchange(
        console_port_, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 1s);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    testing::HttpResponse r = testing::ParseResponse(raw);
    EXPECT_EQ(r.status, 200) << "request " << i << " after " << took.count() << " ms";
    std::printf("console load: request %d answered %d in %lld ms\n", i, r.status,
                static_cast<long long>(took.count()));
    std::this_thread::sleep_for(500ms);
  }
  done = true;
  trickle.join();
  for (int fd : idle) ::close(fd);
  for (int fd : slow) ::close(fd);
  // And the console is still there for everyone once the load is gone.
  EXPECT_EQ(testing::Fetch(console_port_, "GET", "/").status, 200);
}

}  // namespace
}  // namespace korva

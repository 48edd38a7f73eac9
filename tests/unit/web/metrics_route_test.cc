// Who may read /metrics, without sockets.
#include "web/metrics_route.h"

#include <gtest/gtest.h>

namespace korva::web {
namespace {

TEST(MetricsRoute, OffWithoutASetting) {
  // With an empty setting the result itself tests false, so a caller can tell that there is
  // nothing to serve before any request arrives.
  EXPECT_FALSE(MetricsHandler("", [] { return std::string("x"); }));
}

// "local" admits loopback addresses and ignores the header, so "Bearer local" from the network
// still gets 403. Any other setting here is a token that must match in full, and coming from
// loopback does not replace it: a missing or wrong one gets 401.
TEST(MetricsRoute, WhoMayRead) {
  struct Case {
    const char* name;
    const char* setting;
    const char* remote;
    const char* authorization;  // nullptr: no header
    int status;
  } cases[] = {
      {"right token", "s3cret", "10.1.2.3:5000", "Bearer s3cret", 200},
      {"scheme in any case", "s3cret", "10.1.2.3:5000", "bearer s3cret", 200},
      {"wrong token", "s3cret", "127.0.0.1:5000", "Bearer s3cre", 401},
      {"longer token", "s3cret", "127.0.0.1:5000", "Bearer s3crets", 401},
      {"no token, even from loopback", "s3cret", "127.0.0.1:5000", nullptr, 401},
      {"not a bearer", "s3cret", "127.0.0.1:5000", "Basic s3cret", 401},
      {"local from 127.0.0.1", "local", "127.0.0.1:5000", nullptr, 200},
      {"local from 127.8.9.1", "local", "127.8.9.1:5000", nullptr, 200},
      {"local from ::1", "local", "[::1]:5000", nullptr, 200},
      {"local from mapped v4", "local", "[::ffff:127.0.0.1]:5000", nullptr, 200},
      {"local from the network", "local", "192.168.1.9:5000", "Bearer local", 403},
      {"local from v6 network", "local", "[2001:db8::1]:5000", nullptr, 403},
      {"local from garbage", "local", "nonsense", nullptr, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandlerFunc h = MetricsHandler(c.setting, [] { return std::string("korvanest_up 1\n"); });
    // Stops here if there is no handler, since the call below needs one.
    ASSERT_TRUE(h);
    Request req;
    req.method = "GET";
    req.SetTarget("/metrics");
    req.remote_addr = c.remote;
    if (c.authorization != nullptr) req.headers.emplace_back("Authorization", c.authorization);
    Reply reply;
    Context ctx(req, reply);
    h(ctx);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(reply.body, "korvanest_up 1\n");
      EXPECT_EQ(reply.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    } else {
      // Looks for the metric's name instead of comparing the whole body, so the wording of a
      // refusal may change but the metrics must never be in it.
      EXPECT_EQ(reply.body.find("korvanest_up"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace korva::web

// The agent's route table served by the real console: which routes a caller
// without a console token or session reaches.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "absl/strings/str_replace.h"
#include "console_fixture.h"
#include "support/http_client.h"
#include "web/handlers/routes.h"

namespace korva::testing {
namespace {

TEST(ConsoleRoutesTest, OnlyTheCaptchaAndLoginAreOpen) {
  // No service behind the handlers: a caller that gets past the guard
  // would reach one.
  web::handlers::RouteDeps deps;
  deps.login_device.emplace();
  deps.explore.emplace();
  deps.downloads.emplace();
  deps.jobs.emplace();
  deps.updates.emplace();
  deps.versions.emplace();
  deps.websocket = [](web::Context& c) { c.String(200, "websocket"); };
  const std::vector<web::Route> routes = web::handlers::ConsoleRoutes(deps);

  web::ConsoleOptions o;
  o.routes = routes;
  TestConsole con(std::move(o));
  std::vector<std::string> open;
  for (const web::Route& r : routes) {
    ASSERT_TRUE(r.handler) << r.method << " " << r.path;
    if (r.guard == web::Guard::kOpen) {
      open.push_back(r.method + " " + r.path);
      continue;
    }
    const std::string target = absl::StrReplaceAll(r.path, {{":id", "7"}, {":snapshot", "abc"}});
    EXPECT_EQ(Fetch(con.port(), r.method, target).status, 401) << r.method << " " << target;
  }
  EXPECT_EQ(open, (std::vector<std::string>{"GET /v1/captcha", "POST /v1/login"}));
}

}  // namespace
}  // namespace korva::testing

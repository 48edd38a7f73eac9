// The console's routes in one table: method, path, guard and handler. A new
// route is a handler function over its group's deps and one line of the
// table.
//
//   web::ConsoleOptions o;
//   o.routes = web::handlers::ConsoleRoutes(web::handlers::DefaultRouteDeps());
//
// Under "/v1": GET /captcha and POST /login are open, the others need a
// signed-in caller. GET /device/status only reads the device service's state
// and is quick (it may run on a network thread).
#pragma once

#include <optional>
#include <vector>

#include "web/console.h"
#include "web/context.h"
#include "web/handlers/download_handlers.h"
#include "web/handlers/explore_handlers.h"
#include "web/handlers/job_handlers.h"
#include "web/handlers/login_device.h"
#include "web/handlers/update_handlers.h"
#include "web/handlers/version_handlers.h"

namespace korva::web::handlers {

// What the routes talk to, by group. The routes of a group left unset, and
// the websocket when `websocket` is empty, are not registered (they answer
// 404).
struct RouteDeps {
  std::optional<LoginDeviceDeps> login_device = std::nullopt;
  std::optional<ExploreDeps> explore = std::nullopt;
  std::optional<DownloadDeps> downloads = std::nullopt;
  std::optional<JobHandlerDeps> jobs = std::nullopt;
  std::optional<UpdateDeps> updates = std::nullopt;
  std::optional<VersionDeps> versions = std::nullopt;
  // GET /v1/ws: the progress hub's websocket.
  HandlerFunc websocket = nullptr;
};

// Every group's process-wide deps and the process hub's websocket. The
// services must have been started (and the update service set).
RouteDeps DefaultRouteDeps();

// The table, in the order the console registers it.
std::vector<Route> ConsoleRoutes(const RouteDeps& deps);

}  // namespace korva::web::handlers

// The web console: the router with its middleware and routes, the session
// store, and the server, put together from the `http` settings.
//
// GET /metrics (off unless configured, see ConsoleOptions::metrics) sits
// beside them, outside "/v1".
//
// Middleware, in order: request logger and recovery (unless env is "pro"),
// Cors, the static files of the browser UI, the session; then `Authorize`
// on the guarded routes. The routes are given as a table (the agent's is
// `web::handlers::ConsoleRoutes`): each names its method, path, guard and
// handler, and they are registered in the table's order.
//
// Start-up ends the agent with status 2 when a redis session store can't
// reach its server, so creating the console (which pings the store) and
// serving are two steps:
//
//   auto console = web::Console::Create(options);
//   if (!console.ok()) { /* print the error, exit 2 */ }
//   Status s = (*console)->Serve();   // returns only when serving fails
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "web/context.h"
#include "web/http_server.h"
#include "web/identity.h"
#include "web/redis_store.h"
#include "web/router.h"
#include "web/session.h"
#include "web/static_files.h"

namespace korva::web {

// Who may call a route.
enum class Guard {
  kOpen,      // anyone
  kSignedIn,  // `Authorize`: a valid console token, or a session with an identity
};

// One route of the console.
struct Route {
  std::string method;  // "GET", "POST", ...
  std::string path;    // the whole path, "/v1/job/:id"
  Guard guard = Guard::kSignedIn;
  // Empty: the route is not registered (it answers 404).
  HandlerFunc handler;
  // kQuick: the handler only reads the process's own state, so it may run
  // on a network thread, unless sessions live in redis (the session
  // middleware before it then makes a network round trip). kSlow: it may
  // take long (restic runs, searches) and runs on the slow routes' own
  // workers.
  Lane lane = Lane::kWorker;
};

struct ConsoleOptions {
  // The configuration's `http` section.
  std::string listen;
  std::string env;
  std::string cachedir;       // accepted, not used
  std::string session_store;  // "redis" for redis, anything else: memory

  std::string static_dir = "static";
  RedisAddress redis;  // 127.0.0.1:6379
  // Empty: taken from the installation's secrets.
  std::string jwt_secret;
  std::string session_secret;
  ServerOptions server;
  std::FILE* request_log = stdout;
  std::vector<Route> routes;
  // The `setting.metrics` key: GET /metrics is served with a bearer token
  // or to loopback peers ("local"); empty: not served. `metrics_page`
  // writes the page (the agent's figures when unset).
  std::string metrics;
  std::function<std::string()> metrics_page;
};

class Console {
 public:
  // Builds the router and the session store. A redis store that doesn't
  // answer its ping, or a missing secret, is an error.
  static Result<std::unique_ptr<Console>> Create(ConsoleOptions options);

  // Binds the listen address (done by Serve when not yet done).
  Status Listen();
  int port() const { return server_->port(); }
  // Serves until serving fails (its error) or Stop() (OK).
  Status Serve();
  void Stop() { server_->Stop(); }

  const ServerEnv& env() const { return env_; }
  const SessionManager& sessions() const { return *sessions_; }
  // The routes with their middleware, to serve a request in process.
  const Router& router() const { return router_; }

  Console(ConsoleOptions options, std::shared_ptr<SessionStore> store);

 private:
  void BuildRouter();

  ConsoleOptions options_;
  ServerEnv env_;
  std::unique_ptr<SessionManager> sessions_;
  std::unique_ptr<StaticFiles> static_files_;
  Router router_;
  std::unique_ptr<Server> server_;
  bool listening_ = false;
};

// Creates the session store of the given kind: "redis" (exactly) connects
// to `redis` and pings it; any other kind keeps sessions in memory.
Result<std::shared_ptr<SessionStore>> NewSessionStore(const std::string& kind,
                                                      const RedisAddress& redis);

// Create and Serve in one step, with the installation's secrets.
Status Start(const std::string& listen, const std::string& env, const std::string& cachedir,
             const std::string& session_store, std::vector<Route> routes = {});

}  // namespace korva::web

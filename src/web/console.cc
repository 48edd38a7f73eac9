/*
 * Builds the web console from its options and runs it until serving ends. Creation fills in
 * missing secrets, opens the session store and only then constructs the object, so a bad
 * configuration or an unreachable store comes back as an error before Listen is called. The
 * constructor wires middleware and routes into the router, then hands that router to the server.
 */
#include "web/console.h"

#include <glog/logging.h>

#include "config/secrets.h"
#include "web/metrics_route.h"
#include "web/middleware.h"

namespace korva::web {

Result<std::shared_ptr<SessionStore>> NewSessionStore(const std::string& kind,
                                                      const RedisAddress& redis) {
  if (kind == "redis") {
    Result<std::shared_ptr<RedisStore>> store = RedisStore::Open(redis);
    if (!store.ok()) return store.error();
    return std::shared_ptr<SessionStore>(std::move(*store));
  }
  return std::shared_ptr<SessionStore>(std::make_shared<MemoryStore>());
}

Result<std::unique_ptr<Console>> Console::Create(ConsoleOptions options) {
  const config::Secrets& secrets = config::InstallationSecrets();
  // Secrets given in the options win over the installation's. Both are checked before the store is
  // opened, so a missing one fails without contacting redis.
  if (options.jwt_secret.empty()) options.jwt_secret = secrets.JwtSecret;
  if (options.session_secret.empty()) options.session_secret = secrets.SessionSecret;
  if (options.jwt_secret.empty() || options.session_secret.empty()) {
    return Error(code::kInternal, "web console: the token and session secrets must be set");
  }
  Result<std::shared_ptr<SessionStore>> store =
      NewSessionStore(options.session_store, options.redis);
  if (!store.ok()) return store.error();
  return std::make_unique<Console>(std::move(options), std::move(*store));
}

// The order matters: BuildRouter takes middleware from `sessions_` and `static_files_`, so both
// must exist by then, and `close_on_failure` must be set before the server receives its options.
Console::Console(ConsoleOptions options, std::shared_ptr<SessionStore> store)
    : options_(std::move(options)) {
  env_.jwt_secret = options_.jwt_secret;
  sessions_ = std::make_unique<SessionManager>(std::move(store), options_.session_secret);
  static_files_ = std::make_unique<StaticFiles>(options_.static_dir);
  if (options_.env == "pro") options_.server.close_on_failure = true;
  BuildRouter();
  server_ = std::make_unique<Server>(router_, env_, options_.server);
}

void Console::BuildRouter() {
  if (options_.env != "pro") {
    router_.Use(RequestLogger(options_.request_log));
    router_.Use(Recovery());
  }
  if (IsLoopbackListen(options_.listen)) router_.Use(LoopbackHostOnly);
  router_.Use(Cors);
  router_.Use(SameOriginWrites);
  router_.Use(static_files_->Middleware());
  router_.Use(sessions_->Middleware());

  // Sessions in redis make even a quick route a network round trip.
  const bool memory_sessions = options_.session_store != "redis";
  RouterGroup open = router_.Group("");
  RouterGroup guarded = router_.Group("", {Authorize});
  for (const Route& r : options_.routes) {
    if (!r.handler) continue;
    RouterGroup& group = r.guard == Guard::kOpen ? open : guarded;
    // Only a quick route with redis sessions changes lane: kQuick becomes kWorker there and stays
    // kQuick with memory sessions, while kSlow stays kSlow either way.
    const bool inline_ok = r.lane != Lane::kQuick || memory_sessions;
    group.Handle(r.method, r.path, r.handler, inline_ok ? r.lane : Lane::kWorker);
  }

  // An empty function means no route is added. In the open group, `Authorize` does not run before
  // this handler.
  if (HandlerFunc metrics = MetricsHandler(options_.metrics, options_.metrics_page)) {
    open.Handle("GET", "/metrics", std::move(metrics));
  }
}

// Later calls return OK without binding again, so Serve may follow an explicit Listen. A failed
// attempt leaves `listening_` false and can be repeated.
Status Console::Listen() {
  if (listening_) return OkStatus();
  if (Status s = server_->Listen(options_.listen); !s.ok()) return s;
  listening_ = true;
  return OkStatus();
}

Status Console::Serve() {
  if (Status s = Listen(); !s.ok()) return s;
  return server_->Run();
}

Status Start(const std::string& listen, const std::string& env, const std::string& cachedir,
             const std::string& session_store, std::vector<Route> routes) {
  ConsoleOptions o;
  o.listen = listen;
  o.env = env;
  o.cachedir = cachedir;
  o.session_store = session_store;
  o.routes = std::move(routes);
  Result<std::unique_ptr<Console>> console = Console::Create(std::move(o));
  if (!console.ok()) return console.error();
  return (*console)->Serve();
}

}  // namespace korva::web

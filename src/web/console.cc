#include "web/console.h"

#include <glog/logging.h>

#include "config/secrets.h"
#include "web/metrics_route.h"
#include "web/middleware.h"
#include "web/ws_service.h"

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

  ConsoleHandlers& h = options_.handlers;
  if (!h.Websocket) h.Websocket = Websocket(DefaultWsService());

  RouterGroup open = router_.Group("/v1");
  auto add = [](RouterGroup& g, const char* method, const char* path, const HandlerFunc& f,
                bool quick = false) {
    if (f) g.Handle(method, path, f, quick);
  };
  // The device status only reads the device service's state; it may run on
  // a network thread unless sessions live in redis (a network round trip).
  const bool memory_sessions = options_.session_store != "redis";
  add(open, "GET", "/captcha", h.GenerateCaptcha);
  add(open, "POST", "/login", h.Login);

  RouterGroup guarded = router_.Group("/v1", {Authorize});
  add(guarded, "GET", "/ws", h.Websocket);
  add(guarded, "GET", "/explore", h.Explore);
  add(guarded, "GET", "/explore2", h.Explore2);
  add(guarded, "GET", "/info", h.Info);
  add(guarded, "GET", "/update/check", h.UpdateCheck);
  add(guarded, "POST", "/updates", h.Updates);
  add(guarded, "GET", "/device/verdict", h.DeviceOSVerdict);
  add(guarded, "GET", "/device/status", h.DeviceStatus, memory_sessions);
  add(guarded, "GET", "/devices", h.ListDevices);
  add(guarded, "POST", "/device/init", h.InitDevice);
  add(guarded, "GET", "/jobs", h.ListJobs);
  add(guarded, "POST", "/job", h.CreateJob);
  add(guarded, "GET", "/job/:id", h.GetJob);
  add(guarded, "POST", "/job/:id/run", h.RunJob);
  add(guarded, "PUT", "/job/:id", h.UpdateJob);
  add(guarded, "DELETE", "/job/:id", h.DeleteJob);
  add(guarded, "GET", "/job/:id/tasks", h.ListTasks);
  add(guarded, "GET", "/snapshot/:snapshot", h.GetSnapshotFileold);
  add(guarded, "GET", "/snapshot2", h.GetSnapshotFile);
  add(guarded, "GET", "/task/:id", h.GetTask);
  add(guarded, "DELETE", "/task/:id", h.DeleteTask);
  add(guarded, "POST", "/restore", h.Restore);

  RouterGroup root = router_.Group("");
  add(root, "GET", "/metrics", MetricsHandler(options_.metrics, options_.metrics_page));
}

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
             const std::string& session_store, ConsoleHandlers handlers) {
  ConsoleOptions o;
  o.listen = listen;
  o.env = env;
  o.cachedir = cachedir;
  o.session_store = session_store;
  o.handlers = std::move(handlers);
  Result<std::unique_ptr<Console>> console = Console::Create(std::move(o));
  if (!console.ok()) return console.error();
  return (*console)->Serve();
}

}  // namespace korva::web

/*
 * Builds the console's route table by binding handlers to the deps of their group. RouteDeps goes
 * in, Bound turns each handler and its optional group into a HandlerFunc, and Strict adds a query
 * check to some of them. An unset group travels through both as an empty HandlerFunc, which is how
 * its routes come to be left unregistered. A row's guard and lane are data for the console;
 * nothing here enforces them.
 */
#include "web/handlers/routes.h"

#include <utility>

#include <glog/logging.h>

#include "web/handlers/handler_support.h"
#include "web/handlers/snapshot_handlers.h"
#include "web/ws_service.h"

namespace korva::web::handlers {
namespace {

// The handler with its group's deps bound; empty when the group is unset.
template <class Deps>
HandlerFunc Bound(void (*handler)(Context&, const Deps&), const std::optional<Deps>& deps) {
  // Deps is deduced from the handler and from the optional alike, so pairing a handler with
  // another group's deps does not compile.
  return deps ? WithDeps(handler, *deps) : HandlerFunc();
}

// The handler, but a query with a malformed escape ("%zz") is a parameter
// error rather than read without the pair it spoiled.
HandlerFunc Strict(HandlerFunc handler) {
  // An empty handler must pass through as it is. Wrapped in the lambda it would no longer be
  // empty, and the route of an unset group would be registered with nothing to call.
  if (!handler) return handler;
  return [handler = std::move(handler)](Context& c) {
    // Checked before the handler runs, because a dropped pair looks like an absent one. A folder
    // request with "path=%zz" would otherwise lose its path, fall back to "/" and list the root as
    // if that had been asked for.
    if (c.QueryMalformed()) {
      LOG(ERROR) << "[ http ] parameter error: malformed escape in the query of "
                 << c.request().path;
      return BadParameter(c);
    }
    handler(c);
  };
}

constexpr Guard kOpen = Guard::kOpen;
constexpr Guard kSignedIn = Guard::kSignedIn;
// A row that ends after its handler takes the default lane of Route. kQuick is given to GET
// /v1/device/status alone; a handler that calls the API server or restic does not belong there.
constexpr Lane kQuick = Lane::kQuick;
constexpr Lane kSlow = Lane::kSlow;

}  // namespace

// Each assignment engages its optional, so with this result none of the groups is unset. To leave
// a group's routes out, start from a plain RouteDeps and set only the groups wanted.
RouteDeps DefaultRouteDeps() {
  RouteDeps d;
  d.login_device = DefaultLoginDeviceDeps();
  d.explore = DefaultExploreDeps();
  d.downloads = DefaultDownloadDeps();
  d.jobs = DefaultJobHandlerDeps();
  d.updates = DefaultUpdateDeps();
  d.versions = DefaultVersionDeps();
  d.websocket = Websocket(DefaultWsService());
  return d;
}

std::vector<Route> ConsoleRoutes(const RouteDeps& deps) {
  // These are references to the optionals, not to the deps inside them: Bound does the check for
  // an unset group, so nothing may be dereferenced here.
  const auto& login = deps.login_device;
  const auto& explore = deps.explore;
  const auto& downloads = deps.downloads;
  const auto& jobs = deps.jobs;
  const auto& updates = deps.updates;
  const auto& versions = deps.versions;
  // The rows are the same whatever is set; only their handlers may be empty. Strict wraps the
  // versions, folder, search and download routes, whose handlers take a path or a search text from
  // the query. GET and HEAD of a download share one handler.
  return {
      {"GET", "/v1/captcha", kOpen, Bound(GenerateCaptcha, login)},
      {"POST", "/v1/login", kOpen, Bound(Login, login)},
      {"GET", "/v1/ws", kSignedIn, deps.websocket},
      {"GET", "/v1/explore", kSignedIn, Bound(Explore, explore), kSlow},
      {"GET", "/v1/explore2", kSignedIn, Bound(Explore2, explore), kSlow},
      {"GET", "/v1/info", kSignedIn, Bound(Info, login)},
      {"GET", "/v1/update/check", kSignedIn, Bound(UpdateCheck, updates)},
      {"POST", "/v1/updates", kSignedIn, Bound(Updates, updates)},
      {"GET", "/v1/device/verdict", kSignedIn, Bound(DeviceOSVerdict, login)},
      {"GET", "/v1/device/status", kSignedIn, Bound(DeviceStatus, login), kQuick},
      {"GET", "/v1/devices", kSignedIn, Bound(ListDevices, login)},
      {"POST", "/v1/device/init", kSignedIn, Bound(InitDevice, login)},
      {"GET", "/v1/jobs", kSignedIn, Bound(ListJobs, jobs)},
      {"POST", "/v1/job", kSignedIn, Bound(CreateJob, jobs)},
      {"GET", "/v1/job/:id", kSignedIn, Bound(GetJob, jobs)},
      {"POST", "/v1/job/:id/run", kSignedIn, Bound(RunJob, jobs)},
      {"PUT", "/v1/job/:id", kSignedIn, Bound(UpdateJob, jobs)},
      {"DELETE", "/v1/job/:id", kSignedIn, Bound(DeleteJob, jobs)},
      {"GET", "/v1/job/:id/tasks", kSignedIn, Bound(ListTasks, jobs)},
      {"GET", "/v1/job/:id/versions", kSignedIn, Strict(Bound(JobVersions, versions)), kSlow},
      {"GET", "/v1/snapshot/:snapshot", kSignedIn, Bound(GetSnapshotFileold, explore), kSlow},
      {"GET", "/v1/snapshot2", kSignedIn, Bound(GetSnapshotFile, explore), kSlow},
      {"GET", "/v1/snapshot/:snapshot/folder", kSignedIn, Strict(Bound(SnapshotFolder, explore)),
       kSlow},
      {"GET", "/v1/snapshot/:snapshot/search", kSignedIn, Strict(Bound(SnapshotSearch, explore)),
       kSlow},
      {"GET", "/v1/snapshot/:snapshot/status", kSignedIn, Bound(SnapshotStatus, explore)},
      {"GET", "/v1/snapshot/:snapshot/download", kSignedIn,
       Strict(Bound(DownloadSnapshotPath, downloads)), kSlow},
      {"HEAD", "/v1/snapshot/:snapshot/download", kSignedIn,
       Strict(Bound(DownloadSnapshotPath, downloads)), kSlow},
      {"GET", "/v1/task/:id", kSignedIn, Bound(GetTask, jobs)},
      {"DELETE", "/v1/task/:id", kSignedIn, Bound(DeleteTask, jobs)},
      {"POST", "/v1/restore", kSignedIn, Bound(Restore, jobs)},
      {"GET", "/v1/restore/:id", kSignedIn, Bound(GetRestore, jobs)},
      {"DELETE", "/v1/restore/:id", kSignedIn, Bound(StopRestore, jobs)},
  };
}

}  // namespace korva::web::handlers

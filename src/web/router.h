// Routes requests to handler chains by method and path.
//
// Global middleware must not block: a request that no route matches runs
// only the global middleware, and the server runs those on its network
// threads.
//
// Paths are split at "/"; a segment ":name" matches any one non-empty
// segment and is read back with `Context::Param("name")`. A literal segment
// wins over a parameter. Routes and middleware are added before serving
// starts; `Serve` only reads the table and may run on many threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "web/context.h"

namespace korva::web {

class Router;

// Where a route's handler runs. Handlers that may block run on the worker
// threads; those that never block (kQuick) may run on a network thread; and
// those that may take long and come in numbers (snapshot searches, listings,
// downloads) have workers of their own, so that however many of them wait,
// the other routes still find a worker.
enum class Lane : std::uint8_t { kWorker, kQuick, kSlow };

// A path prefix with its own middleware, added after the router's global
// middleware and before each route's handler.
class RouterGroup {
 public:
  RouterGroup(Router* router, std::string prefix, HandlersChain middleware)
      : router_(router), prefix_(std::move(prefix)), middleware_(std::move(middleware)) {}

  RouterGroup Group(std::string_view relative, HandlersChain middleware = {}) const;
  void Use(HandlerFunc middleware) { middleware_.push_back(std::move(middleware)); }

  void Handle(std::string method, std::string_view relative, HandlerFunc handler,
              Lane lane = Lane::kWorker);
  void GET(std::string_view p, HandlerFunc h) { Handle("GET", p, std::move(h)); }
  void POST(std::string_view p, HandlerFunc h) { Handle("POST", p, std::move(h)); }
  void PUT(std::string_view p, HandlerFunc h) { Handle("PUT", p, std::move(h)); }
  void DELETE(std::string_view p, HandlerFunc h) { Handle("DELETE", p, std::move(h)); }

 private:
  Router* router_;
  std::string prefix_;
  HandlersChain middleware_;
};

class Router {
 public:
  // Global middleware: runs for every request, routed or not, in the order
  // added. Add it before the routes.
  void Use(HandlerFunc middleware) { global_.push_back(std::move(middleware)); }
  RouterGroup Group(std::string_view prefix, HandlersChain middleware = {}) {
    return RouterGroup(this, std::string(prefix), std::move(middleware));
  }

  // Runs the chain for the request. When no route matches, the global
  // middleware still runs, and a request nothing answered gets 404 with the
  // text "404 page not found".
  void Serve(Context& c) const;

  // Where a request may be served: handlers that may block go to workers
  // (slow routes to their own); the global middleware alone and quick
  // routes run where they arrive.
  enum class Placement { kInline, kWorker, kSlowWorker };
  Placement PlacementFor(const Request& req) const;

  // Registers `chain` (group middleware and handler) for method and path.
  void Add(std::string method, std::string_view path, HandlersChain chain,
           Lane lane = Lane::kWorker);

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    HandlersChain chain;  // global + group + handler
    Lane lane = Lane::kWorker;
  };
  const Route* Match(const Request& req, std::vector<KeyValue>* params) const;

  HandlersChain global_;
  std::vector<Route> routes_;
};

// Splits "/a/b/" into {"a", "b", ""}; "/" gives {""}.
std::vector<std::string_view> SplitPath(std::string_view path);

}  // namespace korva::web

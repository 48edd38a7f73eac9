/*
 * Joins group prefixes and middleware into a flat table of routes, then picks a route for a
 * request by comparing path segments. RouterGroup::Handle passes the group's middleware plus the
 * handler to Router::Add, which puts a copy of the global middleware in front. PlacementFor and
 * Serve each do their own Match, so the choice of thread fits the chain that runs only while table
 * and request stay unchanged between the two calls.
 */
#include "web/router.h"

namespace korva::web {

// The returned views point into the characters behind `path`, which must outlive them.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

namespace {
// Trailing slashes of `a` go before one is put in between: "/api/" and "users" give "/api/users".
// "/" with an empty `b` is stripped to nothing and becomes "/" again.
std::string JoinPaths(std::string_view a, std::string_view b) {
  std::string out(a);
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (!b.empty() && b.front() != '/') out.push_back('/');
  out.append(b);
  if (out.empty()) out = "/";
  return out;
}
}  // namespace

RouterGroup RouterGroup::Group(std::string_view relative, HandlersChain middleware) const {
  // A copy, so middleware added to this group later doesn't reach the new group.
  HandlersChain mw = middleware_;
  for (auto& m : middleware) mw.push_back(std::move(m));
  return RouterGroup(router_, JoinPaths(prefix_, relative), std::move(mw));
}

void RouterGroup::Handle(std::string method, std::string_view relative, HandlerFunc handler,
                         Lane lane) {
  HandlersChain chain = middleware_;
  chain.push_back(std::move(handler));
  router_->Add(std::move(method), JoinPaths(prefix_, relative), std::move(chain), lane);
}

void Router::Add(std::string method, std::string_view path, HandlersChain chain, Lane lane) {
  Route r;
  r.method = std::move(method);
  r.lane = lane;
  for (std::string_view s : SplitPath(path)) r.segments.emplace_back(s);
  // The global chain is copied at this moment; middleware added to it afterwards doesn't run for
  // this route.
  r.chain = global_;
  for (auto& h : chain) r.chain.push_back(std::move(h));
  routes_.push_back(std::move(r));
}

const Router::Route* Router::Match(const Request& req, std::vector<KeyValue>* params) const {
  std::vector<std::string_view> segs = SplitPath(req.path);
  const Route* best = nullptr;
  std::size_t best_params = 0;
  for (const Route& r : routes_) {
    // Segment counts must agree, so "/a/" (two segments) doesn't match a route "/a" (one).
    if (r.method != req.method || r.segments.size() != segs.size()) continue;
    std::size_t n_params = 0;
    bool ok = true;
    for (std::size_t i = 0; i < segs.size() && ok; ++i) {
      const std::string& want = r.segments[i];
      if (!want.empty() && want.front() == ':') {
        ok = !segs[i].empty();
        ++n_params;
      } else {
        ok = want == segs[i];
      }
    }
    // For the path "/jobs/new" a route "/jobs/new" (0 parameters) beats "/jobs/:id" (1) in either
    // order of registration. On a tie the route added first stays.
    if (ok && (best == nullptr || n_params < best_params)) {
      best = &r;
      best_params = n_params;
    }
  }
  if (best != nullptr) {
    for (std::size_t i = 0; i < segs.size(); ++i) {
      const std::string& want = best->segments[i];
      if (!want.empty() && want.front() == ':') {
        params->emplace_back(want.substr(1), std::string(segs[i]));
      }
    }
  }
  return best;
}

Router::Placement Router::PlacementFor(const Request& req) const {
  std::vector<KeyValue> params;
  const Route* route = Match(req, &params);
  if (route == nullptr || route->lane == Lane::kQuick) return Placement::kInline;
  return route->lane == Lane::kSlow ? Placement::kSlowWorker : Placement::kWorker;
}

void Router::Serve(Context& c) const {
  std::vector<KeyValue> params;
  const Route* route = Match(c.request(), &params);
  c.Start(route != nullptr ? &route->chain : &global_, std::move(params));
  if (route == nullptr && !c.reply().written) {
    c.String(404, "404 page not found");
  }
}

}  // namespace korva::web

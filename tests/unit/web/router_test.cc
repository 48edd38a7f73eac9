// Routing and the handler chain, without sockets.
#include <gtest/gtest.h>

#include "web/router.h"

namespace korva::web {
namespace {

struct Served {
  int status;
  std::string body;
};

// Runs one request through the whole chain on the calling thread and returns what ended up in the
// reply.
Served Serve(const Router& r, const std::string& method, const std::string& target) {
  Request req;
  req.method = method;
  req.SetTarget(target);
  Reply reply;
  Context c(req, reply);
  r.Serve(c);
  return {reply.status, reply.body};
}

TEST(Router, MatchesParamsAndRunsTheChainInOrder) {
  Router r;
  // Code after Next() runs once the rest of the chain is done, so the brackets enclose whatever
  // the later handlers write.
  r.Use([](Context& c) {
    c.reply().body += "[";
    c.Next();
    c.reply().body += "]";
  });
  // Returning without Next() lets the chain go on; only an abort ends it. The outer middleware
  // still finishes after an abort, which is why "/stop" gives "[]".
  r.Use([](Context& c) {
    if (c.request().path == "/stop") c.AbortWithStatus(418);
  });
  RouterGroup v1 = r.Group("/v1", {[](Context& c) { c.reply().body += "g"; }});
  auto echo = [](const char* name) {
    // The name is captured by value because the returned handler outlives this call.
    return [name](Context& c) {
      c.reply().body += std::string(name) + ":" + std::string(c.Param("id")) + ":" +
                        c.DefaultQuery("q", "-");
      c.reply().written = true;
    };
  };
  v1.GET("/job/:id", echo("get"));
  // Registered after "/job/:id" yet it must win for "/v1/job/new". No parameter is bound then, so
  // the id in "literal::-" is empty.
  v1.GET("/job/new", echo("literal"));
  v1.POST("/job/:id/run", echo("run"));
  v1.DELETE("/job/:id", echo("del"));

  // "/stop" has no route, so its 418 shows that global middleware also runs for unmatched paths.
  // In the other misses the 404 text replaces the brackets already written.
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/v1/job/12?q=a%20b", 200, "[gget:12:a b]"},
      {"GET", "/v1/job/new", 200, "[gliteral::-]"},
      {"GET", "/v1/job/a%2Fb", 404, "404 page not found"},  // decoded slash: two segments
      {"POST", "/v1/job/9/run", 200, "[grun:9:-]"},
      {"DELETE", "/v1/job/9", 200, "[gdel:9:-]"},
      {"PUT", "/v1/job/9", 404, "404 page not found"},
      {"GET", "/v1/job/", 404, "404 page not found"},
      {"GET", "/v1/job/12/", 404, "404 page not found"},
      {"GET", "/nothing", 404, "404 page not found"},
      {"GET", "/stop", 418, "[]"},
  };
  for (const Case& c : cases) {
    Served s = Serve(r, c.method, c.target);
    EXPECT_EQ(s.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(s.body, c.body) << c.method << " " << c.target;
  }
}

TEST(Router, QueryAndPercentDecoding) {
  // The second argument decides whether "+" means a space; "%2F" is decoded either way.
  EXPECT_EQ(PercentDecode("a%2Fb+c", false).value_or("?"), "a/b+c");
  EXPECT_EQ(PercentDecode("a+c", true).value_or("?"), "a c");
  for (const char* bad : {"%", "%4", "%zz", "a%g1"}) EXPECT_FALSE(PercentDecode(bad, false)) << bad;
  // The empty piece and the undecodable b are dropped, and c without "=" gets an empty value.
  // Pairs are split before decoding, so "x%3Dy" keeps its "=" in the value. Repeated names stay,
  // in order.
  std::vector<KeyValue> q = ParseQuery("a=1&&b=%zz&c&d=x%3Dy&a=2");
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(q[0], KeyValue("a", "1"));
  EXPECT_EQ(q[1], KeyValue("c", ""));
  EXPECT_EQ(q[2], KeyValue("d", "x=y"));
  EXPECT_EQ(q[3], KeyValue("a", "2"));
}

TEST(Router, OnlyHandlersThatMayBlockGoToWorkers) {
  Router r;
  RouterGroup g = r.Group("/v1");
  g.GET("/slow", [](Context&) {});
  g.Handle("GET", "/status", [](Context&) {}, Lane::kQuick);
  g.Handle("GET", "/search", [](Context&) {}, Lane::kSlow);
  // Asks only for the placement; no handler runs. A route added without a lane, like "/slow",
  // counts as one that may block.
  auto where = [&](const char* target) {
    Request req;
    req.method = "GET";
    req.SetTarget(target);
    return r.PlacementFor(req);
  };
  EXPECT_EQ(where("/v1/slow"), Router::Placement::kWorker);
  EXPECT_EQ(where("/v1/status"), Router::Placement::kInline);
  EXPECT_EQ(where("/v1/search"), Router::Placement::kSlowWorker);
  EXPECT_EQ(where("/index.html"), Router::Placement::kInline);  // global middleware only
}

}  // namespace
}  // namespace korva::web

// Small GETs through SimpleRest against a cpp-httplib server in this
// process, connections reused. Run with --serve to only serve (for the curl
// baseline in curl_loop.sh).
#include <httplib.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include <boost/json.hpp>

#include "rest/simple_rest.h"

namespace {

// Both modes answer with this fixed body through the same Server: the benchmark threads share one
// for the whole process, while --serve keeps one in main until getchar returns. Each timed
// iteration is a full loopback round trip plus the parsing of this JSON.
constexpr char kAnswer[] =
    R"({"errcode":0,"errmsg":"success","data":{"id":5,"job_name":"docs","version":3}})";

struct Server {
  httplib::Server svr;
  std::thread thread;
  int port = 0;
  Server() {
    svr.Get(".*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kAnswer, "application/json");
    });
    // A low limit would make the server close connections mid-run, and the reconnects would be
    // timed too.
    svr.set_keep_alive_max_count(1000000);
    svr.set_tcp_nodelay(true);
    // Binding before the thread starts means the port is known, and written, before anyone can
    // read it.
    port = svr.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { svr.listen_after_bind(); });
    while (!svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() makes listen_after_bind() return, so the join can finish; destroying a thread still
  // joinable would terminate the process.
  ~Server() {
    svr.stop();
    thread.join();
  }
};

struct Job {
  std::int64_t ID = 0;
  std::string JobName;
  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v("id", s.ID);
    v("job_name", s.JobName);
  }
};

void BM_SimpleRestGet(benchmark::State& state) {
  // The first thread here builds the server while the others wait, so each sees a set port.
  static Server server;
  // One client for every benchmark thread, as the agent's threads share one.
  static korva::rest::HttpClient client(
      korva::rest::ClientOptions{std::chrono::seconds(30), 1 << 20,
                                 korva::rest::Routing{korva::rest::Routing::Kind::kDirect, ""}});
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/v1/job/5";
  for (auto _ : state) {
    boost::json::value out;
    korva::Status s = korva::rest::SimpleRest(url, client)
                          .BearerToken("token")
                          .Header("User-Agent", "bench")
                          .Get()
                          .Result(out);
    if (!s.ok()) state.SkipWithError(s.error().Errmsg.c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall time counts the wait for the answer, which the calling thread's CPU time would miss.
BENCHMARK(BM_SimpleRestGet)->UseRealTime()->MinTime(2.0)->Threads(1)->Threads(4);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--serve") == 0) {
    Server server;
    std::printf("%d\n", server.port);
    // A piped stdout is block-buffered, so without the flush a script would wait for the port
    // while getchar blocks.
    std::fflush(stdout);
    std::getchar();  // serve until standard input closes
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}

// A snapshot's folders and search through the console's routes, on a large
// snapshot, in one run:
//   - the first folder answer after a cold start (nothing cached: an
//     incomplete answer from restic's listing of that folder alone), at
//     the top and deep in the tree, and the time until the whole listing
//     is there (the status route polled), against bare "restic ls --json
//     --no-lock" of the whole snapshot with the same arguments and
//     environment (output to the null device);
//   - resident bytes per entry of the listing with its index;
//   - opening random folders (and the largest) at the route, JSON included;
//   - opening a folder of 100,000 entries (a made-up listing);
//   - searches over every entry at the route.
// Requests go over loopback to the console served in this process, each on
// a connection of its own.
//
// Usage: index_bench REPO PASSWORD SNAPSHOT CACHE_DIR [ROUNDS [DEEP_FOLDER]]
// (bench/browse/run.sh makes the repository and passes these.)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "browse/snapshot_listing.h"
#include "common/process.h"
#include "listing_bench_support.h"
#include "restic/listing.h"
#include "restic/restic.h"
#include "support/http_client.h"
#include "web/console.h"
#include "web/handlers/routes.h"
#include "web/identity.h"

namespace {

using namespace korva;
using namespace korva::bench;

constexpr char kJwtSecret[] =
    "bench-jwt-secret-0123456789abcdef0123456789abcdef0123456789abcdef01234567";

double Quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// A query value as the console's pages send it.
std::string Escape(const std::string& text) {
  return boost::urls::encode(text, boost::urls::unreserved_chars + '/');
}

// The console's routes over one snapshot listing, served on a thread.
class Served {
 public:
  explicit Served(services::SnapshotListing* listing) {
    web::ConsoleOptions o;
    o.listen = "127.0.0.1:0";
    o.env = "pro";
    o.static_dir = "/nonexistent";
    o.jwt_secret = kJwtSecret;
    o.session_secret = "bench-sess";
    o.routes =
        web::handlers::ConsoleRoutes({.explore = web::handlers::ExploreDeps{nullptr, listing}});
    Result<std::unique_ptr<web::Console>> c = web::Console::Create(std::move(o));
    if (!c.ok() || !(*c)->Listen().ok()) {
      std::fprintf(stderr, "the console does not start\n");
      std::exit(1);
    }
    console_ = std::move(*c);
    thread_ = std::thread([this] { (void)console_->Serve(); });
    token_ = "Bearer " +
             *web::SignToken(web::LoginClaims({1, 2, "api-token", "bench"}, std::time(nullptr)),
                             kJwtSecret);
  }
  ~Served() {
    console_->Stop();
    thread_.join();
  }

  // The answer's "data", timed; exits on any failure.
  boost::json::object Get(const std::string& target, double* ms) {
    const SteadyClock::time_point t0 = SteadyClock::now();
    // A cold listing takes as long as restic does.
    testing::HttpResponse r = testing::ParseResponse(testing::RawExchange(
        console_->port(),
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + token_ +
            "\r\nConnection: close\r\n\r\n",
        std::chrono::minutes(10)));
    *ms = Ms(SteadyClock::now() - t0);
    if (r.status != 200) {
      std::fprintf(stderr, "%s: HTTP %d %s\n", target.c_str(), r.status,
                   r.body.substr(0, 200).c_str());
      std::exit(1);
    }
    return boost::json::parse(r.body).as_object()["data"].as_object();
  }

 private:
  std::unique_ptr<web::Console> console_;
  std::thread thread_;
  std::string token_;
};

// A made-up listing of one folder of `n` files.
class WideRun : public services::ListingRun {
 public:
  explicit WideRun(int n) : n_(n) {}
  std::string Read() override {
    std::string out;
    for (int end = std::min(n_, next_ + 1000); next_ < end; ++next_) {
      out += R"({"name":"file)" + std::to_string(next_) +
             R"(.dat","type":"file","path":"/wide/file)" + std::to_string(next_) +
             R"(.dat","size":)" + std::to_string((next_ * 7919) % 100003) +
             R"(,"mtime":"2024-05-01T10:20:30.5Z"})"
             "\n";
    }
    return out;
  }
  Status Wait() override { return OkStatus(); }

 private:
  const int n_;
  int next_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s REPO PASSWORD SNAPSHOT CACHE_DIR [ROUNDS]\n", argv[0]);
    return 2;
  }
  const config::RepoSection repo = BenchRepo(argv[1], argv[2], argv[4]);
  const std::string big = argv[3];
  const int rounds = argc > 5 ? std::atoi(argv[5]) : 3;
  const std::string deep = argc > 6 ? argv[6] : "/";

  Result<std::string> program = restic::BinaryPath();
  if (!program.ok()) return 1;
  const std::string folder = "/v1/snapshot/" + big + "/folder?path=";

  // Cold start: rounds alternate between bare restic and the first folder
  // answer of a fresh listing, so a slow moment of the machine hits both.
  std::vector<double> bare, first, first_deep, complete;
  int incomplete = 0;  // first answers that came before the whole listing
  for (int r = 0; r < rounds; ++r) {
    const double bare_ms = BareListingMs(*program, repo, big);
    if (bare_ms < 0) {
      std::fprintf(stderr, "bare restic failed\n");
      return 1;
    }
    bare.push_back(bare_ms);
    for (const std::string& at : {std::string("/"), deep}) {
      auto listing = MakeListing(repo);
      Served served(listing.get());
      const SteadyClock::time_point t0 = SteadyClock::now();
      double ms = 0;
      boost::json::object data = served.Get(folder + Escape(at), &ms);
      incomplete += data["complete"].as_bool() ? 0 : 1;
      (at == "/" ? first : first_deep).push_back(ms);
      if (at != "/") continue;
      // The console polls the status route until the listing is there.
      for (double poll = 0;;) {
        if (served.Get("/v1/snapshot/" + big + "/status", &poll)["complete"].as_bool()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      complete.push_back(Ms(SteadyClock::now() - t0));
    }
  }

  // What follows restic's end: reading its last lines and the index. The
  // output is read once whole, then fed to a builder and indexed, timed.
  double feed_ms = 0, finish_ms = 0;
  {
    process::Options o;
    o.program = *program;
    o.args = restic::LsArgs(big, {});
    o.env = restic::getEnviron(services::ToolRepo(repo));
    o.stdout_mode = process::Stream::kCollect;
    Result<process::Finished> done = process::Run(o);
    if (!done.ok() || !done->status.success()) return 1;
    services::ListingBuilder builder;
    restic::LsReader reader([&builder](const restic::LsEntry* e) { builder.Add(e); });
    SteadyClock::time_point t0 = SteadyClock::now();
    reader.Feed(done->out);
    reader.Finish();
    SteadyClock::time_point t1 = SteadyClock::now();
    std::shared_ptr<const services::Listing> l = builder.Finish();
    feed_ms = Ms(t1 - t0);
    finish_ms = Ms(SteadyClock::now() - t1);
  }

  // Memory: a fresh service, measured before and after the listing is kept.
  const long before = Resident();
  auto listing = MakeListing(repo);
  Result<std::shared_ptr<const services::Listing>> whole = listing->Get(big);
  if (!whole.ok()) return 1;
  const long after = Resident();
  const std::int64_t total = (*whole)->total();
  const double per_entry = static_cast<double>(after - before) / static_cast<double>(total);
  const double accounted = static_cast<double>(listing->CachedBytes()) / static_cast<double>(total);

  // Every folder of the snapshot, and the one with most entries.
  std::vector<std::string> folders = {"/"};
  for (std::int64_t p = 1; p <= (*whole)->pages(); ++p) {
    for (const services::SnapshotFile& f : (*whole)->Page(p)) {
      if (f.Type == "dir") folders.push_back(f.Path);
    }
  }
  std::string largest = "/";
  std::int64_t largest_total = 0;
  for (const std::string& f : folders) {
    std::optional<services::FolderPage> p = (*whole)->Folder(f, services::FolderSort::kName, 1);
    if (p && p->total > largest_total) {
      largest_total = p->total;
      largest = f;
    }
  }

  Served served(listing.get());
  std::mt19937 random(22);
  const char* sorts[] = {"name", "size", "time"};
  std::vector<double> open, open_largest;
  for (int i = 0; i < 3000; ++i) {
    const std::string& f = folders[random() % folders.size()];
    double ms = 0;
    served.Get(folder + Escape(f) + "&sort=" + sorts[i % 3], &ms);
    open.push_back(ms);
  }
  for (int i = 0; i < 300; ++i) {
    double ms = 0;
    served.Get(folder + Escape(largest) + "&sort=" + sorts[i % 3] + "&curPage=" +
                   std::to_string(1 + i % std::max<std::int64_t>(1, (largest_total + 99) / 100)),
               &ms);
    open_largest.push_back(ms);
  }

  std::string alternating;  // "a?a?...a?b": each start once went far
  for (int i = 0; i < 500; ++i) alternating += "a?";
  alternating += "b";
  std::map<std::string, std::pair<double, std::int64_t>> searches;
  for (const std::string& q :
       {std::string("file5"), std::string("SUB12*file?.txt"), std::string("dir0*7"),
        std::string("no-such-name"), std::string(1024, '?'), alternating}) {
    std::vector<double> times;
    std::int64_t found = 0;
    for (int i = 0; i < 5; ++i) {
      double ms = 0;
      boost::json::object data = served.Get("/v1/snapshot/" + big + "/search?q=" + Escape(q), &ms);
      found = data["total"].as_int64();
      times.push_back(ms);
    }
    searches[q.size() > 16 ? q.substr(0, 6) + "...(" + std::to_string(q.size()) + " B)" : q] = {
        *std::max_element(times.begin(), times.end()), found};
  }

  // Long paths: 6,000 entries of 3.8 KB each, searched with patterns of
  // many "?" (once the square of the path's length per entry).
  std::vector<std::pair<std::string, double>> long_paths;
  {
    services::ListingBuilder b;
    restic::LsReader reader([&b](const restic::LsEntry* e) { b.Add(e); });
    for (int i = 0; i < 6000; ++i) {
      const std::string path = "/" + std::string(3800, 'a') + "/f" + std::to_string(i);
      reader.Feed(R"({"name":"f)" + std::to_string(i) + R"(","type":"file","path":")" + path +
                  "\"}\n");
    }
    reader.Finish();
    std::shared_ptr<const services::Listing> deep = b.Finish();
    for (const std::string& q :
         {std::string(1024, '?'), std::string(10240, '?'), alternating, std::string("a*b*c*d")}) {
      const auto start = std::chrono::steady_clock::now();
      const std::int64_t n = deep->Search(services::SearchPattern(q), 1).total;
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      long_paths.emplace_back(std::to_string(q.size()) + " B, " + std::to_string(n) + " found", ms);
    }
  }

  // One folder of 100,000 entries, from a made-up listing.
  services::SnapshotListingOptions wo;
  wo.repo = [repo] { return Result<config::RepoSection>(repo); };
  wo.tuning = [] { return std::vector<std::string>{}; };
  wo.tool.binary_path = [] { return Result<std::string>(std::string("/bin/true")); };
  wo.tool.environ = [](const restic::Repo&) { return std::vector<std::string>{}; };
  wo.tool.start = [](const process::Options&) -> Result<std::unique_ptr<services::ListingRun>> {
    return std::unique_ptr<services::ListingRun>(std::make_unique<WideRun>(100000));
  };
  services::SnapshotListing wide(std::move(wo));
  std::vector<double> open_wide;
  {
    Served wide_served(&wide);
    double ms = 0;
    wide_served.Get("/v1/snapshot/00000000/folder?path=/wide", &ms);  // lists once
    for (int i = 0; i < 60; ++i) {
      wide_served.Get("/v1/snapshot/00000000/folder?path=/wide&sort=" + std::string(sorts[i % 3]) +
                          "&curPage=" + std::to_string(i % 2 ? 1000 : 1 + i * 13),
                      &ms);
      open_wide.push_back(ms);
    }
  }

  std::printf("entries: %lld in %zu folders, rounds: %d\n", static_cast<long long>(total),
              folders.size(), rounds);
  std::printf(
      "first folder (cold, /): %8.1f ms   bare restic ls: %8.1f ms   ratio %.3f (target <= 0.3)\n",
      Quantile(first, 0.5), Quantile(bare, 0.5), Quantile(first, 0.5) / Quantile(bare, 0.5));
  std::printf("first folder (cold, %s): %8.1f ms   ratio %.3f (target <= 0.3)\n", deep.c_str(),
              Quantile(first_deep, 0.5), Quantile(first_deep, 0.5) / Quantile(bare, 0.5));
  std::printf("first answers incomplete: %d of %d\n", incomplete, 2 * rounds);
  std::printf("whole listing there (cold): %8.1f ms   ratio %.3f (target <= 1.0)\n",
              Quantile(complete, 0.5), Quantile(complete, 0.5) / Quantile(bare, 0.5));
  std::printf(
      "reading the output:  %8.1f ms, the index after it: %.1f ms (no target; both "
      "inside the first folder's time)\n",
      feed_ms, finish_ms);
  std::printf("resident / entry:    %8.1f B (listing's own count %.1f B) (target <= 100 B)\n",
              per_entry, accounted);
  std::printf(
      "open folder:         %8.3f ms p99 (p50 %.3f, max %.3f) over %zu random folders "
      "(target p99 <= 5 ms)\n",
      Quantile(open, 0.99), Quantile(open, 0.5), Quantile(open, 1.0), open.size());
  std::printf(
      "open largest folder: %8.3f ms p99 (max %.3f), %s with %lld entries "
      "(target p99 <= 5 ms)\n",
      Quantile(open_largest, 0.99), Quantile(open_largest, 1.0), largest.c_str(),
      static_cast<long long>(largest_total));
  std::printf("open 100,000-entry folder: %8.3f ms p99 (p50 %.3f)\n", Quantile(open_wide, 0.99),
              Quantile(open_wide, 0.5));
  for (const auto& [q, r] : searches) {
    std::printf("search %-16s %8.1f ms max of 5, %lld found (target <= 50 ms)\n",
                ("\"" + q + "\":").c_str(), r.first, static_cast<long long>(r.second));
  }
  for (const auto& [what, ms] : long_paths) {
    std::printf("search 6,000 paths of 3.8 KB, pattern of %s: %8.1f ms\n", what.c_str(), ms);
  }
  return 0;
}

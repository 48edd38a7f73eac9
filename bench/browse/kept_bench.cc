// Listings kept on disk and listed ahead, on a large snapshot, against bare
// "restic ls --json" of it. One phase a process, so that each resident
// figure is its own (kept.sh runs them in turn):
//
//   kept_bench list  REPO PASSWORD SNAPSHOT CACHE DIR  lists, keeps the file
//   kept_bench open  REPO PASSWORD SNAPSHOT CACHE DIR  after a restart
//   kept_bench ahead REPO PASSWORD SNAPSHOT CACHE DIR  listed ahead, then opened
//
// Each prints its figures against their targets.
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "browse/listing_ahead.h"
#include "browse/listing_store.h"
#include "listing_bench_support.h"

namespace korva::bench {
namespace {

void Figure(const char* what, double value, const char* unit, const char* target, bool met) {
  std::printf("%-58s %12.3f %-6s target %-12s %s\n", what, value, unit, target,
              met ? "met" : "MISSED");
}

double CpuSeconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::unique_ptr<services::SnapshotListing> Listing(const config::RepoSection& repo,
                                                   services::KeptListings* kept) {
  services::SnapshotListingOptions o;
  o.repo = [repo] { return Result<config::RepoSection>(repo); };
  o.tuning = [] { return std::vector<std::string>{}; };
  o.kept = kept;
  return std::make_unique<services::SnapshotListing>(std::move(o));
}

int Main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s list|open|ahead REPO PASSWORD SNAPSHOT CACHE DIR\n", argv[0]);
    return 2;
  }
  const std::string phase = argv[1], snapshot = argv[4], dir = argv[6];
  const config::RepoSection repo = BenchRepo(argv[2], argv[3], argv[5]);
  Result<std::string> restic = restic::BinaryPath();
  if (!restic.ok()) return 1;

  const double bare = BareListingMs(*restic, repo, snapshot);
  std::printf("bare restic ls --json: %.0f ms\n", bare);

  if (phase == "list") {
    std::filesystem::remove_all(dir);
    services::ListingStore store({.dir = dir});
    auto listing = Listing(repo, &store);
    const long before = Resident();
    const auto t0 = SteadyClock::now();
    auto l = listing->Get(snapshot);
    const double listed = Ms(SteadyClock::now() - t0);
    if (!l.ok()) return 1;
    // Before the file is written: what the listing made by restic takes.
    std::printf("resident after listing by restic: %.1f B per entry (the listing's own count %.1f B)\n",
                static_cast<double>(Resident() - before) / static_cast<double>((*l)->total()),
                static_cast<double>((*l)->MemoryBytes()) / static_cast<double>((*l)->total()));
    // The file is written by the store's thread after the listing answered.
    const auto t1 = SteadyClock::now();
    store.Flush();
    const double written = Ms(SteadyClock::now() - t1);
    const double entries = static_cast<double>((*l)->total());
    std::printf("listing: %.0f entries in %.0f ms; file written in %.0f ms\n", entries, listed,
                written);
    Figure("file on disk, bytes per entry", static_cast<double>(store.Bytes()) / entries, "B",
           "<= 60", static_cast<double>(store.Bytes()) / entries <= 60);
    Figure("writing the file / the listing's time", written / listed, "x", "<= 0.05",
           written / listed <= 0.05);
    return 0;
  }

  if (phase == "open") {
    const long before = Resident();
    const auto t0 = SteadyClock::now();
    services::ListingStore store({.dir = dir});
    auto listing = Listing(repo, &store);
    auto l = listing->Get(snapshot);
    if (!l.ok() || !(*l)->Folder("/", services::FolderSort::kName, 1)) return 1;
    const double opened = Ms(SteadyClock::now() - t0);
    const double entries = static_cast<double>((*l)->total());
    const double resident = static_cast<double>(Resident() - before) / entries;
    Figure("first folder after a restart (in process) / bare ls", opened / bare, "x", "<= 0.02",
           opened / bare <= 0.02);
    std::printf("  (%.1f ms)\n", opened);
    // Resident figures carry the process's own growth (malloc's arenas,
    // pages of code first touched): compare with the "list" phase's, taken
    // the same way for the listing made by restic.
    const double own = static_cast<double>((*l)->MemoryBytes()) / entries;
    Figure("memory of the listing read back, bytes per entry", own, "B", "<= 82", own <= 82);
    std::printf("  (resident grew by %.1f B per entry; see the list phase's for restic's)\n",
                resident);
    return 0;
  }

  if (phase == "ahead") {
    std::filesystem::remove_all(dir);
    services::ListingStore store({.dir = dir});
    auto listing = Listing(repo, &store);
    const double own0 = CpuSeconds(RUSAGE_SELF), kids0 = CpuSeconds(RUSAGE_CHILDREN);
    {
      services::ListingAhead ahead(
          {.list = [&](const std::string& id) { return listing->Prefetch(id); }});
      ahead.Queue(1, snapshot);
      ahead.Flush();
    }
    store.Flush();
    const double cpu = CpuSeconds(RUSAGE_SELF) - own0 + CpuSeconds(RUSAGE_CHILDREN) - kids0;
    auto l = listing->Get(snapshot);
    if (!l.ok()) return 1;
    const double entries = static_cast<double>((*l)->total());
    std::printf("listed ahead: %.2f s of processor (agent and restic), %.2f s per 100,000 entries\n",
                cpu, cpu * 1e5 / entries);
    // The newest run's first folders, as the console opens them.
    std::vector<double> ms;
    const std::vector<std::string> folders = {"/", (*l)->Page(1).front().Path};
    for (int i = 0; i < 1000; ++i) {
      const auto t0 = SteadyClock::now();
      auto again = listing->Get(snapshot.substr(0, 8));
      auto page = (*again)->Folder(folders[i % folders.size()], services::FolderSort::kName, 1);
      ms.push_back(Ms(SteadyClock::now() - t0));
      if (!page) return 1;
    }
    std::sort(ms.begin(), ms.end());
    Figure("first folder of the run listed ahead, p99", ms[ms.size() * 99 / 100], "ms", "<= 5",
           ms[ms.size() * 99 / 100] <= 5);
    return 0;
  }
  return 2;
}

}  // namespace
}  // namespace korva::bench

int main(int argc, char** argv) { return korva::bench::Main(argc, argv); }

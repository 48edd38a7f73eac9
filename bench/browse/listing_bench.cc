// The snapshot listing on a large snapshot, in one run:
//   - time to the first page against bare "restic ls --json --no-lock" with
//     the same arguments and environment (output to the null device);
//   - later pages from the cache;
//   - resident bytes per cached entry;
//   - switching back to a cached snapshot after another one.
//
// Usage: listing_bench REPO PASSWORD SNAPSHOT SMALL_SNAPSHOT CACHE_DIR [ROUNDS]
// (bench/browse/run.sh makes the repository and passes these.)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "browse/snapshot_listing.h"
#include "listing_bench_support.h"
#include "restic/restic.h"

namespace {

using namespace korva;
using namespace korva::bench;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s REPO PASSWORD SNAPSHOT SMALL_SNAPSHOT CACHE_DIR [ROUNDS]\n",
                 argv[0]);
    return 2;
  }
  const config::RepoSection repo = BenchRepo(argv[1], argv[2], argv[5]);
  const std::string big = argv[3], small = argv[4];
  const int rounds = argc > 6 ? std::atoi(argv[6]) : 3;

  Result<std::string> program = restic::BinaryPath();
  if (!program.ok()) return 1;

  // Rounds alternate between bare restic and the listing, so a slow moment
  // of the machine hits both.
  std::vector<double> bare, first;
  std::int64_t total = 0;
  for (int r = 0; r < rounds; ++r) {
    const double bare_ms = BareListingMs(*program, repo, big);
    if (bare_ms < 0) {
      std::fprintf(stderr, "bare restic failed\n");
      return 1;
    }
    bare.push_back(bare_ms);

    auto listing = MakeListing(repo);
    const SteadyClock::time_point t0 = SteadyClock::now();
    Result<services::SnapshotPage> p = listing->GetSnapshotFile(big, 1);
    first.push_back(Ms(SteadyClock::now() - t0));
    if (!p.ok()) {
      std::fprintf(stderr, "listing failed: %s\n", p.error().Errmsg.c_str());
      return 1;
    }
    total = p->total;
  }

  // Memory: a fresh service, measured before and after the listing is kept.
  const long before = Resident();
  auto listing = MakeListing(repo);
  if (!listing->GetSnapshotFile(big, 1).ok()) return 1;
  const long after = Resident();
  const double per_entry = static_cast<double>(after - before) / static_cast<double>(total);
  const double accounted = static_cast<double>(listing->CachedBytes()) / static_cast<double>(total);

  // Later pages, all over the listing.
  const std::int64_t pages = (total + 99) / 100;
  std::vector<double> later;
  for (std::int64_t page = 2; page <= pages; page += std::max<std::int64_t>(1, pages / 500)) {
    SteadyClock::time_point t0 = SteadyClock::now();
    Result<services::SnapshotPage> p = listing->GetSnapshotFile(big, page);
    later.push_back(Ms(SteadyClock::now() - t0));
    if (!p.ok() || p->files.empty()) return 1;
  }

  // Switching: another snapshot, then back to the large one.
  if (!listing->GetSnapshotFile(small, 1).ok()) return 1;
  std::vector<double> back;
  for (int i = 0; i < 20; ++i) {
    SteadyClock::time_point t0 = SteadyClock::now();
    Result<services::SnapshotPage> p = listing->GetSnapshotFile(i % 2 ? small : big, 7);
    back.push_back(Ms(SteadyClock::now() - t0));
    if (!p.ok()) return 1;
  }

  std::printf("entries: %lld (%lld pages), rounds: %d\n", static_cast<long long>(total),
              static_cast<long long>(pages), rounds);
  std::printf(
      "first page:        %8.1f ms   bare restic ls: %8.1f ms   ratio %.3f (target <= 1.05)\n",
      Median(first), Median(bare), Median(first) / Median(bare));
  std::printf("later pages:       %8.3f ms median, %.3f ms max over %zu pages (target < 1 ms)\n",
              Median(later), *std::max_element(later.begin(), later.end()), later.size());
  std::printf("resident / entry:  %8.1f B (listing's own count %.1f B) (target <= 120 B)\n",
              per_entry, accounted);
  std::printf("switch back:       %8.3f ms median, %.3f ms max (target < 5 ms)\n", Median(back),
              *std::max_element(back.begin(), back.end()));
  return 0;
}

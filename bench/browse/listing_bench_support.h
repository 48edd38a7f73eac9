// What the listing benchmarks share: the repository named on the command
// line, fresh listing services over it, bare "restic ls --json" timed, and
// the process's resident bytes.
#pragma once

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "browse/snapshot_listing.h"
#include "common/process.h"
#include "config/config.h"
#include "device/restic_repo.h"
#include "restic/restic.h"

namespace korva::bench {

using SteadyClock = std::chrono::steady_clock;

inline double Ms(SteadyClock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Resident bytes of this process, after giving freed memory back.
inline long Resident() {
  malloc_trim(0);
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// The repository at `endpoint`; restic's cache goes to `cache_dir`.
inline config::RepoSection BenchRepo(const char* endpoint, const char* password,
                                     const char* cache_dir) {
  config::RepoSection repo;
  repo.Endpoint = endpoint;
  repo.Password = password;
  repo.SignatureType = "S3v4";
  setenv("XDG_CACHE_HOME", cache_dir, 1);
  return repo;
}

// A listing service with nothing cached.
inline std::unique_ptr<services::SnapshotListing> MakeListing(const config::RepoSection& repo) {
  services::SnapshotListingOptions o;
  o.repo = [repo] { return Result<config::RepoSection>(repo); };
  o.tuning = [] { return std::vector<std::string>{}; };
  return std::make_unique<services::SnapshotListing>(std::move(o));
}

// Milliseconds of bare "restic ls --json" of `snapshot`, its output to the
// null device, with the listing's own arguments and environment; negative
// when restic fails.
inline double BareListingMs(const std::string& program, const config::RepoSection& repo,
                            const std::string& snapshot) {
  process::Options o;
  o.program = program;
  o.args = restic::LsArgs(snapshot, {});
  o.env = restic::getEnviron(services::ToolRepo(repo));
  o.stdout_mode = process::Stream::kNull;
  const SteadyClock::time_point t0 = SteadyClock::now();
  Result<process::Finished> done = process::Run(o);
  const double ms = Ms(SteadyClock::now() - t0);
  return done.ok() && done->status.success() ? ms : -1;
}

}  // namespace korva::bench

// Runs a job when files under its sources change: watches the source trees
// with inotify and, at each tick, runs the job when something changed since
// the last run (and once at the first tick).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace korva::services {

class JobRunner;

// The paths inside a job's source text: the pieces between double quotes
// (the second, fourth, ...), taken as they stand.
std::vector<std::string> RealtimeSourcePaths(const std::string& source_text);

struct RealtimeOptions {
  std::chrono::milliseconds tick{std::chrono::seconds(10)};
  size_t queue_capacity = 10000;
  // Called once on the watcher's thread when the source trees are watched,
  // with the number of watches in place.
  std::function<void(size_t watches)> on_watching;
};

// Watches until `stop` is requested. Returns at once (after logging) when
// the watcher can't be created: the job then has no watcher, everything
// else goes on.
void WatchRealtime(std::shared_ptr<JobRunner> runner, std::string source_text,
                   std::stop_token stop, RealtimeOptions options = {});

// How many WatchRealtime calls are running in this process now.
size_t RunningRealtimeWatchers();

}  // namespace korva::services

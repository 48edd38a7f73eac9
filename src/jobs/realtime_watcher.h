// Runs a job when files under its sources change: watches the source trees
// with inotify and, at each tick, runs the job when something changed since
// the last run (and once at the first tick).
//
// inotify is not recursive, so every directory below a source gets a watch
// of its own. A directory that appears in a watched tree (made, or moved in)
// is walked and its whole subtree watched; files written in it before its
// watch was in place are never reported, so the walk itself counts as a
// change. When the kernel's event queue overflows, events were lost: every
// source is walked again and the job counts as changed. The dumps and
// archives that database runs write into their folder (marked in the
// OwnFiles the watcher is given) are no change.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace korva::services {

class JobRunner;
class OwnFiles;

// The paths inside a job's source text: the pieces between double quotes
// (the second, fourth, ...), taken as they stand.
std::vector<std::string> RealtimeSourcePaths(const std::string& source_text);

struct RealtimeOptions {
  std::chrono::milliseconds tick{std::chrono::seconds(10)};
  // While no watcher can be created (the per-user limit of inotify
  // instances is reached, for one), the job runs this often instead, and
  // creating the watcher is tried again at every tick.
  std::chrono::milliseconds unwatched_period{std::chrono::hours(1)};
  // Called on the watcher's thread each time the source trees have been
  // walked (when watching starts, and again after an overflow), with the
  // number of watches in place.
  std::function<void(size_t watches)> on_watching;
  // Creates the inotify instance: a non-blocking, close-on-exec descriptor,
  // or -1 with errno set. Empty: inotify_init1.
  std::function<int()> open_inotify;
  // The agent's own files, passed over; none when unset.
  const OwnFiles* own_files = nullptr;
};

// What the watcher drives. Both callables are called on the watcher's
// thread; `run` must not wait for the run to end.
struct RealtimeJob {
  std::int64_t id = 0;  // for log lines
  std::function<void()> run;
  std::function<bool()> is_running;
};

// Watches until `stop` is requested.
void WatchRealtime(RealtimeJob job, std::string source_text, std::stop_token stop,
                   RealtimeOptions options = {});

// The same for an installed runner: runs it with `JobRunner::Run` unless its
// status is "running".
void WatchRealtime(std::shared_ptr<JobRunner> runner, std::string source_text, std::stop_token stop,
                   RealtimeOptions options = {});

// How many WatchRealtime calls are running in this process now.
size_t RunningRealtimeWatchers();

}  // namespace korva::services

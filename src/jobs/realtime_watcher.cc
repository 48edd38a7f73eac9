#include "jobs/realtime_watcher.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <absl/time/time.h>
#include <glog/logging.h>

#include "jobs/dump_files.h"
#include "jobs/job_runner.h"

namespace korva::services {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_DELETE_SELF |
                           IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF | IN_ATTRIB;

std::atomic<size_t> g_running{0};

std::string Join(const std::string& dir, const char* name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// One inotify instance and the directory behind each of its watches.
class Watcher {
 public:
  struct Drained {
    bool changed = false;
    bool overflow = false;  // the kernel dropped events
  };

  Watcher(int fd, const OwnFiles* own_files) : fd_(fd), own_files_(own_files) {}
  ~Watcher() { ::close(fd_); }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Watches every root and every directory below it, and drops the watches
  // of directories no longer met (their removal may have been among the
  // events an overflow lost).
  void WatchRoots(const std::vector<std::string>& roots) {
    std::unordered_set<int> seen;
    for (const std::string& root : roots) AddTree(root, /*root=*/true, &seen);
    for (auto it = paths_.begin(); it != paths_.end();) {
      if (seen.contains(it->first)) {
        ++it;
        continue;
      }
      ::inotify_rm_watch(fd_, it->first);
      auto w = wds_.find(it->second);
      if (w != wds_.end() && w->second == it->first) wds_.erase(w);
      it = paths_.erase(it);
    }
  }

  // Reads and handles what the kernel has, until it has no more or `until`
  // has passed (a tree that never stops changing must not hold off ticks).
  Drained Drain(Clock::time_point until) {
    alignas(inotify_event) char buf[64 * 1024];
    Drained out;
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return out;
      for (char* p = buf; p < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        p += sizeof(inotify_event) + e->len;
        Handle(*e, out);
      }
      if (Clock::now() >= until) return out;
    }
  }

  int fd() const { return fd_; }
  size_t size() const { return paths_.size(); }

 private:
  void Handle(const inotify_event& e, Drained& out) {
    if (e.mask & IN_Q_OVERFLOW) {
      out.overflow = true;
      return;
    }
    auto it = paths_.find(e.wd);
    if (it == paths_.end()) return;
    if (e.mask & IN_IGNORED) {  // the kernel dropped the watch
      Forget(it);
      return;
    }
    // A database job's run writes its dump and archive into the folder it
    // watches; counting them would run the job again and again.
    if (e.len > 0 && !(e.mask & IN_ISDIR) && own_files_ != nullptr &&
        own_files_->Contains(it->second, e.name)) {
      return;
    }
    if (e.mask & (IN_CREATE | IN_MOVED_TO)) {
      // Whatever was made inside a new directory before its watch was in
      // place was never reported; the walk finds it.
      if (e.mask & IN_ISDIR) AddTree(Join(it->second, e.name), /*root=*/false, nullptr);
      out.changed = true;
    } else if (e.mask & (IN_MODIFY | IN_CLOSE_WRITE)) {
      out.changed = true;
    } else if (e.mask & (IN_DELETE | IN_DELETE_SELF | IN_MOVED_FROM | IN_MOVE_SELF)) {
      Remove(e.len > 0 ? Join(it->second, e.name) : it->second);
      out.changed = true;
    }
  }

  int Add(const std::string& path, uint32_t flags) {
    int wd = ::inotify_add_watch(fd_, path.c_str(), kMask | flags);
    if (wd < 0) {
      // Gone again, or no longer a directory, before it could be watched.
      if (errno != ENOENT && errno != ENOTDIR) {
        LOG(ERROR) << "watch " << path << ": " << std::strerror(errno);
      }
      return -1;
    }
    auto [it, added] = paths_.try_emplace(wd, path);
    if (!added && it->second != path) {  // the same directory under a new name
      auto w = wds_.find(it->second);
      if (w != wds_.end() && w->second == wd) wds_.erase(w);
      it->second = path;
    }
    wds_[path] = wd;
    return wd;
  }

  void Remove(const std::string& path) {
    auto w = wds_.find(path);
    if (w == wds_.end()) return;
    ::inotify_rm_watch(fd_, w->second);
    paths_.erase(w->second);
    wds_.erase(w);
  }

  void Forget(std::unordered_map<int, std::string>::iterator it) {
    auto w = wds_.find(it->second);
    // The name may already belong to a newer directory's watch.
    if (w != wds_.end() && w->second == it->first) wds_.erase(w);
    paths_.erase(it);
  }

  // `top` and every directory below it. A source root is taken through a
  // symbolic link; below it links are never followed. Reads each directory
  // once and asks for a file's type only when the directory entry doesn't
  // say it.
  void AddTree(const std::string& top, bool root, std::unordered_set<int>* seen) {
    if (root) {
      struct stat st;
      if (::stat(top.c_str(), &st) != 0) return;  // a source that isn't there
    }
    int wd = Add(top, root ? 0 : IN_DONT_FOLLOW | IN_ONLYDIR);
    if (wd < 0) return;
    if (seen != nullptr) seen->insert(wd);
    std::vector<std::string> pending{top};
    bool first = true;
    while (!pending.empty()) {
      std::string dir = std::move(pending.back());
      pending.pop_back();
      int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
      if (!(first && root)) flags |= O_NOFOLLOW;
      first = false;
      int dfd = ::open(dir.c_str(), flags);
      if (dfd < 0) continue;  // a file, or unreadable: watched, not entered
      DIR* d = ::fdopendir(dfd);
      if (d == nullptr) {
        ::close(dfd);
        continue;
      }
      while (dirent* e = ::readdir(d)) {
        const char* name = e->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        bool is_dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
          struct stat cst;
          is_dir = ::fstatat(dfd, name, &cst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(cst.st_mode);
        }
        if (!is_dir) continue;
        std::string child = Join(dir, name);
        int cwd = Add(child, IN_DONT_FOLLOW | IN_ONLYDIR);
        if (cwd < 0) continue;
        if (seen != nullptr) seen->insert(cwd);
        pending.push_back(std::move(child));
      }
      ::closedir(d);
    }
  }

  int fd_;
  const OwnFiles* own_files_;
  std::unordered_map<int, std::string> paths_;
  std::unordered_map<std::string, int> wds_;
};

}  // namespace

size_t RunningRealtimeWatchers() { return g_running.load(); }

std::vector<std::string> RealtimeSourcePaths(const std::string& source_text) {
  std::vector<std::string> out;
  size_t start = 0;
  int piece = 0;
  for (size_t i = 0; i <= source_text.size(); ++i) {
    if (i == source_text.size() || source_text[i] == '"') {
      if (piece % 2 == 1) out.push_back(source_text.substr(start, i - start));
      ++piece;
      start = i + 1;
    }
  }
  return out;
}

void WatchRealtime(RealtimeJob job, std::string source_text, std::stop_token stop,
                   RealtimeOptions options) {
  struct Running {
    Running() { ++g_running; }
    ~Running() { --g_running; }
  } running;
  if (!options.open_inotify) {
    options.open_inotify = [] { return ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC); };
  }
  const std::vector<std::string> roots = RealtimeSourcePaths(source_text);
  const std::string period = absl::FormatDuration(absl::FromChrono(options.unwatched_period));

  std::optional<Watcher> watcher;
  bool failing = false;      // creating the watcher failed, and that was logged
  Clock::time_point marked;  // when the job last counted as changed for lack of a watcher
  bool modified = true;      // the first tick runs the job
  // Returns whether the job is watched now.
  auto try_watch = [&] {
    int fd = options.open_inotify();
    if (fd < 0) {
      if (!failing) {
        LOG(ERROR) << "fail to create file watcher for job[" << job.id
                   << "]: " << std::strerror(errno) << "; the job runs every " << period
                   << " until it can be watched";
        failing = true;
        marked = Clock::now();
      }
      return false;
    }
    watcher.emplace(fd, options.own_files);
    watcher->WatchRoots(roots);
    if (failing) {
      LOG(INFO) << "file watcher for job[" << job.id << "] created, watching its sources again";
      failing = false;
      modified = true;  // what changed while nothing watched is unknown
    }
    if (options.on_watching) options.on_watching(watcher->size());
    return true;
  };
  try_watch();

  auto next_tick = Clock::now() + options.tick;
  while (!stop.stop_requested()) {
    Clock::time_point now = Clock::now();
    if (now >= next_tick) {
      next_tick += options.tick;
      if (next_tick <= now) next_tick = now + options.tick;  // fell behind: no burst of ticks
      if (!watcher && !try_watch() && now - marked >= options.unwatched_period) {
        modified = true;
        marked = now;
      }
      if (modified && !job.is_running()) {
        job.run();
        modified = false;
      }
      continue;
    }
    // Wake at least every 200 ms to notice a stop request.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - now);
    int timeout = static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, 200));
    pollfd p{watcher ? watcher->fd() : -1, POLLIN, 0};  // a negative fd is only slept on
    ::poll(&p, 1, timeout);
    if (stop.stop_requested()) break;  // a removed job never runs again
    if (!watcher || !(p.revents & POLLIN)) continue;
    Watcher::Drained d = watcher->Drain(next_tick);
    if (d.overflow) {
      watcher->WatchRoots(roots);
      if (options.on_watching) options.on_watching(watcher->size());
    }
    if (d.changed || d.overflow) modified = true;
  }
}

void WatchRealtime(std::shared_ptr<JobRunner> runner, std::string source_text, std::stop_token stop,
                   RealtimeOptions options) {
  RealtimeJob job;
  job.id = runner->job().ID;
  job.run = [runner] { runner->Run(); };
  job.is_running = [runner] { return runner->status() == kRunnerRunning; };
  WatchRealtime(std::move(job), std::move(source_text), stop, std::move(options));
}

}  // namespace korva::services

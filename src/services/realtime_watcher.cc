/*
 * Turns inotify events into runs of a job. WatchRealtime loads the source trees into a Watcher,
 * then loops: it waits for events, queues them and handles one per pass. An event doesn't start a
 * run itself but sets a flag; the run starts at the next tick that finds the flag set and the
 * runner not running, so a burst of changes costs one run. The Watcher and the queue are local to
 * the call and need no lock, while the count of running watchers is atomic because several calls
 * share it.
 */
#include "services/realtime_watcher.h"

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
#include <deque>
#include <unordered_map>

#include <glog/logging.h>

#include "services/job_runner.h"

namespace korva::services {
namespace {

// A watch on a directory reports changes to its direct entries but not to deeper ones, which is
// why AddTree sets one watch per directory.
constexpr uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_DELETE_SELF |
                           IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF | IN_ATTRIB;

std::atomic<size_t> g_running{0};

struct Event {
  std::string path;
  uint32_t mask;
};

// The two maps mirror each other: descriptor to path for reading events, path to descriptor for
// removing watches. A change to one has to be made in the other as well.
class Watcher {
 public:
  explicit Watcher(int fd) : fd_(fd) {}
  ~Watcher() { ::close(fd_); }

  void Add(const std::string& path) {
    int wd = ::inotify_add_watch(fd_, path.c_str(), kMask | IN_DONT_FOLLOW);
    // A path that can't be watched, for instance because the user's watch limit is reached, is
    // logged and left out; the rest of the tree is still added.
    if (wd < 0) {
      LOG(ERROR) << "watch " << path << ": " << std::strerror(errno);
      return;
    }
    auto [it, added] = paths_.try_emplace(wd, path);
    // The kernel gives the same descriptor for the same inode. If descriptor 5 stands for /a and
    // /b turns out to be that directory, the entry for /a is dropped and 5 now means /b.
    if (!added && it->second != path) {  // the same directory under a new name
      wds_.erase(it->second);
      it->second = path;
    }
    wds_[path] = wd;
  }

  void Remove(const std::string& path) {
    auto it = wds_.find(path);
    // Ordinary for a deleted file inside a watched directory, which has no watch of its own.
    if (it == wds_.end()) return;
    ::inotify_rm_watch(fd_, it->second);
    // Reads the descriptor through `it`, so it has to come before that entry is erased. The
    // kernel's later IN_IGNORED for the descriptor then finds no path and Read skips it.
    paths_.erase(it->second);
    wds_.erase(it);
  }

  // The root and every directory below it, without following links. Reads
  // each directory once and asks for a file's type only when the directory
  // entry doesn't say it.
  void AddTree(const std::string& root) {
    struct stat st;
    if (::lstat(root.c_str(), &st) != 0) return;
    Add(root);
    if (!S_ISDIR(st.st_mode)) return;
    // An explicit stack instead of recursion, so a deep tree can't exhaust the thread's stack.
    std::vector<std::string> pending{root};
    while (!pending.empty()) {
      std::string dir = std::move(pending.back());
      pending.pop_back();
      int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (dfd < 0) continue;  // unreadable: watched, not entered
      // On success the stream owns dfd and closedir closes it; a separate close is needed just on
      // failure.
      DIR* d = ::fdopendir(dfd);
      if (d == nullptr) {
        ::close(dfd);
        continue;
      }
      while (dirent* e = ::readdir(d)) {
        const char* name = e->d_name;
        // Skips "." and "..", which would make the walk circle forever, but keeps names such as
        // ".git".
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        bool is_dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
          struct stat cst;
          is_dir = ::fstatat(dfd, name, &cst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(cst.st_mode);
        }
        if (!is_dir) continue;
        std::string child = dir;
        if (child.back() != '/') child += '/';
        child += name;
        // Watched before it is read, so an entry created in between raises an event.
        Add(child);
        pending.push_back(std::move(child));
      }
      ::closedir(d);
    }
  }

  // Reads what the kernel has, until the queue holds `capacity` events.
  void Read(std::deque<Event>& queue, size_t capacity) {
    alignas(inotify_event) char buf[64 * 1024];
    // Checked between reads, so the events of one buffer can carry the queue past the capacity.
    // What isn't read stays in the kernel.
    while (queue.size() < capacity) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      // The descriptor is non-blocking, so an empty kernel queue ends the loop here with an error
      // instead of waiting.
      if (n <= 0) return;
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        // Records vary in length. Stepping on before the checks below keeps their `continue` from
        // looping on the same record.
        p += sizeof(inotify_event) + e->len;
        auto it = paths_.find(e->wd);
        if (it == paths_.end()) continue;
        if (e->mask & IN_IGNORED) {  // the kernel dropped the watch
          wds_.erase(it->second);
          paths_.erase(it);
          continue;
        }
        std::string path = it->second;
        // A name is present when the event concerns an entry of a watched directory; without one,
        // the watched path itself is meant.
        if (e->len > 0) path += "/" + std::string(e->name);
        queue.push_back({std::move(path), e->mask});
      }
    }
  }

  int fd() const { return fd_; }
  size_t size() const { return paths_.size(); }

 private:
  int fd_;
  std::unordered_map<int, std::string> paths_;
  std::unordered_map<std::string, int> wds_;
};

}  // namespace

size_t RunningRealtimeWatchers() { return g_running.load(); }

// Splits at double quotes and keeps the odd pieces, counting from 0. For "/a" "/b" with its
// quotes, the pieces are empty, /a, a space, /b and empty, so /a and /b are returned. Text without
// quotes gives nothing, and an unclosed last quote still yields its piece.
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

void WatchRealtime(std::shared_ptr<JobRunner> runner, std::string source_text,
                   std::stop_token stop, RealtimeOptions options) {
  // Counts by lifetime, so the early return below is covered too.
  struct Running {
    Running() { ++g_running; }
    ~Running() { --g_running; }
  } running;
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    LOG(ERROR) << "fail to create file watcher for job[" << runner->job().ID
               << "]: " << std::strerror(errno);
    return;
  }
  Watcher watcher(fd);
  for (const std::string& path : RealtimeSourcePaths(source_text)) watcher.AddTree(path);
  if (options.on_watching) options.on_watching(watcher.size());

  bool modified = true;  // the first tick runs the job
  std::deque<Event> queue;
  auto next_tick = std::chrono::steady_clock::now() + options.tick;
  while (!stop.stop_requested()) {
    if (queue.empty()) {
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
          next_tick - std::chrono::steady_clock::now());
      // Wake at least every 200 ms to notice a stop request.
      int timeout = static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, 200));
      pollfd p{watcher.fd(), POLLIN, 0};
      ::poll(&p, 1, timeout);
      if (stop.stop_requested()) break;  // a removed job never runs again
      watcher.Read(queue, options.queue_capacity);
    }
    // Looked at before the queue, so a steady stream of events can't put off a due run.
    if (std::chrono::steady_clock::now() >= next_tick) {
      next_tick += options.tick;
      // While a run is going on the flag stays set, so the change is picked up at a later tick.
      if (modified && runner->status() != kRunnerRunning) {
        runner->Run();
        modified = false;
      }
      continue;
    }
    if (queue.empty()) continue;
    // Thin out a backlog before handling the next event.
    for (int i = 0; i < 500 && queue.size() > 10; ++i) queue.pop_front();
    Event e = std::move(queue.front());
    queue.pop_front();
    if (e.mask & IN_CREATE) {
      struct stat st;
      // The entry may already be gone again; lstat then fails and the change still counts.
      if (::lstat(e.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) watcher.Add(e.path);
      modified = true;
    } else if (e.mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO)) {
      modified = true;
    } else if (e.mask & (IN_DELETE | IN_DELETE_SELF | IN_MOVED_FROM | IN_MOVE_SELF)) {
      watcher.Remove(e.path);
      modified = true;
    }
    if (queue.empty()) watcher.Read(queue, options.queue_capacity);
  }
}

}  // namespace korva::services

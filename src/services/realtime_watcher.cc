#include "services/realtime_watcher.h"

#include <errno.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <map>

#include <glog/logging.h>

#include "services/job_runner.h"

namespace korva::services {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_DELETE_SELF |
                           IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF | IN_ATTRIB;

struct Event {
  std::string path;
  uint32_t mask;
};

class Watcher {
 public:
  explicit Watcher(int fd) : fd_(fd) {}
  ~Watcher() { ::close(fd_); }

  void Add(const std::string& path) {
    int wd = ::inotify_add_watch(fd_, path.c_str(), kMask | IN_DONT_FOLLOW);
    if (wd < 0) {
      LOG(ERROR) << "watch " << path << ": " << std::strerror(errno);
      return;
    }
    paths_[wd] = path;
  }

  void Remove(const std::string& path) {
    for (auto it = paths_.begin(); it != paths_.end(); ++it) {
      if (it->second == path) {
        ::inotify_rm_watch(fd_, it->first);
        paths_.erase(it);
        return;
      }
    }
  }

  // The root and every directory below it, without following links.
  void AddTree(const std::string& root) {
    std::error_code ec;
    if (fs::symlink_status(root, ec).type() == fs::file_type::not_found || ec) return;
    Add(root);
    if (!fs::is_directory(fs::symlink_status(root, ec))) return;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code sec;
      if (it->is_directory(sec) && !it->is_symlink(sec)) Add(it->path().string());
    }
  }

  // Reads what the kernel has, up to `room` events.
  void Read(std::deque<Event>& queue, size_t capacity) {
    alignas(inotify_event) char buf[64 * 1024];
    while (queue.size() < capacity) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return;
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        p += sizeof(inotify_event) + e->len;
        auto it = paths_.find(e->wd);
        if (it == paths_.end()) continue;
        std::string path = it->second;
        if (e->len > 0) path += "/" + std::string(e->name);
        queue.push_back({path, e->mask});
      }
    }
  }

  int fd() const { return fd_; }

 private:
  int fd_;
  std::map<int, std::string> paths_;
};

}  // namespace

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
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    LOG(ERROR) << "fail to create file watcher for job[" << runner->job().ID
               << "]: " << std::strerror(errno);
    return;
  }
  Watcher watcher(fd);
  for (const std::string& path : RealtimeSourcePaths(source_text)) watcher.AddTree(path);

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
      watcher.Read(queue, options.queue_capacity);
    }
    if (std::chrono::steady_clock::now() >= next_tick) {
      next_tick += options.tick;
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
      std::error_code ec;
      if (fs::is_directory(fs::symlink_status(e.path, ec))) watcher.Add(e.path);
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

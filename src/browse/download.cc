#include "browse/download.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include <glog/logging.h>

#include "absl/time/time.h"
#include "browse/explore.h"
#include "device/restic_repo.h"

namespace korva::services {
namespace {

// What one read of restic's output takes, and how much of it may wait for
// the client: restic blocks beyond that.
constexpr std::size_t kPiece = 128 * 1024;
constexpr std::size_t kMaxQueued = 4 * kPiece;
// The pipe's own buffer: restic goes on writing while a piece is handed on.
constexpr int kPipeBytes = 1 << 20;

}  // namespace

struct SnapshotDownloads::State {
  ~State() {
    if (cancel_fd >= 0) ::close(cancel_fd);
  }
  void Cancel() {
    {
      korva::MutexLock lock(&mu);
      cancelled = true;
      wake = nullptr;
    }
    std::uint64_t one = 1;
    ssize_t n = ::write(cancel_fd, &one, sizeof one);
    (void)n;
  }

  int cancel_fd = -1;  // eventfd: wakes the reader out of its poll
  mutable korva::Mutex mu;
  std::deque<std::string> pieces ABSL_GUARDED_BY(mu);
  std::size_t queued ABSL_GUARDED_BY(mu) = 0;  // bytes in `pieces`
  bool ended ABSL_GUARDED_BY(mu) = false;      // restic is gone (reaped)
  bool failed ABSL_GUARDED_BY(mu) = false;
  bool cancelled ABSL_GUARDED_BY(mu) = false;  // the stream went away
  std::function<void()> wake ABSL_GUARDED_BY(mu);
};

// A download's thread; `state->ended` tells it has finished.
struct SnapshotDownloads::Run {
  std::shared_ptr<State> state;
  std::thread thread;
};

// ---------------------------------------------------------------- DumpStream

// What the console reads of a download's state.
class SnapshotDownloads::Stream : public DumpStream {
 public:
  explicit Stream(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~Stream() override { state_->Cancel(); }

  bool Next(std::string& out) override {
    korva::MutexLock lock(&state_->mu);
    if (state_->pieces.empty()) return !state_->ended;
    std::string& front = state_->pieces.front();
    state_->queued -= front.size();
    if (out.empty()) {
      out.swap(front);  // no copy of the piece
    } else {
      out += front;
    }
    state_->pieces.pop_front();
    return true;
  }

  bool Waiting(std::function<void()> wake) override {
    korva::MutexLock lock(&state_->mu);
    if (!state_->pieces.empty() || state_->ended) return false;
    state_->wake = std::move(wake);
    return true;
  }

  bool Failed() const override {
    korva::MutexLock lock(&state_->mu);
    return state_->failed;
  }

 private:
  std::shared_ptr<State> state_;
};

// ------------------------------------------------------------------ DumpTool

DumpTool ResticDumpTool() {
  DumpTool t;
  t.binary_path = [] { return restic::BinaryPath(); };
  t.environ = [](const restic::Repo& repo) { return restic::getEnviron(repo); };
  t.start = [](const process::Options& o) -> Result<DumpChild> {
    process::Options piped = o;
    piped.stdout_mode = process::Stream::kPipe;
    Result<std::unique_ptr<process::Child>> child = process::Start(piped);
    if (!child.ok()) return child.error();
    DumpChild d;
    d.out_fd = (*child)->TakeStdoutPipe();
    d.handle = std::move(*child);
    return d;
  };
  return t;
}

// --------------------------------------------------------- SnapshotDownloads

Error DownloadsBusy() { return Error(code::kInternal, kExploreBusy); }

SnapshotDownloads::SnapshotDownloads(SnapshotDownloadsOptions options)
    : options_(std::move(options)) {}

SnapshotDownloads::~SnapshotDownloads() {
  std::list<Run> runs;
  {
    korva::MutexLock lock(&mu_);
    runs.swap(runs_);
  }
  for (Run& r : runs) r.state->Cancel();
  for (Run& r : runs) {
    if (r.thread.joinable()) r.thread.join();
  }
}

void SnapshotDownloads::JoinEnded() {
  std::list<Run> ended;
  {
    korva::MutexLock lock(&mu_);
    for (auto it = runs_.begin(); it != runs_.end();) {
      bool done;
      {
        korva::MutexLock state_lock(&it->state->mu);
        done = it->state->ended;
      }
      auto next = std::next(it);
      if (done) ended.splice(ended.end(), runs_, it);
      it = next;
    }
  }
  // Their threads have nothing left to do but return.
  for (Run& r : ended) {
    if (r.thread.joinable()) r.thread.join();
  }
}

std::size_t SnapshotDownloads::Running() const {
  korva::MutexLock lock(&mu_);
  return RunningLocked();
}

std::size_t SnapshotDownloads::RunningLocked() const {
  std::size_t n = 0;
  for (const Run& r : runs_) {
    korva::MutexLock state_lock(&r.state->mu);
    if (!r.state->ended) ++n;
  }
  return n;
}

Result<std::unique_ptr<DumpStream>> SnapshotDownloads::Start(const std::string& snapshot_id,
                                                             const std::string& path, bool folder) {
  // The id goes onto restic's command line: only a snapshot id gets there.
  if (!restic::IsSnapshotId(snapshot_id)) return SnapshotNotFound(snapshot_id);
  Result<config::RepoSection> repo = options_.repo();
  if (!repo.ok()) return repo.error();
  Result<std::string> program = options_.tool.binary_path();
  if (!program.ok()) return program.error();

  JoinEnded();
  // The place is taken before restic starts, so two requests at once
  // can't both take the last one.
  {
    korva::MutexLock lock(&mu_);
    if (RunningLocked() + starting_ >= std::max<std::size_t>(options_.max_running, 1)) {
      LOG(WARNING) << "[ download ] " << options_.max_running << " downloads are running; refused "
                   << snapshot_id << ":" << path;
      return DownloadsBusy();
    }
    ++starting_;
  }
  struct Starting {
    SnapshotDownloads* self;
    ~Starting() {
      korva::MutexLock lock(&self->mu_);
      --self->starting_;
    }
  } starting{this};

  process::Options o;
  o.program = *program;
  o.args = restic::DumpArgs(snapshot_id, path, folder,
                            options_.tuning ? options_.tuning() : restic::Args{});
  o.env = options_.tool.environ(ToolRepo(*repo));
  o.stderr_mode = process::Stream::kInherit;
  // "dump --no-lock" takes no lock: only this keeps our prunes away.
  RepoActivity::Lease in_use;
  if (options_.repos != nullptr) {
    in_use = options_.repos->Enter(repo->Endpoint, RepoActivity::kRestore);
  }
  auto state = std::make_shared<State>();
  state->cancel_fd = ::eventfd(0, EFD_CLOEXEC);
  if (state->cancel_fd < 0) {
    return FromError(std::string("download: eventfd: ") + std::strerror(errno));
  }
  Result<DumpChild> child = options_.tool.start(o);
  if (!child.ok()) {
    LOG(ERROR) << "[ download ] fail to start restic dump: " << child.error().Errmsg;
    return child.error();
  }
  // A larger pipe lets restic write on while a piece is handed on; the
  // system's default serves too.
  (void)::fcntl(child->out_fd, F_SETPIPE_SZ, kPipeBytes);

  const std::string what = snapshot_id + ":" + path;
  korva::MutexLock lock(&mu_);
  Run& run = runs_.emplace_back();
  run.state = state;
  const int out_fd = child->out_fd;  // Read closes it
  try {
    run.thread =
        std::thread([this, state, c = std::move(*child), lease = std::move(in_use),
                     what]() mutable { Read(state, std::move(c), std::move(lease), what); });
  } catch (const std::system_error& e) {
    // The child (moved into the lambda that never ran) is killed and
    // reaped as it goes; its pipe is closed here.
    ::close(out_fd);
    runs_.pop_back();
    return FromError(std::string("download: no thread: ") + e.what());
  }
  return std::unique_ptr<DumpStream>(std::make_unique<Stream>(std::move(state)));
}

void SnapshotDownloads::Read(const std::shared_ptr<State>& state, DumpChild child,
                             RepoActivity::Lease lease, std::string what) {
  State& st = *state;
  process::Deadline deadline(*child.handle, options_.stall, options_.kill_grace);
  // How often the waits look at the time: a few times per stall limit.
  const bool limited = options_.stall > std::chrono::milliseconds::zero();
  const std::chrono::milliseconds look =
      limited ? std::clamp<std::chrono::milliseconds>(
                    options_.stall / 4, std::chrono::milliseconds(5), std::chrono::seconds(1))
              : std::chrono::seconds(1);
  std::string piece;
  for (;;) {
    {
      korva::MutexLock lock(&st.mu);
      auto room = [&st]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(st.mu) {
        return st.cancelled || st.queued < kMaxQueued;
      };
      // restic waits for the client meanwhile: the stall counts only the
      // waits for restic's next bytes.
      if (!room()) {
        while (!st.mu.AwaitWithTimeout(korva::Condition(&room), absl::FromChrono(look))) {
          deadline.Touch();
        }
        deadline.Touch();
      }
      if (st.cancelled) break;
    }
    pollfd fds[2] = {{child.out_fd, POLLIN, 0}, {st.cancel_fd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, limited ? static_cast<int>(look.count()) : -1);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) {
      // A stopped restic's output is of no use, and whatever else may
      // hold its pipe open must not keep the download waiting.
      if (deadline.Expired()) break;
      continue;
    }
    if (fds[1].revents != 0) break;
    piece.resize(kPiece);
    ssize_t n = ::read(child.out_fd, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    deadline.Touch();
    piece.resize(static_cast<std::size_t>(n));
    std::function<void()> wake;
    {
      korva::MutexLock lock(&st.mu);
      st.queued += piece.size();
      st.pieces.push_back(std::move(piece));
      wake = std::exchange(st.wake, nullptr);
    }
    piece = std::string();
    if (wake) wake();
  }
  // A restic still writing sees its pipe closed; one that lingers is
  // interrupted, then killed.
  ::close(child.out_fd);
  bool cancelled;
  {
    korva::MutexLock lock(&st.mu);
    cancelled = st.cancelled;
  }
  if (cancelled) deadline.Trip();
  Result<process::ExitStatus> ended = child.handle->Wait();
  deadline.Disarm();
  const bool stalled = deadline.Expired() && !cancelled;
  bool failed = cancelled || stalled || !ended.ok() || !ended->success();
  if (stalled) {
    if (options_.metrics != nullptr) options_.metrics->ResticFailure(metrics::kFailStall);
    LOG(ERROR) << "[ download ] restic dump of " << what << " stalled: no output for "
               << absl::FormatDuration(absl::FromChrono(options_.stall)) << ", stopped";
  } else if (cancelled) {
    LOG(INFO) << "[ download ] " << what << ": the client went away, restic stopped";
  } else if (failed) {
    LOG(ERROR) << "[ download ] restic dump of " << what
               << " failed: " << (ended.ok() ? ended->Describe() : ended.error().Errmsg);
  }
  lease.Release();
  child.handle.reset();
  std::function<void()> wake;
  {
    korva::MutexLock lock(&st.mu);
    st.failed = failed;
    st.ended = true;
    wake = std::exchange(st.wake, nullptr);
  }
  if (wake) wake();
}

// -------------------------------------------------------------- FindInSnapshot

Result<SnapshotFile> FindInSnapshot(SnapshotListing& listing, const std::string& snapshot_id,
                                    const std::string& path) {
  Result<std::shared_ptr<const Listing>> whole = listing.Get(snapshot_id);
  if (!whole.ok()) return whole.error();
  // The top has no entry of its own; a snapshot that lists is one.
  if (path == "/") {
    SnapshotFile top;
    top.Path = top.Name = "/";
    top.Type = "dir";
    return top;
  }
  std::optional<SnapshotFile> found = (*whole)->Find(path);
  if (!found) return SnapshotPathNotFound();
  return *std::move(found);
}

namespace {
std::atomic<SnapshotDownloads*> g_default{nullptr};
}  // namespace

SnapshotDownloads* DefaultSnapshotDownloads() { return g_default.load(); }

void SetDefaultSnapshotDownloads(SnapshotDownloads* downloads) { g_default.store(downloads); }

}  // namespace korva::services

#include "browse/download.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <deque>
#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include <glog/logging.h>

#include "absl/strings/escaping.h"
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

// How restic tells of a path the snapshot doesn't hold.
constexpr std::string_view kNoSuchPath = "not found in snapshot";

// The last line of restic's error output with text on it.
std::string LastLine(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  const std::size_t eol = text.find_last_of('\n');
  return std::string(eol == std::string_view::npos ? text : text.substr(eol + 1));
}

// Why a restic dump that ended badly failed, as the client is told.
Error DumpFailure(std::string_view err, const std::string& how) {
  if (err.find(kNoSuchPath) != std::string_view::npos) return SnapshotPathNotFound();
  std::string line = LastLine(err);
  return FromError("restic dump: " + (line.empty() ? how : line));
}

// True when `s` is UTF-8 throughout; called under a UTF-8 locale.
bool IsUtf8(std::string_view s) {
  std::mbstate_t st{};
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = std::mbrtowc(nullptr, s.data() + i, s.size() - i, &st);
    if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2)) return false;
    i += n == 0 ? 1 : n;
  }
  return true;
}

// The thread's locale for as long as it lives.
class ThreadLocale {
 public:
  explicit ThreadLocale(locale_t l) : old_(l != nullptr ? ::uselocale(l) : nullptr) {}
  ~ThreadLocale() {
    if (old_ != nullptr) ::uselocale(old_);
  }
  ThreadLocale(const ThreadLocale&) = delete;
  ThreadLocale& operator=(const ThreadLocale&) = delete;

 private:
  locale_t old_;
};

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
  bool Begun() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) { return given || ended; }

  int cancel_fd = -1;  // eventfd: wakes the reader out of its poll
  mutable korva::Mutex mu;
  std::deque<std::string> pieces ABSL_GUARDED_BY(mu);
  std::size_t queued ABSL_GUARDED_BY(mu) = 0;  // bytes in `pieces`
  bool given ABSL_GUARDED_BY(mu) = false;      // a first piece was queued
  bool ended ABSL_GUARDED_BY(mu) = false;      // restic is gone (reaped)
  bool failed ABSL_GUARDED_BY(mu) = false;
  std::optional<Error> failure ABSL_GUARDED_BY(mu);  // why, when it failed
  bool cancelled ABSL_GUARDED_BY(mu) = false;        // the stream went away
  std::function<void()> wake ABSL_GUARDED_BY(mu);
};

// A download's thread; `state->ended` tells it has finished.
struct SnapshotDownloads::Run {
  std::shared_ptr<State> state;
  std::thread thread;
};

// The started restic and its stall timer, which goes first.
struct SnapshotDownloads::Reading {
  ~Reading() {
    deadline.reset();
    if (child.out_fd >= 0) ::close(child.out_fd);
  }
  DumpChild child;
  std::unique_ptr<process::Deadline> deadline;
  RepoActivity::Lease lease;  // the repository in use
  bool folder = false;
  // The leading part of the tar's entry names left out of the zip's: the
  // folder's parent, without the leading slash ("srv/data/").
  std::string strip;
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

  Status AwaitFirst() override {
    korva::MutexLock lock(&state_->mu);
    state_->mu.Await(korva::Condition(state_.get(), &State::Begun));
    if (state_->given || !state_->failed) return OkStatus();
    return state_->failure.value_or(FromError("restic dump failed"));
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
  // What restic says of a failure is the client's answer when no byte has
  // gone yet; only its end is kept.
  o.stderr_mode = process::Stream::kCollect;
  o.consume = true;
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
  // Whatever fails from here on kills and reaps restic as it goes.
  auto reading = std::make_shared<Reading>();
  reading->child = std::move(*child);
  reading->lease = std::move(in_use);
  reading->folder = folder;
  if (folder && path != "/") reading->strip = path.substr(1, path.rfind('/'));

  const std::string what = snapshot_id + ":" + path;
  korva::MutexLock lock(&mu_);
  Run& run = runs_.emplace_back();
  run.state = state;
  try {
    reading->deadline = std::make_unique<process::Deadline>(
        *reading->child.handle, options_.stall, options_.kill_grace,
        std::vector<const process::Output*>{}, options_.threads);
    auto read = [this, state, reading, what] { Read(state, *reading, what); };
    run.thread = options_.threads ? options_.threads(read) : std::thread(read);
  } catch (const std::system_error& e) {
    runs_.pop_back();
    LOG(ERROR) << "[ download ] " << what << ": no thread to read or time restic: " << e.what();
    return FromError(std::string("download: no thread: ") + e.what());
  }
  return std::unique_ptr<DumpStream>(std::make_unique<Stream>(std::move(state)));
}

// Moves restic's output on to the stream, as it is or turned into a zip.
class SnapshotDownloads::Pipeline {
 public:
  Pipeline(State& st, Reading& r, std::chrono::milliseconds stall)
      : st_(st),
        r_(r),
        limited_(stall > std::chrono::milliseconds::zero()),
        // How often the waits look at the time: a few times per stall limit.
        look_(limited_ ? std::clamp<std::chrono::milliseconds>(
                             stall / 4, std::chrono::milliseconds(5), std::chrono::seconds(1))
                       : std::chrono::seconds(1)) {}

  // The next bytes of restic's output: their count, 0 at its end, -1 when
  // it can't be read, the stream went away or restic stalled.
  ssize_t Pull(char* buf, std::size_t size) {
    for (;;) {
      pollfd fds[2] = {{r_.child.out_fd, POLLIN, 0}, {st_.cancel_fd, POLLIN, 0}};
      const int ready = ::poll(fds, 2, limited_ ? static_cast<int>(look_.count()) : -1);
      if (ready < 0 && errno != EINTR) return -1;
      if (ready <= 0) {
        // A stopped restic's output is of no use, and whatever else may
        // hold its pipe open must not keep the download waiting.
        if (r_.deadline->Expired()) return -1;
        continue;
      }
      if (fds[1].revents != 0) return -1;
      const ssize_t n = ::read(r_.child.out_fd, buf, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      if (n > 0) r_.deadline->Touch();
      return n;
    }
  }

  // Queues `piece` for the client once there is room; false when the
  // stream went away.
  bool Give(std::string piece) {
    std::function<void()> wake;
    {
      korva::MutexLock lock(&st_.mu);
      auto room = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(st_.mu) {
        return st_.cancelled || st_.queued < kMaxQueued;
      };
      // restic waits for the client meanwhile: the stall counts only the
      // waits for restic's next bytes.
      if (!room()) {
        while (!st_.mu.AwaitWithTimeout(korva::Condition(&room), absl::FromChrono(look_))) {
          r_.deadline->Touch();
        }
        r_.deadline->Touch();
      }
      if (st_.cancelled) return false;
      st_.queued += piece.size();
      st_.pieces.push_back(std::move(piece));
      st_.given = true;
      wake = std::exchange(st_.wake, nullptr);
    }
    if (wake) wake();
    return true;
  }

  // restic's bytes as they are.
  void Copy() {
    std::string piece;
    for (;;) {
      piece.resize(kPiece);
      const ssize_t n = Pull(piece.data(), piece.size());
      if (n <= 0) return;
      piece.resize(static_cast<std::size_t>(n));
      if (!Give(std::move(piece))) return;
      piece = std::string();
    }
  }

  // restic's tar as a zip, entry by entry; an empty error when the zip
  // is whole.
  std::string Zip();

 private:
  static la_ssize_t ReadTar(struct archive*, void* self, const void** buf);
  static la_ssize_t WriteZip(struct archive* a, void* self, const void* buf, std::size_t n);

  State& st_;
  Reading& r_;
  const bool limited_;
  const std::chrono::milliseconds look_;
  std::string in_;         // what the tar reader was last given
  bool given_up_ = false;  // the stream went away while the zip was written
};

la_ssize_t SnapshotDownloads::Pipeline::ReadTar(struct archive* a, void* self, const void** buf) {
  auto* p = static_cast<Pipeline*>(self);
  p->in_.resize(kPiece);
  const ssize_t n = p->Pull(p->in_.data(), p->in_.size());
  if (n < 0) {
    archive_set_error(a, EIO, "restic's output broke off");
    return ARCHIVE_FATAL;
  }
  *buf = p->in_.data();
  return n;
}

la_ssize_t SnapshotDownloads::Pipeline::WriteZip(struct archive* a, void* self, const void* buf,
                                                 std::size_t n) {
  auto* p = static_cast<Pipeline*>(self);
  if (p->given_up_ || !p->Give(std::string(static_cast<const char*>(buf), n))) {
    p->given_up_ = true;
    archive_set_error(a, ECANCELED, "the client went away");
    return -1;
  }
  return static_cast<la_ssize_t>(n);
}

std::string SnapshotDownloads::Pipeline::Zip() {
  std::unique_ptr<struct archive, int (*)(struct archive*)> in(archive_read_new(),
                                                               archive_read_free);
  std::unique_ptr<struct archive, int (*)(struct archive*)> out(archive_write_new(),
                                                                archive_write_free);
  if (!in || !out) return "no memory for the archives";
  // Nothing more reaches the client once the zip can't be whole (freeing
  // an open writer would end the zip as if it were).
  struct Stop {
    bool& stopped;
    ~Stop() { stopped = true; }
  } stop{given_up_};
  // The tar's names are read as bytes, under the C locale (one that isn't
  // UTF-8 throughout would be mended or refused otherwise). A name that is
  // UTF-8 is marked so in the zip (the writer does it under a UTF-8
  // locale); any other keeps its bytes, unmarked.
  using Locale = std::unique_ptr<std::remove_pointer_t<locale_t>, void (*)(locale_t)>;
  const Locale bytes(::newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr)), ::freelocale);
  const Locale utf8(::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr)),
                    ::freelocale);
  ThreadLocale as_bytes(bytes.get());
  if (archive_read_support_format_tar(in.get()) != ARCHIVE_OK ||
      archive_read_open(in.get(), this, nullptr, ReadTar, nullptr) != ARCHIVE_OK) {
    return std::string("tar: ") + archive_error_string(in.get());
  }
  if (archive_write_set_format_zip(out.get()) != ARCHIVE_OK ||
      archive_write_set_options(out.get(), "zip:compression=deflate") != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(out.get(), static_cast<int>(kPiece / 2)) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(out.get(), 1) != ARCHIVE_OK ||
      archive_write_open(out.get(), this, nullptr, WriteZip, nullptr) != ARCHIVE_OK) {
    return std::string("zip: ") + archive_error_string(out.get());
  }
  std::string data(kPiece, '\0');
  for (;;) {
    struct archive_entry* e = nullptr;
    const int got = archive_read_next_header(in.get(), &e);
    if (got == ARCHIVE_EOF) break;
    if (got < ARCHIVE_WARN) return std::string("tar: ") + archive_error_string(in.get());
    // A name that can't be read in the agent's locale is a warning: its
    // bytes are kept as they are.
    std::string name = archive_entry_pathname(e) != nullptr ? archive_entry_pathname(e) : "";
    if (name.compare(0, r_.strip.size(), r_.strip) != 0) {
      LOG(WARNING) << "[ download ] tar entry \"" << absl::CEscape(name) << "\" outside \""
                   << absl::CEscape(r_.strip) << "\": left out";
      continue;
    }
    name.erase(0, r_.strip.size());
    if (name.empty() || name == "/") continue;
    archive_entry_copy_pathname(e, name.c_str());
    if (const char* link = archive_entry_hardlink(e); link != nullptr) {
      std::string target = link;
      if (target.compare(0, r_.strip.size(), r_.strip) == 0) target.erase(0, r_.strip.size());
      archive_entry_copy_hardlink(e, target.c_str());
    }
    bool marked = false;
    if (utf8 != nullptr) {
      ThreadLocale in_utf8(utf8.get());
      marked = IsUtf8(name);
    }
    int wrote;
    {
      ThreadLocale in_utf8(marked ? utf8.get() : nullptr);
      wrote = archive_write_header(out.get(), e);
    }
    if (wrote == ARCHIVE_FAILED) {
      // A kind of entry a zip can't hold: left out, the rest goes on.
      LOG(WARNING) << "[ download ] \"" << absl::CEscape(name)
                   << "\" left out of the zip: " << archive_error_string(out.get());
      continue;
    }
    if (wrote < ARCHIVE_WARN) return std::string("zip: ") + archive_error_string(out.get());
    for (;;) {
      const la_ssize_t n = archive_read_data(in.get(), data.data(), data.size());
      if (n == 0) break;
      if (n < 0) return std::string("tar: ") + archive_error_string(in.get());
      if (archive_write_data(out.get(), data.data(), static_cast<std::size_t>(n)) != n) {
        return std::string("zip: ") + archive_error_string(out.get());
      }
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
      return std::string("zip: ") + archive_error_string(out.get());
    }
  }
  // restic may still pad its tar: it ends well only when read to its end.
  for (;;) {
    const ssize_t n = Pull(data.data(), data.size());
    if (n == 0) break;
    if (n < 0) return "restic's output broke off";
  }
  // The zip's directory, which makes it whole, goes only after a restic
  // that ended well: a failed one left out what it couldn't read.
  Result<process::ExitStatus> ended = r_.child.handle->Wait();
  if (!ended.ok() || !ended->success()) {
    return "restic dump " + (ended.ok() ? ended->Describe() : ended.error().Errmsg);
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    return std::string("zip: ") + archive_error_string(out.get());
  }
  return {};
}

void SnapshotDownloads::Read(const std::shared_ptr<State>& state, Reading& r,
                             const std::string& what) {
  State& st = *state;
  process::Deadline& deadline = *r.deadline;
  std::string broken;  // what went wrong with the zip
  Pipeline pipeline(st, r, options_.stall);
  if (r.folder) {
    broken = pipeline.Zip();
  } else {
    pipeline.Copy();
  }
  // A restic still writing sees its pipe closed; one that lingers is
  // interrupted, then killed.
  ::close(std::exchange(r.child.out_fd, -1));
  bool cancelled;
  {
    korva::MutexLock lock(&st.mu);
    cancelled = st.cancelled;
  }
  const bool tripped = cancelled || !broken.empty();
  if (tripped) deadline.Trip();
  Result<process::ExitStatus> ended = r.child.handle->Wait();
  deadline.Disarm();
  const bool stalled = deadline.Expired() && !tripped;
  const bool exited_badly = !ended.ok() || !ended->success();
  const bool failed = cancelled || stalled || exited_badly || !broken.empty();
  const std::string err = r.child.handle->Stderr().Tail();
  std::optional<Error> failure;
  if (stalled) {
    if (options_.metrics != nullptr) options_.metrics->ResticFailure(metrics::kFailStall);
    LOG(ERROR) << "[ download ] restic dump of " << what << " stalled: no output for "
               << absl::FormatDuration(absl::FromChrono(options_.stall)) << ", stopped";
    failure = FromError("restic dump stalled");
  } else if (cancelled) {
    LOG(INFO) << "[ download ] " << what << ": the client went away, restic stopped";
  } else if (exited_badly && broken.empty()) {
    const std::string how = ended.ok() ? ended->Describe() : ended.error().Errmsg;
    LOG(ERROR) << "[ download ] restic dump of " << what << " failed: " << how << ": "
               << absl::CEscape(LastLine(err));
    failure = DumpFailure(err, how);
  } else if (!broken.empty()) {
    // Most often restic broke off first: then its word is the answer.
    LOG(ERROR) << "[ download ] zip of " << what << " failed: " << broken
               << "; restic said: " << absl::CEscape(LastLine(err));
    failure = LastLine(err).empty() ? FromError("download: " + broken) : DumpFailure(err, broken);
  }
  r.lease.Release();
  r.child.handle.reset();
  std::function<void()> wake;
  {
    korva::MutexLock lock(&st.mu);
    st.failed = failed;
    st.failure = std::move(failure);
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

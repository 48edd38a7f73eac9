#include "browse/snapshot_listing.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <thread>

#include <glog/logging.h>

#include "absl/time/time.h"

#include "common/utf8.h"
#include "device/restic_repo.h"

namespace korva::services {
namespace {

constexpr std::array<std::string_view, 8> kKindNames = {"file",    "dir",  "symlink", "dev",
                                                        "chardev", "fifo", "socket",  "irregular"};

// restic as a child process: its standard output read from the pipe as it
// grows. restic writes a line at a time; a reader woken for each line
// takes the processor from restic, and a listing then takes a good part
// longer than restic alone. So the pipe is made large, and after a short
// read restic gets a few milliseconds to fill it before the next one:
// many lines a wake-up, and restic never waits for the reader.
class ChildRun : public ListingRun {
 public:
  // A listing that goes on printing runs as long as it needs; `stall` of
  // silence stops it.
  ChildRun(std::unique_ptr<process::Child> child, std::chrono::milliseconds stall,
           std::chrono::milliseconds grace, metrics::Sink& metrics)
      : child_(std::move(child)),
        stall_(stall),
        metrics_(metrics),
        pipe_(child_->TakeStdoutPipe()),
        deadline_(*child_, stall, grace) {
    if (pipe_ >= 0) (void)::fcntl(pipe_, F_SETPIPE_SZ, kPipeBytes);
  }

  ~ChildRun() override { ClosePipe(); }

  // What Read returned is no longer held, so a listing never keeps
  // restic's whole output beside its entries.
  std::string Read() override {
    std::string fresh;
    if (pipe_ < 0) return fresh;
    if (gather_) std::this_thread::sleep_for(kGatherWait);
    fresh.resize(kPiece);
    for (;;) {
      const ssize_t n = ::read(pipe_, fresh.data(), fresh.size());
      if (n > 0) {
        fresh.resize(static_cast<std::size_t>(n));
        gather_ = fresh.size() < kPiece / 2;
        deadline_.Touch();
        return fresh;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) PLOG(ERROR) << "[ snapshot-listing ] reading restic's output";
      ClosePipe();  // the end of the output (or a broken pipe)
      fresh.clear();
      return fresh;
    }
  }

  Status Wait() override {
    ClosePipe();  // a restic still printing ends on a broken pipe
    Result<process::ExitStatus> st = child_->Wait();
    deadline_.Disarm();
    if (stopped_) return FromError("the listing was stopped");
    if (deadline_.Expired()) {
      metrics_.ResticFailure(metrics::kFailStall);
      return FromError("restic stalled: no progress for " +
                       absl::FormatDuration(absl::FromChrono(stall_)) + ", stopped");
    }
    if (!st.ok()) return st.error();
    return st->AsStatus();
  }

  std::string TakeErrors() override { return child_->Stderr().Take(); }
  // Interrupted now, killed after the grace period.
  void Stop() override {
    stopped_ = true;
    deadline_.Trip();
  }

 private:
  static constexpr int kPipeBytes = 1 << 20;
  static constexpr std::size_t kPiece = 256 * 1024;
  static constexpr std::chrono::milliseconds kGatherWait{5};

  void ClosePipe() {
    if (pipe_ >= 0) ::close(pipe_);
    pipe_ = -1;
  }

  std::unique_ptr<process::Child> child_;
  const std::chrono::milliseconds stall_;
  metrics::Sink& metrics_;
  int pipe_ = -1;        // read end of restic's standard output
  bool gather_ = false;  // the last read was short
  std::atomic<bool> stopped_{false};
  process::Deadline deadline_;  // goes before the child
};

}  // namespace

boost::json::object SnapshotFile::ToJson() const {
  boost::json::object o;
  o["name"] = Name;
  o["type"] = Type;
  o["path"] = Path;
  if (Size != 0) o["size"] = Size;
  return o;
}

Error ListingsBusy() { return Error(code::kInternal, "正在读取的快照过多, 请稍后再试"); }

Error SnapshotNotFound(const std::string& snapshot_id) {
  return Error(code::kNotFound, "快照" + snapshot_id + "未找到");
}

Error SnapshotPathNotFound() { return Error(code::kNotFound, "文件不存在"); }

// ------------------------------------------------------------------ Listing

std::string_view Listing::PathOf(const Entry& e) const {
  return std::string_view(text_.data() + e.offset, e.path_len);
}

std::string_view Listing::NameOf(const Entry& e) const {
  if (e.flags & kNameApart)
    return std::string_view(text_.data() + e.offset + e.path_len, e.name_len);
  return PathOf(e).substr(e.path_len - e.name_len);
}

std::string_view Listing::TailOf(const Entry& e) const {
  const std::string_view path = PathOf(e);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::uint64_t Listing::SizeOf(const Entry& e) {
  return (static_cast<std::uint64_t>(e.size_high) << 32) | e.size_low;
}

std::uint64_t Listing::BytesOf(const FolderRecord& f) {
  return (static_cast<std::uint64_t>(f.bytes_high) << 32) | f.bytes_low;
}

std::int64_t Listing::MtimeOf(const Entry& e) {
  return static_cast<std::int64_t>(
      static_cast<std::uint64_t>(static_cast<std::int64_t>(e.mtime_high)) << 32 | e.mtime_low);
}

SnapshotFile Listing::Decode(const Entry& e) const {
  SnapshotFile f;
  if (e.flags & kNotUtf8) {
    f.RawPath = std::string(PathOf(e));
    f.Path = utf8::Display(f.RawPath);
    f.Name = (e.flags & kNameApart) ? std::string(NameOf(e)) : utf8::Display(NameOf(e));
  } else {
    f.Path = std::string(PathOf(e));
    f.Name = std::string(NameOf(e));
  }
  f.Type = e.kind < kFirstOther ? std::string(kKindNames[e.kind])
                                : other_kinds_[e.kind - kFirstOther];
  f.Size = SizeOf(e);
  f.Mtime = MtimeOf(e);
  return f;
}

std::vector<SnapshotFile> Listing::Page(std::int64_t n) const {
  std::vector<SnapshotFile> out;
  if (n < 1 || n > pages_) return out;
  const std::int64_t begin = (n - 1) * kListingPageSize;
  const std::int64_t end = std::min(begin + kListingPageSize, total());
  if (begin >= end) return out;  // the empty page a listing may end with
  out.reserve(static_cast<std::size_t>(end - begin));
  for (std::int64_t i = begin; i < end; ++i) out.push_back(Decode(entries_[i]));
  return out;
}

std::size_t Listing::MemoryBytes() const {
  std::size_t n = sizeof(*this) + entries_.capacity() * sizeof(Entry) + text_.capacity() +
                  folders_.capacity() * sizeof(FolderRecord) +
                  children_.capacity() * sizeof(std::uint32_t);
  for (const std::string& k : other_kinds_) n += sizeof(k) + k.capacity();
  return n + id_.capacity();
}

// ----------------------------------------------------------- ListingBuilder

ListingBuilder::ListingBuilder() : listing_(std::make_shared<Listing>()) {}

void ListingBuilder::Add(const restic::LsEntry* entry) {
  Listing& l = *listing_;
  const std::int64_t line = lines_++;
  // The page turns before the line is looked at, whatever the line holds.
  if (in_page_ == kListingPageSize) {
    ++l.pages_;
    in_page_ = 0;
  }
  if (entry == nullptr || full_) return;

  Listing::Entry e;
  const auto known = std::find(kKindNames.begin(), kKindNames.end(), entry->type);
  if (known != kKindNames.end()) {
    e.kind = static_cast<std::uint8_t>(known - kKindNames.begin());
  } else {
    auto other = std::find(l.other_kinds_.begin(), l.other_kinds_.end(), entry->type);
    if (other == l.other_kinds_.end()) {
      if (l.other_kinds_.size() + Listing::kFirstOther > std::numeric_limits<std::uint8_t>::max()) {
        LOG(ERROR) << "[ snapshot-listing ] too many kinds of entries; skipped " << entry->path;
        return;
      }
      l.other_kinds_.emplace_back(entry->type);
      other = l.other_kinds_.end() - 1;
    }
    e.kind = static_cast<std::uint8_t>(Listing::kFirstOther + (other - l.other_kinds_.begin()));
  }

  const std::string_view path = entry->path, name = entry->name;
  const bool tail = path.size() >= name.size() && path.ends_with(name);
  const std::size_t need = path.size() + (tail ? 0 : name.size());
  // Lines are shorter than 64 KiB, so both lengths fit 16 bits.
  if (path.size() > std::numeric_limits<std::uint16_t>::max() ||
      name.size() > std::numeric_limits<std::uint16_t>::max()) {
    return;
  }
  if (l.text_.size() + need > Listing::kMaxText) {
    LOG(ERROR) << "[ snapshot-listing ] the listing is too large; it ends at " << l.entries_.size()
               << " entries";
    full_ = true;
    return;
  }
  e.offset = static_cast<std::uint32_t>(l.text_.size());
  e.path_len = static_cast<std::uint16_t>(path.size());
  e.name_len = static_cast<std::uint16_t>(name.size());
  e.flags = tail ? 0 : Listing::kNameApart;
  e.size_low = static_cast<std::uint32_t>(entry->size);
  e.size_high = static_cast<std::uint32_t>(entry->size >> 32);
  // 48 bits of seconds reach millions of years either way.
  constexpr std::int64_t kMtimeLimit = std::int64_t{1} << 47;
  const std::int64_t mtime = std::clamp(entry->mtime, -kMtimeLimit, kMtimeLimit - 1);
  e.mtime_low = static_cast<std::uint32_t>(static_cast<std::uint64_t>(mtime));
  e.mtime_high = static_cast<std::int16_t>(mtime >> 32);
  l.text_.append(path);
  if (!tail) l.text_.append(name);
  if (path.find("\xEF\xBF\xBD") != std::string_view::npos) {
    suspects_.push_back(Suspect{line, static_cast<std::uint32_t>(l.entries_.size()), {}});
  }
  l.entries_.push_back(e);
  ++in_page_;
}

void ListingBuilder::SetSnapshotId(std::string id) { listing_->id_ = std::move(id); }

void ListingBuilder::AddPlainLine(std::string_view line) {
  // The line about the snapshot is left out when restic is told to be quiet.
  if (plain_lines_ == 0 && line.starts_with('/')) plain_lines_ = 1;
  const std::int64_t at = plain_lines_++;
  while (next_suspect_ < suspects_.size() && suspects_[next_suspect_].line < at) ++next_suspect_;
  if (next_suspect_ < suspects_.size() && suspects_[next_suspect_].line == at) {
    suspects_[next_suspect_].exact = std::string(line);
  }
}

void ListingBuilder::FinishPlain(bool complete) {
  Listing& l = *listing_;
  std::vector<Suspect> suspects = std::move(suspects_);
  suspects_.clear();
  next_suspect_ = 0;
  if (!complete || plain_lines_ != lines_) {
    LOG(WARNING) << "[ snapshot-listing ] the plain listing has " << plain_lines_
                 << " lines where the JSON one has " << lines_ << (complete ? "" : " (cut short)")
                 << "; names that are not UTF-8 keep their replacement characters";
    return;
  }
  // Every path is taken, or none: a folder and its entries must agree.
  std::size_t room = 0;
  for (Suspect& s : suspects) {
    const Listing::Entry& e = l.entries_[s.entry];
    if (!s.exact.empty() && utf8::Valid(s.exact) && s.exact == l.PathOf(e)) {
      s.exact.clear();  // a name that really holds U+FFFD: nothing to take
      continue;
    }
    if (utf8::Display(s.exact) != l.PathOf(e)) {
      LOG(WARNING) << "[ snapshot-listing ] the plain listing's line " << s.line
                   << " is not the path " << l.PathOf(e)
                   << "; names that are not UTF-8 keep their replacement characters";
      return;
    }
    room += s.exact.size() + e.name_len;
  }
  if (l.text_.size() + room > Listing::kMaxText) {
    LOG(ERROR) << "[ snapshot-listing ] no room for the exact paths of names that are not UTF-8";
    return;
  }
  for (const Suspect& s : suspects) {
    if (s.exact.empty()) continue;
    Listing::Entry& e = l.entries_[s.entry];
    const std::string name(l.NameOf(e));
    const std::string_view last = std::string_view(s.exact).substr(s.exact.rfind('/') + 1);
    const bool apart = utf8::Display(last) != name;
    e.offset = static_cast<std::uint32_t>(l.text_.size());
    e.path_len = static_cast<std::uint16_t>(s.exact.size());
    e.name_len = static_cast<std::uint16_t>(apart ? name.size() : last.size());
    e.flags = static_cast<std::uint8_t>((apart ? Listing::kNameApart : 0) | Listing::kNotUtf8);
    l.text_.append(s.exact);
    if (apart) l.text_.append(name);
  }
}

std::shared_ptr<const Listing> ListingBuilder::Finish() {
  listing_->BuildIndex();
  listing_->entries_.shrink_to_fit();
  listing_->text_.shrink_to_fit();
  std::shared_ptr<const Listing> done = std::move(listing_);
  listing_ = std::make_shared<Listing>();
  in_page_ = 0;
  full_ = false;
  lines_ = plain_lines_ = 0;
  next_suspect_ = 0;
  suspects_.clear();
  return done;
}

// -------------------------------------------------------------- ListingTool

ListingTool ResticListingTool(std::chrono::milliseconds stall, std::chrono::milliseconds kill_grace,
                              metrics::Sink* metrics) {
  ListingTool t;
  t.binary_path = [] { return restic::BinaryPath(); };
  t.environ = [](const restic::Repo& repo) { return restic::getEnviron(repo); };
  metrics::Sink* sink = metrics != nullptr ? metrics : &metrics::NoMetrics();
  t.start = [stall, kill_grace,
             sink](const process::Options& o) -> Result<std::unique_ptr<ListingRun>> {
    Result<std::unique_ptr<process::Child>> child = process::Start(o);
    if (!child.ok()) return child.error();
    return std::unique_ptr<ListingRun>(
        std::make_unique<ChildRun>(std::move(*child), stall, kill_grace, *sink));
  };
  return t;
}

std::size_t ListingBudget(std::int64_t mib) {
  if (mib <= 0) return kDefaultListingBudget;
  return static_cast<std::size_t>(std::min<std::int64_t>(mib, 1 << 20)) << 20;
}

// ---------------------------------------------------------- SnapshotListing

SnapshotListing::SnapshotListing(SnapshotListingOptions options)
    : options_(std::move(options)), slots_(options_.max_running) {}

SnapshotListing::~SnapshotListing() {
  std::map<std::uint64_t, std::thread> threads;
  {
    korva::MutexLock lock(&mu_);
    stopping_ = true;
    for (ListingRun* run : runs_) run->Stop();
    threads.swap(threads_);
  }
  for (auto& [number, thread] : threads) thread.join();
}

Result<SnapshotPage> SnapshotListing::GetSnapshotFile(const std::string& snapshot_id,
                                                      std::int64_t page) {
  Result<std::shared_ptr<const Listing>> listing = Get(snapshot_id);
  if (!listing.ok()) return listing.error();
  return SnapshotPage{(*listing)->Page(page), (*listing)->total()};
}

Result<std::shared_ptr<const Listing>> SnapshotListing::Get(const std::string& snapshot_id) {
  return Fetch(snapshot_id, slots_);
}

Status SnapshotListing::Prefetch(const std::string& snapshot_id) {
  if (!restic::IsSnapshotId(snapshot_id)) return SnapshotNotFound(snapshot_id);
  Result<config::RepoSection> repo = options_.repo();
  if (!repo.ok()) return repo.error();
  if (FullId(snapshot_id)) return OkStatus();
  if (options_.kept != nullptr && options_.kept->Has(repo->Endpoint, snapshot_id)) {
    return OkStatus();
  }
  Result<std::shared_ptr<const Listing>> listing = Fetch(snapshot_id, ahead_slots_);
  if (!listing.ok()) return listing.error();
  return OkStatus();
}

Result<std::shared_ptr<const Listing>> SnapshotListing::Fetch(const std::string& snapshot_id,
                                                              RunSlots& slots) {
  // The id goes onto restic's command line: only a snapshot id gets there.
  if (!restic::IsSnapshotId(snapshot_id)) return SnapshotNotFound(snapshot_id);
  // The credentials are checked for cached pages too: a device that isn't
  // bound ("unauthorized") sees no listing.
  Result<config::RepoSection> repo = options_.repo();
  if (!repo.ok()) return repo.error();
  const Key key{repo->Endpoint, snapshot_id};

  std::shared_ptr<Flight> flight;
  {
    korva::MutexLock lock(&mu_);
    if (std::shared_ptr<const Listing> listing = CachedListing(key)) return listing;
    flight = Begin(key, *repo, slots);
  }
  return Await(*flight);
}

Result<FolderPage> SnapshotListing::Folder(const std::string& snapshot_id, const std::string& path,
                                           FolderSort sort, std::int64_t page) {
  if (!restic::IsSnapshotId(snapshot_id)) return SnapshotNotFound(snapshot_id);
  Result<config::RepoSection> repo = options_.repo();
  if (!repo.ok()) return repo.error();
  const Key key{repo->Endpoint, snapshot_id};

  std::shared_ptr<const Listing> listing;
  std::shared_ptr<Flight> flight;
  bool first = false;  // this request lists the folder alone
  // A listing kept on disk is read back sooner than restic lists a folder.
  const bool kept = options_.kept != nullptr && options_.kept->Has(key.first, key.second);
  {
    korva::MutexLock lock(&mu_);
    listing = CachedListing(key);
    if (listing == nullptr) flight = Begin(key, *repo, slots_);
    if (listing == nullptr && !kept) {
      // A place among the folder listings of this snapshot, or the whole
      // listing, whichever comes first.
      Flight& f = *flight;
      auto ready = [this, &f]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
        return f.done || stopping_ || f.partials < options_.max_partial;
      };
      mu_.AwaitWithTimeout(korva::Condition(&ready), absl::FromChrono(options_.partial_wait));
      first = !f.done && !stopping_ && f.partials < options_.max_partial;
      if (first) ++f.partials;
    }
  }
  if (first) {
    struct Leave {  // gives the place back however the listing ends
      SnapshotListing& self;
      Flight& flight;
      ~Leave() {
        korva::MutexLock lock(&self.mu_);
        --flight.partials;
      }
    } leave{*this, *flight};
    std::optional<FolderPage> answer = FirstAnswer(*repo, snapshot_id, path, sort, page);
    bool whole_there = false;
    {
      korva::MutexLock lock(&mu_);
      whole_there = flight->done && flight->outcome->ok();
    }
    // The whole listing that landed meanwhile answers in full.
    if (answer && !whole_there) return std::move(*answer);
  }
  if (listing == nullptr) {
    Result<std::shared_ptr<const Listing>> whole = Await(*flight);
    if (!whole.ok()) return whole.error();
    listing = std::move(*whole);
  }
  std::optional<FolderPage> answer = listing->Folder(path, sort, page);
  if (!answer) return SnapshotPathNotFound();
  return std::move(*answer);
}

std::optional<FolderPage> SnapshotListing::FirstAnswer(const config::RepoSection& repo,
                                                       const std::string& snapshot_id,
                                                       const std::string& path, FolderSort sort,
                                                       std::int64_t page) {
  Result<std::string> program = options_.tool.binary_path();
  if (!program.ok()) return std::nullopt;
  process::Options o;
  o.program = *program;
  o.args =
      restic::LsFolderArgs(snapshot_id, path, options_.tuning ? options_.tuning() : restic::Args{});
  o.env = options_.tool.environ(ToolRepo(repo));
  o.stdout_mode = process::Stream::kPipe;
  o.stderr_mode = process::Stream::kInherit;
  RepoActivity::Lease in_use;
  if (options_.repos != nullptr) {
    in_use = options_.repos->Enter(repo.Endpoint, RepoActivity::kListing);
  }
  // The folder's line and its children make a small listing of their own,
  // whose index orders them as the whole one does; the folders in it hold
  // nothing, so their totals are unknown and a sort by size keeps them in
  // name order.
  ListingBuilder builder;
  // restic prints a folder's own line first; the top has none, but a
  // snapshot prints its description line at least.
  bool folder = false, printed = false;
  restic::LsReader reader([&](const restic::LsEntry* e) {
    builder.Add(e);
    if (e != nullptr && e->path == path && e->type == "dir") folder = true;
  });
  Status ended = Run(o, [&](std::string_view chunk) {
    printed = true;
    reader.Feed(chunk);
  });
  if (path == "/") folder = printed;
  reader.Finish();
  if (!ended.ok()) {
    LOG(WARNING) << "[ snapshot-listing ] listing folder " << utf8::Display(path) << " of snapshot "
                 << snapshot_id << " failed; the answer waits for the whole listing";
    return std::nullopt;
  }
  // Names that are not UTF-8 need the plain listing's bytes: the whole
  // listing reads them.
  if (builder.WantsExactPaths()) return std::nullopt;
  // No folder there (or a file): the whole listing says what is.
  if (!folder) return std::nullopt;
  std::optional<FolderPage> answer = builder.Finish()->Folder(path, sort, page);
  if (!answer) return std::nullopt;
  answer->complete = false;
  for (FolderEntry& e : answer->entries) {
    if (e.folder) e.counted = false;
  }
  return answer;
}

Result<ListingProgress> SnapshotListing::Progress(const std::string& snapshot_id) {
  if (!restic::IsSnapshotId(snapshot_id)) return SnapshotNotFound(snapshot_id);
  Result<config::RepoSection> repo = options_.repo();
  if (!repo.ok()) return repo.error();
  const Key key{repo->Endpoint, snapshot_id};
  korva::MutexLock lock(&mu_);
  if (auto hit = Lookup(key); hit != index_.end()) {
    return ListingProgress{true, false, hit->second->listing->total()};
  }
  // The listing running under this spelling, or another of the same
  // snapshot.
  auto running = flights_.find(key);
  if (running == flights_.end()) {
    running = std::find_if(flights_.begin(), flights_.end(), [&key](const auto& f) {
      return f.first.first == key.first && restic::SameSnapshot(f.first.second, key.second);
    });
  }
  if (running == flights_.end()) return ListingProgress{};
  return ListingProgress{false, true, running->second->entries.load(std::memory_order_relaxed)};
}

std::shared_ptr<const Listing> SnapshotListing::CachedListing(const Key& key) {
  auto hit = Lookup(key);
  if (hit == index_.end()) return nullptr;
  lru_.splice(lru_.begin(), lru_, hit->second);
  return hit->second->listing;
}

std::shared_ptr<SnapshotListing::Flight> SnapshotListing::Begin(const Key& key,
                                                                const config::RepoSection& repo,
                                                                RunSlots& slots) {
  if (auto running = flights_.find(key); running != flights_.end()) return running->second;
  auto flight = std::make_shared<Flight>();
  if (stopping_) {
    flight->outcome = Error(code::kInternal, "listing snapshot " + key.second + " failed");
    flight->done = true;
    return flight;
  }
  // The threads of listings that ended are joined now: they have only
  // their return left.
  for (std::uint64_t number : finished_) {
    if (auto t = threads_.find(number); t != threads_.end()) {
      t->second.join();
      threads_.erase(t);
    }
  }
  finished_.clear();
  const std::uint64_t number = next_thread_++;
  try {
    threads_.emplace(
        number, std::thread(&SnapshotListing::Whole, this, number, key, repo, flight, generation_,
                            &slots));
  } catch (const std::exception& e) {
    LOG(ERROR) << "[ snapshot-listing ] no thread to list snapshot " << key.second << ": "
               << e.what();
    flight->outcome = Error(code::kInternal, "listing snapshot " + key.second + " failed");
    flight->done = true;
    return flight;
  }
  flights_.emplace(key, flight);
  return flight;
}

void SnapshotListing::Whole(std::uint64_t thread, Key key, config::RepoSection repo,
                            std::shared_ptr<Flight> flight, std::uint64_t generation,
                            RunSlots* slots) {
  try {
    // However the listing ends, a return or an exception (no thread for
    // its timer, no memory for its entries), those waiting on it are woken.
    struct Landing {
      SnapshotListing& self;
      const Key& key;
      const std::shared_ptr<Flight>& flight;
      std::uint64_t generation;
      bool landed = false;
      ~Landing() {
        if (!landed) {
          self.Land(key, flight, generation,
                    Error(code::kInternal, "listing snapshot " + key.second + " failed"));
        }
      }
    } landing{*this, key, flight, generation};
    // A listing kept from before (a restart) is read back, not listed again.
    std::shared_ptr<const Listing> kept;
    if (options_.kept != nullptr) kept = options_.kept->Load(key.first, key.second);
    Result<std::shared_ptr<const Listing>> outcome =
        kept != nullptr ? Result<std::shared_ptr<const Listing>>(kept)
                        : List(repo, key.second, &flight->entries, *slots);
    Land(key, flight, generation, outcome);
    landing.landed = true;
  } catch (const std::exception& e) {
    LOG(ERROR) << "[ snapshot-listing ] listing snapshot " << key.second << " failed: " << e.what();
  }
  korva::MutexLock lock(&mu_);
  finished_.push_back(thread);
}

std::shared_ptr<const Listing> SnapshotListing::Peek(const std::string& snapshot_id) {
  if (!restic::IsSnapshotId(snapshot_id)) return nullptr;
  Result<config::RepoSection> repo = options_.repo();
  if (!repo.ok()) return nullptr;
  korva::MutexLock lock(&mu_);
  // Any spelling of a cached snapshot's id finds it, as Get does.
  auto hit = Lookup(Key{repo->Endpoint, snapshot_id});
  return hit == index_.end() ? nullptr : hit->second->listing;
}

Result<std::shared_ptr<const Listing>> SnapshotListing::Await(Flight& flight) {
  korva::MutexLock lock(&mu_);
  if (!mu_.AwaitWithTimeout(korva::Condition(&flight.done),
                            absl::FromChrono(options_.listing_wait))) {
    LOG(WARNING) << "[ snapshot-listing ] a request waited "
                 << absl::FormatDuration(absl::FromChrono(options_.listing_wait))
                 << " for a listing; it goes on for the next one";
    return ListingsBusy();
  }
  return *flight.outcome;
}

void SnapshotListing::Land(const Key& key, const std::shared_ptr<Flight>& flight,
                           std::uint64_t generation,
                           const Result<std::shared_ptr<const Listing>>& outcome) {
  korva::MutexLock lock(&mu_);
  // A listing started before Clear() may belong to the old binding.
  if (outcome.ok() && generation == generation_ && flight->keep) {
    // Kept by the full id restic reported when that is what was asked for;
    // a listing under another spelling of a cached snapshot replaces it.
    const std::string& full = (*outcome)->snapshot_id();
    const bool reported = restic::IsSnapshotId(full) && full.starts_with(key.second);
    if (!reported) {
      LOG(WARNING) << "[ snapshot-listing ] restic reported the id \"" << full << "\" for "
                   << key.second << "; kept by the id asked";
    }
    Keep(Key{key.first, reported ? full : key.second}, *outcome);
    // Under the lock, so that a Forget or Clear that follows reaches it.
    if (options_.kept != nullptr && reported) options_.kept->Keep(key.first, *outcome);
  }
  flight->outcome = outcome;
  flight->done = true;
  if (auto f = flights_.find(key); f != flights_.end() && f->second == flight) {
    flights_.erase(f);
  }
}

std::map<SnapshotListing::Key, std::list<SnapshotListing::Cached>::iterator>::iterator
SnapshotListing::Lookup(const Key& key) {
  auto begins = [&key](const auto& it) {
    return it->first.first == key.first && it->first.second.starts_with(key.second);
  };
  auto it = index_.lower_bound(key);
  if (it == index_.end() || !begins(it)) return index_.end();
  // A prefix of two cached ids names neither: restic answers that.
  if (auto next = std::next(it); next != index_.end() && begins(next)) return index_.end();
  return it;
}

void SnapshotListing::Keep(const Key& key, std::shared_ptr<const Listing> listing) {
  if (auto old = index_.find(key); old != index_.end()) {
    bytes_ -= old->second->bytes;
    lru_.erase(old->second);
    index_.erase(old);
  }
  const std::size_t bytes = listing->MemoryBytes();
  lru_.push_front(Cached{key, std::move(listing), bytes});
  index_[key] = lru_.begin();
  bytes_ += bytes;
  while (bytes_ > options_.budget_bytes && lru_.size() > 1) {
    const Cached& last = lru_.back();
    bytes_ -= last.bytes;
    index_.erase(last.key);
    lru_.pop_back();
  }
}

std::optional<std::string> SnapshotListing::FullId(const std::string& snapshot_id) {
  if (!restic::IsSnapshotId(snapshot_id)) return std::nullopt;
  Result<config::RepoSection> repo = options_.repo();
  if (!repo.ok()) return std::nullopt;
  korva::MutexLock lock(&mu_);
  auto hit = Lookup(Key{repo->Endpoint, snapshot_id});
  if (hit == index_.end()) return std::nullopt;
  return hit->first.second;
}

Result<SearchPage> SnapshotListing::Search(const std::string& snapshot_id,
                                           const SearchPattern& pattern, std::int64_t page) {
  Result<std::shared_ptr<const Listing>> listing = Get(snapshot_id);
  if (!listing.ok()) return listing.error();
  // A search reads every entry: only a few at once, so that they leave
  // processors to everything else.
  std::optional<RunSlots::Lease> slot = options_.searches->Take(options_.search_wait);
  if (!slot) {
    LOG(WARNING) << "[ snapshot-listing ] a search of snapshot " << snapshot_id << " waited "
                 << absl::FormatDuration(absl::FromChrono(options_.search_wait))
                 << " in vain for the other searches";
    return ListingsBusy();
  }
  return (*listing)->Search(pattern, page);
}

void SnapshotListing::Clear() {
  korva::MutexLock lock(&mu_);
  lru_.clear();
  index_.clear();
  bytes_ = 0;
  // Running listings finish for those waiting on them but are not joined
  // by new requests, nor kept.
  flights_.clear();
  ++generation_;
  if (options_.kept != nullptr) options_.kept->Clear();
}

std::size_t SnapshotListing::Running() const { return slots_.Taken(); }

void SnapshotListing::Forget(const std::string& snapshot_id) {
  if (snapshot_id.empty()) return;
  // The cache may know the snapshot by a shorter or longer form of its id.
  auto same = [&snapshot_id](const std::string& id) {
    return restic::SameSnapshot(id, snapshot_id);
  };
  korva::MutexLock lock(&mu_);
  for (auto it = lru_.begin(); it != lru_.end();) {
    if (same(it->key.second)) {
      bytes_ -= it->bytes;
      index_.erase(it->key);
      it = lru_.erase(it);
    } else {
      ++it;
    }
  }
  // A listing of it running now is handed to those waiting on it, but
  // neither joined by new requests nor kept.
  for (auto it = flights_.begin(); it != flights_.end();) {
    if (same(it->first.second)) {
      it->second->keep = false;
      it = flights_.erase(it);
    } else {
      ++it;
    }
  }
  if (options_.kept != nullptr) options_.kept->Forget(snapshot_id);
}

std::size_t SnapshotListing::CachedCount() const {
  korva::MutexLock lock(&mu_);
  return lru_.size();
}

std::size_t SnapshotListing::CachedBytes() const {
  korva::MutexLock lock(&mu_);
  return bytes_;
}

Result<std::shared_ptr<const Listing>> SnapshotListing::List(const config::RepoSection& repo,
                                                             const std::string& snapshot_id,
                                                             std::atomic<std::int64_t>* progress,
                                                             RunSlots& slots) {
  Result<std::string> program = options_.tool.binary_path();
  if (!program.ok()) return program.error();
  process::Options o;
  o.program = *program;
  o.args = restic::LsArgs(snapshot_id, options_.tuning ? options_.tuning() : restic::Args{});
  o.env = options_.tool.environ(ToolRepo(repo));
  o.stdout_mode = process::Stream::kPipe;
  o.stderr_mode = process::Stream::kInherit;
  // Each listing is a restic of its own, holding the whole listing in
  // memory: only a few run at once, the others wait their turn.
  std::optional<RunSlots::Lease> slot = TakeSlot(slots);
  if (!slot) {
    LOG(WARNING) << "[ snapshot-listing ] " << options_.max_running
                 << " listings are running; snapshot " << snapshot_id << " waited "
                 << absl::FormatDuration(absl::FromChrono(options_.slot_wait)) << " in vain";
    return ListingsBusy();
  }
  // "ls --no-lock" takes no lock: only this keeps our prunes away.
  RepoActivity::Lease in_use;
  if (options_.repos != nullptr) {
    in_use = options_.repos->Enter(repo.Endpoint, RepoActivity::kListing);
  }
  // Entries are kept as they are read; the raw output is never gathered.
  ListingBuilder builder;
  restic::LsReader reader([&builder, progress](const restic::LsEntry* e) {
    builder.Add(e);
    if (e != nullptr && progress != nullptr) progress->fetch_add(1, std::memory_order_relaxed);
  });
  bool printed = false;
  Status ended = Run(o, [&](std::string_view chunk) {
    printed = true;
    reader.Feed(chunk);
  });
  if (!ended.ok()) return ended.error();
  reader.Finish();
  if (!printed) return SnapshotNotFound(snapshot_id);

  std::string id = reader.snapshot_id();
  builder.SetSnapshotId(id);
  if (builder.WantsExactPaths()) {
    // The same snapshot however it was asked for.
    if (!restic::IsSnapshotId(id) || !id.starts_with(snapshot_id)) id = snapshot_id;
    o.args = restic::LsPathsArgs(id, options_.tuning ? options_.tuning() : restic::Args{});
    restic::LsLines lines([&builder](std::string_view line) { builder.AddPlainLine(line); });
    Status plain = Run(o, [&lines](std::string_view chunk) { lines.Feed(chunk); });
    lines.Finish();
    builder.FinishPlain(plain.ok() && !lines.ended());
  }
  return builder.Finish();
}

std::optional<RunSlots::Lease> SnapshotListing::TakeSlot(RunSlots& slots) {
  // In short waits, so that the destructor need not wait for a place.
  constexpr std::chrono::milliseconds kSlice{100};
  const auto until = std::chrono::steady_clock::now() + options_.slot_wait;
  for (;;) {
    {
      korva::MutexLock lock(&mu_);
      if (stopping_) return std::nullopt;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    std::optional<RunSlots::Lease> slot =
        slots.Take(std::clamp(left, std::chrono::milliseconds{0}, kSlice));
    if (slot || left <= kSlice) return slot;
  }
}

Status SnapshotListing::Run(const process::Options& o,
                            const std::function<void(std::string_view)>& sink) {
  Result<std::unique_ptr<ListingRun>> run = options_.tool.start(o);
  if (!run.ok()) {
    LOG(ERROR) << "fail to list file in snapshot error:" << run.error().Errmsg;
    return run.error();
  }
  // Known while it runs, so that the destructor can stop it.
  struct Registered {
    SnapshotListing& self;
    ListingRun* run;
    Registered(SnapshotListing& s, ListingRun* r) : self(s), run(r) {
      korva::MutexLock lock(&self.mu_);
      self.runs_.insert(run);
      if (self.stopping_) run->Stop();
    }
    ~Registered() {
      korva::MutexLock lock(&self.mu_);
      self.runs_.erase(run);
    }
  } registered(*this, run->get());
  for (std::string chunk = (*run)->Read(); !chunk.empty(); chunk = (*run)->Read()) sink(chunk);
  Status ended = (*run)->Wait();
  if (!ended.ok()) {
    LOG(ERROR) << "fail to list file in snapshot error:" << ended.error().Errmsg;
  }
  return ended;
}

namespace {
std::atomic<SnapshotListing*> g_default{nullptr};
}  // namespace

SnapshotListing* DefaultSnapshotListing() { return g_default.load(); }

void SetDefaultSnapshotListing(SnapshotListing* listing) { g_default.store(listing); }

}  // namespace korva::services

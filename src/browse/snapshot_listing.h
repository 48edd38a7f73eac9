// The files of one snapshot, a page at a time, for the console.
//
// A snapshot never changes, so its listing is made once, by "restic ls",
// and kept for the following pages. Listings are cached by repository
// (endpoint) and the snapshot's full id as restic reports it, so every
// spelling of the id (a prefix of 8 digits or more) shares one listing; the
// most recently used first, within a memory budget; a listing that doesn't
// fit any more is dropped whole.
// Binding the host again (another repository, maybe the same endpoint with
// other content) must Clear() the cache. Whole listings may also be kept
// beyond the process (SnapshotListingOptions::kept): a snapshot listed
// before a restart is read back instead of listed again.
//
//   SnapshotListing listing(options);
//   Result<SnapshotPage> p = listing.GetSnapshotFile("6c17fbfd", 1);
//   // p->files: at most 100 entries; p->total: entries in the snapshot
//
// A snapshot's whole listing runs on a thread of its own, which the
// SnapshotListing owns: requests for the snapshot share it, and a folder
// asked before it is there is answered at once from a listing of that one
// folder ("complete" false: the totals of its subfolders are not known
// yet), at most `max_partial` such runs at once per snapshot.
//
//   Result<FolderPage> f = listing.Folder("6c17fbfd", "/home", FolderSort::kName, 1);
//   // f->complete false: the whole listing is running; Status() tells how far
//
// Thread-safety: every operation may be called from any thread. Requests
// for a snapshot that is being listed wait for that one listing and share
// its outcome; requests for different snapshots run side by side. The
// destructor stops the listings still running and joins their threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "absl/base/thread_annotations.h"
#include "activity/repo_activity.h"
#include "browse/run_slots.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/process.h"
#include "config/config.h"
#include "metrics/metrics.h"
#include "restic/listing.h"
#include "restic/restic.h"

namespace korva::services {

// One entry of a snapshot listing as the console sends it.
struct SnapshotFile {
  std::string Name;  // last element of the path, as Path shows it
  std::string Type;  // entry kind as restic names it
  // Absolute inside the snapshot; a path that is not UTF-8 shows U+FFFD for
  // each byte that can't be read (utf8::Display, as restic's JSON writes it).
  std::string Path;
  std::uint64_t Size = 0;
  std::int64_t Mtime = 0;  // modification time, seconds since 1970 (UTC); 0: unknown
  // The path's exact bytes when they are not UTF-8; empty otherwise.
  std::string RawPath = {};

  // The path as the snapshot holds it: what restic takes on its command line.
  const std::string& ExactPath() const { return RawPath.empty() ? Path : RawPath; }

  // {"name","type","path","size"}; "size" left out when 0.
  boost::json::object ToJson() const;
  friend bool operator==(const SnapshotFile&, const SnapshotFile&) = default;
};

// How the entries of a folder are ordered: folders always come first, then
// by name (byte order), by size (largest first; a folder's size is the
// bytes of the files beneath it) or by modification time (newest first).
// Ties go by name.
enum class FolderSort { kName, kSize, kTime };

// "name" (or empty), "size", "time"; nullopt for any other text.
std::optional<FolderSort> ParseFolderSort(std::string_view text);

// One entry of a folder with what is beneath it.
struct FolderEntry {
  SnapshotFile file;
  bool folder = false;
  // Regular files (type "file") beneath a folder, at any depth, and the sum
  // of their sizes; an entry that is no folder counts itself: 1 and its
  // size for a regular file, 0 and its size for a link, device, ...
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  // False for a folder whose `files` and `bytes` are not known yet (its
  // folder's answer came before the whole listing); they are 0 then.
  bool counted = true;
};

struct FolderPage {
  std::int64_t total = 0;  // entries directly in the folder
  std::int64_t pages = 1;  // of 100 entries; an empty folder has one, empty
  std::vector<FolderEntry> entries;
  // False when the answer came from a listing of the folder alone: its
  // subfolders are not counted, and the sort by size orders them by name.
  bool complete = true;
};

// Entries whose path (or name) holds a text, ASCII letters in either case;
// "*" stands for any run of characters, "?" for one character (one UTF-8
// sequence, or one byte that begins none); every other character, "[" too,
// stands for itself. Other letters than ASCII ones match only as they are
// written.
//
// Matching costs time in proportion to the text's length times the longest
// piece between "*"s in 64-character words, whatever the pattern: each
// piece is found by a shift-and automaton, where the next piece starts
// after the earliest end of the one before (the earliest end leaves the
// most room to what follows, so no other choice finds a match it misses).
class SearchPattern {
 public:
  // Patterns the console takes are at most this long.
  static constexpr std::size_t kMaxBytes = 1024;

  explicit SearchPattern(std::string_view text);
  // True when `text` holds the pattern somewhere.
  bool Matches(std::string_view text) const;

 private:
  // The characters between two "*"s. Row r of `masks` (`words` words) has
  // bit j set when the piece's character j takes character r: rows 0-127
  // for ASCII (lower-case), then one per other character of the piece (see
  // `others`), then one for every character the piece doesn't name.
  struct Piece {
    std::size_t length = 0;  // characters
    std::size_t words = 0;
    std::vector<std::uint64_t> masks;
    // A character beyond ASCII (its bytes read as a number) and its row,
    // by character.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> others;

    // The end of the earliest match in `text` at or after `from`, or npos.
    std::size_t FindEnd(std::string_view text, std::size_t from) const;
  };
  std::vector<Piece> pieces_;
};

struct SearchPage {
  std::int64_t total = 0;  // every matching entry
  std::int64_t pages = 1;
  std::vector<SnapshotFile> entries;
};

struct SnapshotPage {
  std::vector<SnapshotFile> files;
  std::int64_t total = 0;  // entries in the whole listing
};

inline constexpr std::int64_t kListingPageSize = 100;

// A whole listing, kept compact: every path is stored once, the name is
// the tail of the path where it is one, and the kind is a small number
// (restic's text is kept for kinds this code doesn't know). Beside the
// entries it holds an index, made once with the listing: each folder's
// entries in name order and the count and bytes of the files beneath it.
// Immutable once built; shared between the cache and the requests reading
// it.
class Listing {
 public:
  std::int64_t total() const { return listed_; }
  // Pages as restic's lines cut them: a new page begins at the first line
  // after 100 entries, so a listing may end with an empty page.
  std::int64_t pages() const { return pages_; }
  // Page `n` (from 1); empty below 1 or past the last page.
  std::vector<SnapshotFile> Page(std::int64_t n) const;
  // Bytes this listing holds, its index included.
  std::size_t MemoryBytes() const;

  // The entry at an absolute path, or nullopt. A folder that holds entries
  // but has no line of its own is found too, as a "dir".
  std::optional<SnapshotFile> Find(std::string_view path) const;
  // Page `n` (from 1) of the entries directly in the folder at `path` ("/"
  // is the top), ordered by `sort`; nullopt when `path` is no folder of the
  // listing. A page outside the pages is empty.
  std::optional<FolderPage> Folder(std::string_view path, FolderSort sort, std::int64_t n) const;
  // Page `n` of the entries that match, in the listing's order.
  SearchPage Search(const SearchPattern& pattern, std::int64_t n) const;

  // The snapshot's full id as restic reported it; empty when it didn't.
  const std::string& snapshot_id() const { return id_; }

 private:
  friend class ListingBuilder;
  friend class ListingFile;  // the file a ListingStore keeps holds the arrays below

  enum Kind : std::uint8_t {
    kFile,
    kDir,
    kSymlink,
    kDev,
    kCharDev,
    kFifo,
    kSocket,
    kIrregular,
    kFirstOther
  };
  static constexpr std::uint8_t kNameApart = 1;  // the name follows the path
  static constexpr std::uint8_t kNotUtf8 = 2;    // the path's bytes are not UTF-8
  // The text store is addressed with 32-bit offsets.
  static constexpr std::size_t kMaxText = std::numeric_limits<std::uint32_t>::max();

  // 24 bytes; sizes and times split so the record needs no 8-byte
  // alignment. Times keep 48 bits, plenty for any file's.
  struct Entry {
    std::uint32_t size_low = 0, size_high = 0;
    std::uint32_t offset = 0;  // of the path in text_
    std::uint32_t mtime_low = 0;
    std::uint16_t path_len = 0;  // lines are shorter than 64 KiB
    std::uint16_t name_len = 0;
    std::uint8_t kind = kFile;  // Kind, or kFirstOther + index in other_kinds_
    std::uint8_t flags = 0;
    std::int16_t mtime_high = 0;
  };
  static_assert(sizeof(Entry) == 24);

  // A folder of the index: its entry's children sit together in children_,
  // the folders among them first, each part in name order.
  struct FolderRecord {
    std::uint32_t entry = 0;  // kNoEntry for "/"
    std::uint32_t first = 0;  // in children_
    std::uint32_t count = 0;
    std::uint32_t dirs = 0;   // the first `dirs` children are folders
    std::uint32_t files = 0;  // beneath, at any depth
    std::uint32_t bytes_low = 0, bytes_high = 0;
  };
  static constexpr std::uint32_t kNoEntry = 0xffffffff;

  SnapshotFile Decode(const Entry& e) const;
  std::string_view PathOf(const Entry& e) const;
  std::string_view NameOf(const Entry& e) const;
  // The path's last element: what the index orders and looks up by (the
  // name, unless restic gave another one).
  std::string_view TailOf(const Entry& e) const;
  static std::uint64_t SizeOf(const Entry& e);
  static std::int64_t MtimeOf(const Entry& e);
  static std::uint64_t BytesOf(const FolderRecord& f);
  // The folder of an entry that is a folder, or nullopt.
  std::optional<std::uint32_t> FolderOf(std::uint32_t entry) const;
  // The entry at `path`, or nullopt ("/" has none).
  std::optional<std::uint32_t> Locate(std::string_view path) const;
  FolderEntry Child(std::uint32_t entry) const;
  // Makes the index; entries whose folders have no line get made ones.
  void BuildIndex();

  // The listed entries in the tool's order, then the folders made for the
  // index.
  std::vector<Entry> entries_;
  std::string text_;
  std::vector<std::string> other_kinds_;
  std::int64_t pages_ = 1;
  std::uint32_t listed_ = 0;  // entries from the tool
  std::string id_;
  std::vector<FolderRecord> folders_;  // "/" first, then by entry
  std::vector<std::uint32_t> children_;
};

// Builds a listing line by line (the sink of restic::LsReader).
//
// Paths that hold U+FFFD may be names restic could not write as UTF-8:
// their exact bytes are read from restic's plain listing, which prints the
// same entries in the same order, one path a line. A plain listing that
// doesn't line up (another count of lines, as a name holding a newline
// makes) leaves the JSON's paths (logged).
class ListingBuilder {
 public:
  ListingBuilder();
  // One line of the output: its entry, or null for a line that holds none.
  void Add(const restic::LsEntry* entry);
  // The full id restic reported for the snapshot.
  void SetSnapshotId(std::string id);

  // True when some path holds U+FFFD: the plain listing is worth reading.
  bool WantsExactPaths() const { return !suspects_.empty(); }
  // The next line of the plain listing (its first line, about the
  // snapshot, pairs with the JSON's description line).
  void AddPlainLine(std::string_view line);
  // After the plain listing's last line; `complete`: it ran to its end.
  void FinishPlain(bool complete);

  std::shared_ptr<const Listing> Finish();

 private:
  struct Suspect {
    std::int64_t line = 0;  // of the JSON output, from 0
    std::uint32_t entry = 0;
    std::string exact;  // the plain listing's bytes, once read
  };

  std::shared_ptr<Listing> listing_;
  std::int64_t in_page_ = 0;  // entries on the current page
  bool full_ = false;         // the text store can take no more (logged)
  std::int64_t lines_ = 0;    // lines of the JSON output
  std::int64_t plain_lines_ = 0;
  std::size_t next_suspect_ = 0;   // the first whose plain line is still to come
  std::vector<Suspect> suspects_;  // in line order
};

// A started "restic ls": its standard output as it comes, then its end.
class ListingRun {
 public:
  virtual ~ListingRun() = default;
  // The next bytes of standard output; blocks until some arrive. Empty
  // once the output has ended.
  virtual std::string Read() = 0;
  // Waits for the tool to end: OK, or its run error ("exit status 1").
  virtual Status Wait() = 0;
  // Standard error that arrived since the last call, for a run started
  // with it collected (process::Stream::kCollect, `consume` set); empty
  // otherwise.
  virtual std::string TakeErrors() { return {}; }
  // Stops the tool (its owner is going away): Read soon returns empty and
  // Wait an error. Called from another thread, also while Read blocks.
  virtual void Stop() {}
};

// How restic is found, its environment built and a run started; tests
// replace these.
struct ListingTool {
  std::function<Result<std::string>()> binary_path;
  std::function<std::vector<std::string>(const restic::Repo&)> environ;
  std::function<Result<std::unique_ptr<ListingRun>>(const process::Options&)> start;
};
// restic::BinaryPath, restic::getEnviron and process::Start, given a
// standard output of process::Stream::kPipe, which the run reads itself. A
// listing whose output stays silent for `stall` (zero: no limit) is stopped
// (interrupt, then a kill `kill_grace` later), counted as a stalled restic
// in `metrics` (null: nowhere) and fails; one that goes on printing runs as
// long as it needs.
ListingTool ResticListingTool(std::chrono::milliseconds stall = {},
                              std::chrono::milliseconds kill_grace = std::chrono::seconds(30),
                              metrics::Sink* metrics = nullptr);

inline constexpr std::size_t kDefaultListingBudget = std::size_t{256} << 20;

// The cache budget of the setting `listingCache` in MiB (at most 1 TiB);
// kDefaultListingBudget when it is not positive.
std::size_t ListingBudget(std::int64_t mib);

// Whole listings kept beyond the process, by repository (endpoint) and
// snapshot (ListingStore). The cache asks it before it starts a listing,
// hands it every whole listing it keeps, and tells it when a snapshot is
// removed or the host bound again. Every operation may be called from any
// thread and returns soon: Keep only schedules the work.
class KeptListings {
 public:
  virtual ~KeptListings() = default;
  // The kept listing of the snapshot a spelling of its id names, or null.
  virtual std::shared_ptr<const Listing> Load(const std::string& repo,
                                              const std::string& snapshot_id) = 0;
  // True when a listing of it is kept (nothing is read).
  virtual bool Has(const std::string& repo, const std::string& snapshot_id) = 0;
  // Keeps a whole listing, known by the full id it holds.
  virtual void Keep(const std::string& repo, std::shared_ptr<const Listing> listing) = 0;
  // Drops what is kept of a snapshot (a spelling of its id), in every
  // repository; a keeping under way leaves nothing.
  virtual void Forget(const std::string& snapshot_id) = 0;
  // Drops everything kept.
  virtual void Clear() = 0;
};

struct SnapshotListingOptions {
  // The opened repository credentials (DeviceService::RepoConfig).
  std::function<Result<config::RepoSection>()> repo;
  // restic's tuning options, appended to the call (GetResticCfgArgs).
  std::function<std::vector<std::string>()> tuning;
  // Where a running listing is registered, so that no prune of this agent
  // removes data under it ("ls --no-lock" takes no lock); null: nowhere.
  RepoActivity* repos = nullptr;
  ListingTool tool = ResticListingTool();
  // Cached listings are dropped, least recently used first, while they
  // hold more than this; the most recent one always stays.
  std::size_t budget_bytes = kDefaultListingBudget;
  // Listings (restic runs) at once; a request for another snapshot waits
  // at most `slot_wait` for its turn, then fails with ListingsBusy().
  std::size_t max_running = 2;
  std::chrono::milliseconds slot_wait{std::chrono::minutes(1)};
  // The places of searches at once (each holds a processor for a while); a
  // search that finds them taken waits at most `search_wait`, then fails
  // with ListingsBusy().
  std::shared_ptr<RunSlots> searches = std::make_shared<RunSlots>(2);
  std::chrono::milliseconds search_wait{std::chrono::seconds(2)};
  // Whole listings kept beyond the process (on disk); null: none.
  KeptListings* kept = nullptr;
  // Listings of one folder at once per snapshot while its whole listing
  // runs; another folder's request waits at most `partial_wait` for one of
  // them or for the whole listing, then waits for the whole listing.
  std::size_t max_partial = 2;
  std::chrono::milliseconds partial_wait{std::chrono::seconds(5)};
  // A request waits at most this long for a whole listing, then fails with
  // ListingsBusy() (the listing goes on for the next request).
  std::chrono::milliseconds listing_wait{std::chrono::minutes(10)};
};

// How far the whole listing of a snapshot is.
struct ListingProgress {
  bool complete = false;     // the listing is there: every answer is complete
  bool listing = false;      // a whole listing is running now
  std::int64_t entries = 0;  // listed so far; every entry once complete
};

class SnapshotListing {
 public:
  explicit SnapshotListing(SnapshotListingOptions options);
  // Stops the listings still running and joins their threads.
  ~SnapshotListing();
  SnapshotListing(const SnapshotListing&) = delete;
  SnapshotListing& operator=(const SnapshotListing&) = delete;

  // The whole listing of a snapshot: the cached one, or the one listed on
  // its thread (once for requests that ask together), waited for at most
  // `listing_wait`. Fails as GetSnapshotFile does, or with ListingsBusy()
  // when the wait ends first (the listing goes on).
  Result<std::shared_ptr<const Listing>> Get(const std::string& snapshot_id);
  // The snapshot's listing when it is cached now, else null. Never lists
  // and never waits for a listing that is being made.
  std::shared_ptr<const Listing> Peek(const std::string& snapshot_id);

  // Page `page` (from 1) of the snapshot's listing and the number of its
  // entries. A page below 1 or past the last is empty. Fails with
  // (1, 100404, "快照<id>未找到") for an id that is not a snapshot id or a
  // listing that prints nothing, with the repository's error when the
  // credentials can't be opened, and with restic's run error when it
  // fails. A failed listing leaves the cache as it was.
  Result<SnapshotPage> GetSnapshotFile(const std::string& snapshot_id, std::int64_t page);

  // Page `page` (from 1) of the entries directly in the folder at `path`
  // (clean and absolute; "/" is the top), ordered by `sort`. From the
  // whole listing when it is there (complete); before, the whole listing
  // is started and the folder is answered from a listing of it alone
  // (complete false), unless that fails, prints names that are not UTF-8
  // or finds no folder there: then the answer waits for the whole listing.
  // Fails as Get does, or with SnapshotPathNotFound().
  Result<FolderPage> Folder(const std::string& snapshot_id, const std::string& path,
                            FolderSort sort, std::int64_t page);

  // How far the snapshot's whole listing is; starts nothing (no restic
  // run). Fails for an id that is no snapshot id or credentials that can't
  // be opened.
  Result<ListingProgress> Progress(const std::string& snapshot_id);

  // Page `page` of the entries of the snapshot's listing that match
  // `pattern`, among the searches at once. Fails as Get does, or with
  // ListingsBusy() when the searches' places stay taken.
  Result<SearchPage> Search(const std::string& snapshot_id, const SearchPattern& pattern,
                            std::int64_t page);

  // The full id of the snapshot a spelling of its id names, when its
  // listing is cached for the current repository (no restic run); nullopt
  // otherwise.
  std::optional<std::string> FullId(const std::string& snapshot_id);

  // Lists a snapshot ahead of its first request, unless its listing is
  // cached or kept: the listing is cached and kept as a requested one is.
  // It runs in the caller's flow, in a place of its own beside the
  // `max_running` ones (a caller lists one snapshot at a time), and its
  // restic inherits the calling thread's priority. A request for the
  // snapshot meanwhile shares it. Fails as Get does.
  Status Prefetch(const std::string& snapshot_id);

  // Forgets every cached listing; a listing running now is not cached.
  void Clear();
  // Forgets the listing of a snapshot that was removed (an id that is a
  // prefix of the cached one, or the other way round, counts as the same
  // snapshot); a listing of it running now is not cached.
  void Forget(const std::string& snapshot_id);

  // Listings (restic runs) going on now.
  std::size_t Running() const;

  std::size_t CachedCount() const;
  std::size_t CachedBytes() const;

 private:
  // Endpoint and snapshot id: in the cache the full id restic reported (or
  // the id asked when it reported none); for a listing running, the id
  // asked.
  using Key = std::pair<std::string, std::string>;
  // A listing being made; its fields are guarded by mu_.
  struct Flight {
    bool done = false;
    bool keep = true;  // false: its snapshot was removed meanwhile
    std::optional<Result<std::shared_ptr<const Listing>>> outcome;
    std::size_t partials = 0;  // listings of one folder running beside it
    // Entries listed so far; not guarded (read while the listing grows).
    std::atomic<std::int64_t> entries{0};
  };
  struct Cached {
    Key key;
    std::shared_ptr<const Listing> listing;
    std::size_t bytes = 0;
  };

  // Get, where a listing started takes its place among `slots`.
  Result<std::shared_ptr<const Listing>> Fetch(const std::string& snapshot_id, RunSlots& slots);
  // The cached listing, moved to the front, or null.
  std::shared_ptr<const Listing> CachedListing(const Key& key) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The whole listing running for `key`, or a new one started on a thread
  // (which takes its place among `slots`, and inherits the caller's
  // priority).
  std::shared_ptr<Flight> Begin(const Key& key, const config::RepoSection& repo, RunSlots& slots)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The thread of a whole listing: reads it back from where it was kept,
  // or lists it; lands it, and marks itself done.
  void Whole(std::uint64_t thread, Key key, config::RepoSection repo,
             std::shared_ptr<Flight> flight, std::uint64_t generation, RunSlots* slots);
  // The first answer of a folder from a listing of it alone; nullopt when
  // it can't give one (the caller waits for the whole listing then).
  std::optional<FolderPage> FirstAnswer(const config::RepoSection& repo,
                                        const std::string& snapshot_id, const std::string& path,
                                        FolderSort sort, std::int64_t page);
  // `progress` (may be null) counts the entries as they are read.
  Result<std::shared_ptr<const Listing>> List(const config::RepoSection& repo,
                                              const std::string& snapshot_id,
                                              std::atomic<std::int64_t>* progress,
                                              RunSlots& slots);
  // A place among `slots`, waiting at most `slot_wait`; none when they stay
  // taken or the listing is stopping.
  std::optional<RunSlots::Lease> TakeSlot(RunSlots& slots);
  // Runs the tool, handing its output to `sink` as it comes; OK, or why it
  // couldn't start or failed.
  Status Run(const process::Options& o, const std::function<void(std::string_view)>& sink);
  // Waits (at most `listing_wait`) for a whole listing and takes its
  // outcome.
  Result<std::shared_ptr<const Listing>> Await(Flight& flight);
  // Ends this request's listing: keeps it, hands it to those waiting.
  void Land(const Key& key, const std::shared_ptr<Flight>& flight, std::uint64_t generation,
            const Result<std::shared_ptr<const Listing>>& outcome);
  void Keep(const Key& key, std::shared_ptr<const Listing> listing)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The cached listing whose full id `key`'s id begins (only one may), or
  // end.
  std::map<Key, std::list<Cached>::iterator>::iterator Lookup(const Key& key)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  SnapshotListingOptions options_;
  RunSlots slots_;  // of `max_running` listings
  RunSlots ahead_slots_{1};  // of Prefetch's listings

  mutable korva::Mutex mu_;
  std::list<Cached> lru_ ABSL_GUARDED_BY(mu_);  // most recently used first
  // By full id: a spelling finds its listing as a prefix.
  std::map<Key, std::list<Cached>::iterator> index_ ABSL_GUARDED_BY(mu_);
  std::size_t bytes_ ABSL_GUARDED_BY(mu_) = 0;
  std::map<Key, std::shared_ptr<Flight>> flights_ ABSL_GUARDED_BY(mu_);
  std::uint64_t generation_ ABSL_GUARDED_BY(mu_) = 0;  // counts Clear()

  // The threads of whole listings by number; those done are joined when
  // the next starts, the rest by the destructor.
  std::map<std::uint64_t, std::thread> threads_ ABSL_GUARDED_BY(mu_);
  std::vector<std::uint64_t> finished_ ABSL_GUARDED_BY(mu_);
  std::uint64_t next_thread_ ABSL_GUARDED_BY(mu_) = 0;
  // The tool's runs going on now, stopped by the destructor.
  std::set<ListingRun*> runs_ ABSL_GUARDED_BY(mu_);
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
};

// The answer to a listing that waited too long for its turn.
Error ListingsBusy();

// The not-found error of a snapshot: (1, 100404, "快照<id>未找到").
Error SnapshotNotFound(const std::string& snapshot_id);

// The not-found error of a path in a snapshot: (1, 100404, "文件不存在").
Error SnapshotPathNotFound();

// The process-wide listing the console reads, published once by the
// agent's start-up; null before.
SnapshotListing* DefaultSnapshotListing();
void SetDefaultSnapshotListing(SnapshotListing* listing);

}  // namespace korva::services

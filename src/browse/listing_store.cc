/*
 * Turns listings into checksummed files and back, and keeps an in-memory index of those files that
 * answers every question about what is kept. Keep only queues a listing; the writer thread takes
 * it in WriteLoop, and Write packs it through ListingFile, renames it into place and enters it in
 * the index. Load finds the name in the index, reads the file without holding the lock, and drops
 * file and entry when ListingFile::Read refuses it. One mutex guards the index, the byte total,
 * the use clock, the queue and the name being written, and is let go during slow file work.
 */
#include "browse/listing_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include <glog/logging.h>
#include <openssl/evp.h>

#include "common/crypto.h"
#include "restic/listing.h"

namespace korva::services {
namespace {

namespace fs = std::filesystem;

// The trailing CR LF means a copy that converts line ends changes these bytes, and Read then
// refuses the file at its first comparison.
constexpr char kMagic[8] = {'K', 'V', 'L', 'I', 'S', 'T', '\r', '\n'};
constexpr std::string_view kSuffix = ".listing";
// A name made from this never passes IdOfName, so a half-written file can't enter the index.
constexpr std::string_view kTempPrefix = ".tmp-";
// Hex digits of the repository's digest in a file's name.
constexpr std::size_t kRepoDigits = 16;

using Digest = std::array<std::uint8_t, 32>;

// Both the file's name and its header take the digest from here. The name carries only the first 8
// bytes, the header all 32, so two repositories that share a name prefix are still told apart in
// Read.
Digest RepoDigest(const std::string& repo) {
  Digest d{};
  unsigned int n = 0;
  if (EVP_Digest(repo.data(), repo.size(), d.data(), &n, EVP_sha256(), nullptr) != 1) d.fill(0);
  return d;
}

// 8 digest bytes give 16 hex digits, and the dash makes 17 characters; IdOfName cuts names at that
// same place, so the two must change together.
std::string RepoPrefix(const std::string& repo) {
  const Digest d = RepoDigest(repo);
  return crypto::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), kRepoDigits / 2)) +
         "-";
}

// The snapshot id in a file's name, or empty when the name is no listing's.
std::string_view IdOfName(std::string_view name) {
  // The length test comes first, as it keeps the index and the cuts below in range: 16 digits, a
  // dash and the 8 characters of the suffix make 25, so a name needs at least 26 to hold any id.
  if (name.size() <= kRepoDigits + 1 + kSuffix.size() || !name.ends_with(kSuffix) ||
      name[kRepoDigits] != '-') {
    return {};
  }
  // The result is a view into `name`, so the caller's string has to outlive it.
  std::string_view id = name.substr(kRepoDigits + 1);
  id.remove_suffix(kSuffix.size());
  return restic::IsSnapshotId(id) ? id : std::string_view();
}

// Elements go to disk as their raw memory, so T must be trivially copyable, and a change to its
// layout changes the file format: kListingFileVersion has to go up with it.
template <class T>
std::string_view BytesOf(const std::vector<T>& v) {
  return std::string_view(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

// Continues from `crc`, so feeding sections one after another gives the same sum as one pass over
// the joined bytes. The writer, Read and Reseal rely on this to agree.
std::uint32_t Crc(std::uint32_t crc, std::string_view bytes) {
  // zlib takes at most 4 GiB - 1 at a time.
  while (!bytes.empty()) {
    // Steps of 1 GiB fit zlib's length type: 2.5 GiB goes through in three calls, of 1, 1 and 0.5
    // GiB.
    const std::size_t n = std::min<std::size_t>(bytes.size(), 1u << 30);
    crc = static_cast<std::uint32_t>(
        crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(n)));
    bytes.remove_prefix(n);
  }
  return crc;
}

// One read may return fewer bytes than asked for, so it goes on until `n` is used up. End of file
// before that counts as failure, as does an error other than an interrupted call; n of 0 succeeds
// without reading.
bool ReadExactly(int fd, char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, out, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Reads a section into `v` and adds it to the checksum.
template <class T>
bool ReadSection(int fd, std::vector<T>& v, std::size_t count, std::uint32_t& crc) {
  // Allocates `count` elements at once, so the caller checks the count against the file's length
  // beforehand.
  v.resize(count);
  if (!ReadExactly(fd, reinterpret_cast<char*>(v.data()), count * sizeof(T))) return false;
  crc = Crc(crc, BytesOf(v));
  return true;
}

// A rename lives in the folder, not in the file, so the folder itself has to be synced for the new
// name to survive a power loss.
bool SyncFolder(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::uint64_t ListingDiskBudget(std::int64_t mib) {
  if (mib == 0) return kDefaultListingDiskBudget;
  // With a budget of 0, Keep schedules nothing, and the Evict at opening deletes files until none
  // of their bytes are left.
  if (mib < 0) return 0;
  // The cap is applied before the shift, so the shift can't overflow: 512 becomes 536870912 bytes,
  // and anything over 1048576 MiB becomes 2^40.
  return static_cast<std::uint64_t>(std::min<std::int64_t>(mib, 1 << 20)) << 20;
}

// The file's sections as one writes them. The text store is packed: paths
// share long beginnings, and zlib's fastest level takes them to about a
// fifth at hundreds of MB/s; the other arrays are read back as they are.
class ListingFile {
 public:
  // Does all the packing and summing up front, so that WriteTo only hands out finished bytes. The
  // listing is held by reference and must outlive this object; Write's caller ensures that through
  // the shared pointer in Pending.
  ListingFile(const std::string& repo, const Listing& l) : l_(l) {
    // This also leaves the checksum field 0 while the header is summed below, as Read does before
    // it compares.
    std::memset(&h_, 0, sizeof(h_));
    std::memcpy(h_.magic, kMagic, sizeof(kMagic));
    h_.version = kListingFileVersion;
    const Digest d = RepoDigest(repo);
    std::memcpy(h_.repo, d.data(), d.size());
    for (const std::string& k : l.other_kinds_) {
      // The length goes first because names have no terminator: "fifo" takes 8 bytes, the number 4
      // in four bytes and then its letters.
      const auto n = static_cast<std::uint32_t>(k.size());
      kinds_.append(reinterpret_cast<const char*>(&n), sizeof(n));
      kinds_.append(k);
    }
    // compressBound gives the worst case, so the buffer is never too small. compress2 then sets
    // `packed` to the size really used, and the buffer is cut to that.
    uLongf packed = compressBound(l.text_.size());
    packed_.resize(packed);
    if (compress2(reinterpret_cast<Bytef*>(packed_.data()), &packed,
                  reinterpret_cast<const Bytef*>(l.text_.data()), l.text_.size(), 1) != Z_OK) {
      packed = 0;
      ok_ = false;
    }
    packed_.resize(packed);
    h_.pages = static_cast<std::uint64_t>(l.pages_);
    h_.text_bytes = l.text_.size();
    h_.packed_bytes = packed_.size();
    h_.id_bytes = static_cast<std::uint32_t>(l.id_.size());
    h_.kinds_bytes = static_cast<std::uint32_t>(kinds_.size());
    h_.listed = l.listed_;
    h_.entries = static_cast<std::uint32_t>(l.entries_.size());
    h_.folders = static_cast<std::uint32_t>(l.folders_.size());
    h_.children = static_cast<std::uint32_t>(l.children_.size());
    h_.body_bytes = 0;
    // body_bytes is part of the header, so it has to be final before the header is summed.
    for (std::string_view s : Body()) h_.body_bytes += s.size();
    std::uint32_t crc = Crc(crc32(0, nullptr, 0), Header());
    for (std::string_view s : Body()) crc = Crc(crc, s);
    h_.checksum = crc;
  }

  // False when the text store couldn't be packed; the sizes still agree then, but the text is
  // missing, so Write asks this before it makes a file.
  bool ok() const { return ok_; }

  // Hands the file's bytes to `sink` in order; false when it fails.
  bool WriteTo(const std::function<bool(std::string_view)>& sink) const {
    if (!sink(Header())) return false;
    for (std::string_view s : Body()) {
      if (!sink(s)) return false;
    }
    return true;
  }

  // Known without asking the file system; Write charges this figure to the budget.
  std::uint64_t Size() const { return sizeof(h_) + h_.body_bytes; }

  // The listing in the file `fd` holds, when it is whole and of `repo`
  // and a snapshot `snapshot_id` names; null otherwise, with the reason.
  static std::shared_ptr<const Listing> Read(int fd, const std::string& repo,
                                             const std::string& snapshot_id, std::string& why);

 private:
  std::string_view Header() const {
    return std::string_view(reinterpret_cast<const char*>(&h_), sizeof(h_));
  }
  // This order is the file format: size, checksum and output all follow it, and Read has to take
  // the sections in the same order. The views point into the listing and this object and own
  // nothing.
  std::array<std::string_view, 6> Body() const {
    return {l_.id_, kinds_, BytesOf(l_.entries_), BytesOf(l_.folders_), BytesOf(l_.children_),
            packed_};
  }
  // Every offset and index in range: a file that passes its checksum but
  // not this was made by another build's mistake, and is not served.
  static bool Consistent(const Listing& l);

  const Listing& l_;
  ListingFileHeader h_;
  std::string kinds_, packed_;
  bool ok_ = true;
};

// Checks run from cheap to costly: the header alone first, then the sizes, then the checksum over
// everything, and only then the decoding. `fd` must stand at the start of the file and stays open
// for the caller. `why` is worded to follow "holds" in Load's log line.
std::shared_ptr<const Listing> ListingFile::Read(int fd, const std::string& repo,
                                                 const std::string& snapshot_id,
                                                 std::string& why) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    why = std::strerror(errno);
    return nullptr;
  }
  ListingFileHeader h{};
  // Besides catching a short file, this keeps the subtraction of the header's size from the file's
  // length further down from going below zero.
  if (static_cast<std::uint64_t>(st.st_size) < sizeof(h) ||
      !ReadExactly(fd, reinterpret_cast<char*>(&h), sizeof(h))) {
    why = "cut short";
    return nullptr;
  }
  if (std::memcmp(h.magic, kMagic, sizeof(kMagic)) != 0) {
    why = "not a listing file";
    return nullptr;
  }
  if (h.version != kListingFileVersion) {
    why = "format version " + std::to_string(h.version);
    return nullptr;
  }
  const Digest d = RepoDigest(repo);
  if (std::memcmp(h.repo, d.data(), d.size()) != 0) {
    why = "another repository's";
    return nullptr;
  }
  // The sections' sizes must add up to the body, and the body to the file,
  // before anything is made of them.
  const std::uint64_t kinds = h.kinds_bytes, id = h.id_bytes;
  // Counts are widened to 64 bits before multiplying, since a product of 32-bit numbers could wrap
  // and seem to fit.
  const std::uint64_t arrays = std::uint64_t{h.entries} * sizeof(Listing::Entry) +
                               std::uint64_t{h.folders} * sizeof(Listing::FolderRecord) +
                               std::uint64_t{h.children} * sizeof(std::uint32_t);
  if (h.body_bytes != static_cast<std::uint64_t>(st.st_size) - sizeof(h) ||
      h.body_bytes != id + kinds + arrays + h.packed_bytes) {
    why = "sections that don't add up to the file";
    return nullptr;
  }
  // `listed` may be smaller than `entries`, as folders are added for the index, but never larger.
  // The root always has a record, so no folders at all is an error, and the bound on text_bytes
  // limits the buffer that the text is unpacked into.
  if (h.children != h.entries || h.listed > h.entries || h.folders == 0 ||
      h.text_bytes > Listing::kMaxText) {
    why = "counts that don't agree";
    return nullptr;
  }

  // The sum was taken with this field at 0, so the stored value is set aside and the field cleared
  // before the header is summed again.
  const std::uint32_t expected = h.checksum;
  h.checksum = 0;
  std::uint32_t crc =
      Crc(crc32(0, nullptr, 0), std::string_view(reinterpret_cast<const char*>(&h), sizeof(h)));
  auto l = std::make_shared<Listing>();
  std::string kinds_text, packed;
  l->id_.resize(id);
  kinds_text.resize(kinds);
  packed.resize(h.packed_bytes);
  // The checksum is taken as the sections are read, in the file's order.
  bool whole = ReadExactly(fd, l->id_.data(), id) && ReadExactly(fd, kinds_text.data(), kinds);
  if (whole) crc = Crc(Crc(crc, l->id_), kinds_text);
  whole = whole && ReadSection(fd, l->entries_, h.entries, crc) &&
          ReadSection(fd, l->folders_, h.folders, crc) &&
          ReadSection(fd, l->children_, h.children, crc) &&
          ReadExactly(fd, packed.data(), packed.size());
  if (!whole) {
    why = "cut short";
    return nullptr;
  }
  if (Crc(crc, packed) != expected) {
    why = "a wrong checksum";
    return nullptr;
  }
  // `snapshot_id` may be a shortened spelling, while the id in the file must be one in its own
  // right. The file's contents decide here, not its name.
  if (!restic::SameSnapshot(l->id_, snapshot_id) || !restic::IsSnapshotId(l->id_)) {
    why = "the listing of snapshot " + l->id_;
    return nullptr;
  }
  for (std::string_view k = kinds_text; !k.empty();) {
    std::uint32_t n = 0;
    if (k.size() < sizeof(n)) break;
    // Copied out rather than read in place, since a length after a name of odd size isn't aligned.
    std::memcpy(&n, k.data(), sizeof(n));
    k.remove_prefix(sizeof(n));
    // With 10 bytes of kinds, 6 are left after the first length, so a length of 7 is refused
    // before substr would quietly shorten it.
    if (n > k.size()) {
      why = "damaged kinds";
      return nullptr;
    }
    l->other_kinds_.emplace_back(k.substr(0, n));
    k.remove_prefix(n);
  }
  l->text_.resize(h.text_bytes);
  uLongf unpacked = l->text_.size();
  // The unpacked size must match exactly: a shorter result would leave zero bytes at the end of
  // the store that offsets could point at.
  if (uncompress(reinterpret_cast<Bytef*>(l->text_.data()), &unpacked,
                 reinterpret_cast<const Bytef*>(packed.data()), packed.size()) != Z_OK ||
      unpacked != l->text_.size()) {
    why = "a damaged text store";
    return nullptr;
  }
  l->listed_ = h.listed;
  // Held to the largest signed value so that the cast can't turn negative; a count of 0 is refused
  // by Consistent.
  l->pages_ = static_cast<std::int64_t>(std::min<std::uint64_t>(
      h.pages, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  if (!Consistent(*l)) {
    why = "entries out of range";
    return nullptr;
  }
  return l;
}

bool ListingFile::Consistent(const Listing& l) {
  const std::size_t text = l.text_.size(), entries = l.entries_.size();
  // Kinds below kFirstOther are built in and those from there on index other_kinds_, so two other
  // names allow kinds up to kFirstOther + 1.
  const std::size_t kinds = Listing::kFirstOther + l.other_kinds_.size();
  for (const Listing::Entry& e : l.entries_) {
    // A name kept apart takes up text beyond the path; otherwise it is part of the path and can't
    // be longer than it. At offset 100 with a path of 20 and a name of 5, the entry ends at 125
    // when apart and at 120 when not.
    const std::size_t end = std::size_t{e.offset} + e.path_len +
                            ((e.flags & Listing::kNameApart) ? e.name_len : 0);
    if (end > text || e.kind >= kinds) return false;
    if (!(e.flags & Listing::kNameApart) && e.name_len > e.path_len) return false;
  }
  for (std::size_t i = 0; i < l.folders_.size(); ++i) {
    const Listing::FolderRecord& f = l.folders_[i];
    // Folder 0 is the root and the only one without an entry. Every other folder must point at an
    // entry that is a directory, and the index is checked before it is used.
    if ((i == 0) != (f.entry == Listing::kNoEntry)) return false;
    if (i > 0 && (f.entry >= entries || l.entries_[f.entry].kind != Listing::kDir)) return false;
    // The folder's children are a run in children_: first 10 and count 5 need at least 15 elements
    // there.
    if (std::size_t{f.first} + f.count > l.children_.size() || f.dirs > f.count) return false;
  }
  for (std::uint32_t c : l.children_) {
    if (c >= entries) return false;
  }
  return l.pages_ >= 1;
}

// ------------------------------------------------------------- ListingStore

ListingStore::ListingStore(ListingStoreOptions options) : options_(std::move(options)) {
  std::error_code ec;
  // Makes only the last part of the path, so the parent must exist. An existing name is fine here,
  // because lstat then checks that it is a real folder and not a link to one.
  if (::mkdir(options_.dir.c_str(), 0700) != 0 && errno != EEXIST) {
    PLOG(ERROR) << "[ listing-store ] can't make " << options_.dir << "; no listing is kept";
  } else if (struct stat st {}; ::lstat(options_.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    LOG(ERROR) << "[ listing-store ] " << options_.dir << " is no folder; no listing is kept";
  } else {
    // The names of the host's files: for its owner only.
    if ((st.st_mode & 07777) != 0700) ::chmod(options_.dir.c_str(), 0700);
    usable_ = true;
  }
  if (usable_) {
    korva::MutexLock lock(&mu_);
    std::vector<std::pair<std::int64_t, std::string>> by_time;
    // The error-code forms don't throw; a failure ends the scan with the files found so far.
    for (fs::directory_iterator it(options_.dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // The writer thread hasn't started yet, so no temporary file met here is one this store is
      // writing.
      if (name.starts_with(kTempPrefix)) {
        LOG(WARNING) << "[ listing-store ] removing " << name << " left by an interrupted write";
        ::unlink(it->path().c_str());
        continue;
      }
      struct stat st {};
      if (IdOfName(name).empty() || ::lstat(it->path().c_str(), &st) != 0 ||
          !S_ISREG(st.st_mode)) {
        continue;
      }
      index_[name] = Kept{static_cast<std::uint64_t>(st.st_size), 0};
      bytes_ += static_cast<std::uint64_t>(st.st_size);
      by_time.emplace_back(
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, name);
    }
    std::sort(by_time.begin(), by_time.end());
    // Ticks are given after sorting, since the folder comes in no useful order: files changed at
    // 10:00, 12:00 and 11:00 get ticks 1, 3 and 2. Later uses then count on from there.
    for (const auto& [time, name] : by_time) index_[name].used = Tick();
    // The budget may be smaller than what the folder already holds.
    Evict();
  }
  // Started last, when the state it uses is ready, and even without a usable folder: Keep queues
  // nothing then, the thread just waits, and the destructor can join it in either case.
  writer_ = std::thread([this] { WriteLoop(); });
}

ListingStore::~ListingStore() {
  {
    // The lock is released before the join; held across it, the writer could never get it to see
    // stop_, and both would wait forever.
    korva::MutexLock lock(&mu_);
    stop_ = true;
    queue_.clear();
  }
  writer_.join();
}

// The id is used as given, so only a full id leads to a kept file; shortened ones are resolved by
// Lookup.
std::string ListingStore::PathOf(const std::string& repo, std::string_view snapshot_id) const {
  return options_.dir + "/" + RepoPrefix(repo) + std::string(snapshot_id) + std::string(kSuffix);
}

ListingStore::Index::iterator ListingStore::Lookup(const std::string& repo,
                                                   const std::string& snapshot_id) {
  if (!restic::IsSnapshotId(snapshot_id)) return index_.end();
  const std::string prefix = RepoPrefix(repo) + snapshot_id;
  // Names are sorted, so all that share a prefix lie side by side and looking at one neighbour is
  // enough. With ids starting 6c17a and 6c17f kept, "6c17" finds two and gives end, while "6c17f"
  // finds one.
  auto it = index_.lower_bound(prefix);
  if (it == index_.end() || !it->first.starts_with(prefix)) return index_.end();
  // A prefix of two kept ids names neither.
  if (auto next = std::next(it); next != index_.end() && next->first.starts_with(prefix)) {
    return index_.end();
  }
  return it;
}

// Answers from the index without opening the file or counting as a use, so a Load after a true
// answer can still return null.
bool ListingStore::Has(const std::string& repo, const std::string& snapshot_id) {
  korva::MutexLock lock(&mu_);
  return Lookup(repo, snapshot_id) != index_.end();
}

std::shared_ptr<const Listing> ListingStore::Load(const std::string& repo,
                                                  const std::string& snapshot_id) {
  std::string name;
  {
    korva::MutexLock lock(&mu_);
    auto it = Lookup(repo, snapshot_id);
    if (it == index_.end()) return nullptr;
    // The name is copied because the entry may be gone once the lock is released. The tick is
    // taken before reading, so an eviction meanwhile picks files used longer ago first.
    name = it->first;
    it->second.used = Tick();
  }
  const std::string path = options_.dir + "/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    PLOG(WARNING) << "[ listing-store ] can't open " << path;
    korva::MutexLock lock(&mu_);
    // Looked up afresh, since the earlier iterator may no longer be valid.
    if (auto it = index_.find(name); it != index_.end()) Remove(it);
    return nullptr;
  }
  std::string why;
  std::shared_ptr<const Listing> listing = ListingFile::Read(fd, repo, snapshot_id, why);
  // Taken from the open file, not the path, so that the inode is that of the bytes just read. If
  // the path has another inode by now, a rename put a new file there, and it and its entry are
  // left alone.
  struct stat read {};
  (void)::fstat(fd, &read);
  ::close(fd);
  korva::MutexLock lock(&mu_);
  if (listing == nullptr) {
    LOG(WARNING) << "[ listing-store ] " << path << " holds " << why
                 << "; deleted, the snapshot is listed again";
    // Unless a write replaced it meanwhile.
    struct stat now {};
    if (::lstat(path.c_str(), &now) == 0 && now.st_ino == read.st_ino) {
      if (auto it = index_.find(name); it != index_.end()) Remove(it);
    }
    return nullptr;
  }
  // Its last use survives a restart as its modification time.
  ::utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
  return listing;
}

void ListingStore::Keep(const std::string& repo, std::shared_ptr<const Listing> listing) {
  // usable_ needs no lock: it is set in the constructor before the writer starts and never changes
  // after.
  if (!usable_ || listing == nullptr || !restic::IsSnapshotId(listing->snapshot_id())) return;
  korva::MutexLock lock(&mu_);
  if (stop_ || options_.budget_bytes == 0) return;
  const std::string name = RepoPrefix(repo) + listing->snapshot_id() + std::string(kSuffix);
  // A listing can already be in one of three places: the index, the writer's hands or the queue.
  // All three are looked at under one lock, so the same file isn't scheduled twice.
  if (auto it = index_.find(name); it != index_.end()) {
    it->second.used = Tick();
    return;
  }
  if (name == writing_) return;
  for (const Pending& p : queue_) {
    if (p.repo == repo && p.listing->snapshot_id() == listing->snapshot_id()) return;
  }
  queue_.push_back(Pending{repo, std::move(listing)});
}

void ListingStore::WriteLoop() {
  for (;;) {
    // Declared outside the locks, so it is destroyed after the lock at the end of the round is
    // released; freeing a large listing then doesn't hold up other callers.
    Pending next;
    {
      korva::MutexLock lock(&mu_);
      auto ready = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
        return stop_ || !queue_.empty();
      };
      mu_.Await(korva::Condition(&ready));
      if (stop_) return;
      // Leaving the queue and entering writing_ happen under one lock, so Keep, Forget and Flush
      // see the listing in one place or the other. cancelled_ is reset here so that it speaks of
      // this file only.
      next = std::move(queue_.front());
      queue_.pop_front();
      writing_ = RepoPrefix(next.repo) + next.listing->snapshot_id() + std::string(kSuffix);
      cancelled_ = false;
    }
    Write(next);
    korva::MutexLock lock(&mu_);
    // Cleared only after Write has dealt with the index, so a Flush that returns finds the result
    // there.
    writing_.clear();
  }
}

// Runs on the writer thread alone. Packing, writing and syncing happen without the lock, which is
// taken only for the rename and the index.
void ListingStore::Write(const Pending& p) {
  const std::string name = RepoPrefix(p.repo) + p.listing->snapshot_id() + std::string(kSuffix);
  const std::string path = options_.dir + "/" + name;
  // In the same folder as the target, because rename is atomic only within one file system.
  // mkostemp replaces the six X's in this string.
  std::string temp = options_.dir + "/" + std::string(kTempPrefix) + "XXXXXX";
  const ListingFile file(p.repo, *p.listing);
  if (!file.ok()) {
    LOG(ERROR) << "[ listing-store ] can't pack the listing of " << p.listing->snapshot_id();
    return;
  }
  // mkostemp makes the file at mode 0600.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    PLOG(ERROR) << "[ listing-store ] can't make a file in " << options_.dir;
    return;
  }
  // Synced before the rename, or a crash could leave the final name on a file whose data never
  // reached the disk.
  const bool written =
      file.WriteTo([&](std::string_view bytes) { return options_.write(fd, bytes); }) &&
      ::fsync(fd) == 0;
  // close may change errno, and the log line below reports it.
  const int saved = errno;
  ::close(fd);
  if (!written) {
    // A full disk: the listing answers from memory all the same.
    errno = saved;
    PLOG(ERROR) << "[ listing-store ] can't write the listing of " << p.listing->snapshot_id();
    ::unlink(temp.c_str());
    return;
  }
  // Held from the check of cancelled_ to the end of the index update, so a Forget comes either
  // before the rename, and is seen, or after it, and finds the entry.
  korva::MutexLock lock(&mu_);
  // A Forget or Clear while it was written: the snapshot or repository is
  // gone, and so is the file.
  if (cancelled_ || stop_ || ::rename(temp.c_str(), path.c_str()) != 0) {
    if (!cancelled_ && !stop_) PLOG(ERROR) << "[ listing-store ] can't rename " << temp;
    ::unlink(temp.c_str());
    return;
  }
  (void)SyncFolder(options_.dir);
  // The rename replaced any older file of this name, so its size leaves the total before the new
  // one is added.
  if (auto old = index_.find(name); old != index_.end()) bytes_ -= old->second.bytes;
  index_[name] = Kept{file.Size(), Tick()};
  bytes_ += file.Size();
  // The new file has the latest tick and goes last, but it does go when it alone exceeds the
  // budget.
  Evict();
}

// Keeps bytes_ equal to the sum of the index's sizes. The entry goes even when the unlink fails; a
// file left behind that way is found again at the next opening. Only `it` becomes invalid.
void ListingStore::Remove(Index::iterator it) {
  const std::string path = options_.dir + "/" + it->first;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    PLOG(WARNING) << "[ listing-store ] can't delete " << path;
  }
  bytes_ -= it->second.bytes;
  index_.erase(it);
}

void ListingStore::Evict() {
  // With files of 40, 30 and 50 bytes and a budget of 100, the total of 120 costs the least
  // recently used one; if that is the 40, 80 remain and the loop ends.
  while (bytes_ > options_.budget_bytes && !index_.empty()) {
    auto oldest = std::min_element(index_.begin(), index_.end(), [](const auto& a, const auto& b) {
      return a.second.used < b.second.used;
    });
    Remove(oldest);
  }
}

void ListingStore::Forget(const std::string& snapshot_id) {
  if (snapshot_id.empty()) return;
  korva::MutexLock lock(&mu_);
  // Only the snapshot is compared, so this reaches the listings of every repository.
  std::erase_if(queue_, [&](const Pending& p) {
    return restic::SameSnapshot(p.listing->snapshot_id(), snapshot_id);
  });
  // A write under way can't be taken back from here; the flag makes Write delete its temporary
  // file instead of renaming it.
  if (!writing_.empty() && restic::SameSnapshot(IdOfName(writing_), snapshot_id)) {
    cancelled_ = true;
  }
  for (auto it = index_.begin(); it != index_.end();) {
    // Stepped on before Remove erases the entry; erasing from a map leaves iterators to other
    // entries valid.
    auto here = it++;
    if (restic::SameSnapshot(IdOfName(here->first), snapshot_id)) Remove(here);
  }
}

void ListingStore::Clear() {
  korva::MutexLock lock(&mu_);
  queue_.clear();
  // The file being written isn't in the index yet, so emptying the index alone would let it appear
  // afterwards.
  if (!writing_.empty()) cancelled_ = true;
  while (!index_.empty()) Remove(index_.begin());
}

void ListingStore::Flush() {
  korva::MutexLock lock(&mu_);
  // An empty queue isn't enough, since the last listing has left it while it is still being
  // written. A stopping store ends the wait too.
  auto idle = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return stop_ || (queue_.empty() && writing_.empty());
  };
  mu_.Await(korva::Condition(&idle));
}

// Counts what the index holds, so listings still queued or being written aren't included; the same
// goes for Bytes.
std::size_t ListingStore::Files() const {
  korva::MutexLock lock(&mu_);
  return index_.size();
}

std::uint64_t ListingStore::Bytes() const {
  korva::MutexLock lock(&mu_);
  return bytes_;
}

// Gives the same bytes that Write puts on disk, without a store or a folder. The sink only appends
// and reports success, so WriteTo's result says nothing new.
std::string ListingStore::Encode(const std::string& repo, const Listing& listing) {
  const ListingFile file(repo, listing);
  std::string out;
  out.reserve(file.Size());
  (void)file.WriteTo([&out](std::string_view bytes) {
    out.append(bytes);
    return true;
  });
  return out;
}

void ListingStore::Reseal(std::string& file) {
  // A string too short for a header has no checksum field and is left as it is.
  if (file.size() < sizeof(ListingFileHeader)) return;
  // The field follows 8 bytes of magic and 4 of version, so this is 12. It is zeroed, the whole
  // string summed in one pass, and the sum copied in, which matches what the constructor of
  // ListingFile gets section by section.
  const std::size_t at = offsetof(ListingFileHeader, checksum);
  std::memset(file.data() + at, 0, sizeof(std::uint32_t));
  const std::uint32_t crc = Crc(crc32(0, nullptr, 0), file);
  std::memcpy(file.data() + at, &crc, sizeof(crc));
}

}  // namespace korva::services

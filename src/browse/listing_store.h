// Whole snapshot listings kept on disk, so that a snapshot listed before a
// restart of the agent opens without restic.
//
// One file a listing, in a folder of mode 0700 (files 0600), named by the
// repository (a digest of its endpoint) and the snapshot's full id. A file
// is written by a thread of the store's own, off the request that made the
// listing: to a temporary name in the same folder, synced, then renamed, so
// a file is whole or absent. Its header holds a format version, the
// repository's digest, the snapshot id, the counts of the arrays and a
// checksum (CRC-32) of the whole file; a file that is cut short, damaged,
// of another version, repository or snapshot, or whose counts don't agree
// with its arrays is deleted on reading and never served: the snapshot is
// listed again.
//
// The files hold at most a configured number of bytes together; the least
// recently used (written or read; their modification times after a
// restart) are deleted first.
//
//   ListingStore store({.dir = "listings", .budget_bytes = 1024 << 20});
//   store.Keep(endpoint, listing);      // returns at once
//   auto back = store.Load(endpoint, "6c17fbfd");  // null when not kept
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "browse/snapshot_listing.h"
#include "common/error.h"
#include "common/files.h"
#include "common/mutex.h"

namespace korva::services {

inline constexpr std::uint64_t kDefaultListingDiskBudget = std::uint64_t{1024} << 20;

// The bytes of the setting `listingDisk` in MiB (at most 1 TiB):
// kDefaultListingDiskBudget when it is 0, none (nothing kept) below 0.
std::uint64_t ListingDiskBudget(std::int64_t mib);

// The fixed start of a listing file; the arrays follow, in this order: the
// snapshot id, the other kinds' names (each a 4-byte length and its
// bytes), the entries, the folder records, the children and the text
// store packed with zlib. Numbers are in this host's byte order.
struct ListingFileHeader {
  char magic[8];
  std::uint32_t version;
  std::uint32_t checksum;  // CRC-32 of the whole file with this field 0
  std::uint8_t repo[32];   // SHA-256 of the repository's endpoint
  std::uint64_t body_bytes;
  std::uint64_t pages;
  std::uint64_t text_bytes;    // the text store unpacked
  std::uint64_t packed_bytes;  // and packed
  std::uint32_t id_bytes;
  std::uint32_t kinds_bytes;
  std::uint32_t listed;    // entries restic printed
  std::uint32_t entries;   // with the folders made for the index
  std::uint32_t folders;
  std::uint32_t children;  // one for each entry
};
static_assert(sizeof(ListingFileHeader) == 104);

inline constexpr std::uint32_t kListingFileVersion = 1;

struct ListingStoreOptions {
  // The folder of the files; made (mode 0700) when missing.
  std::string dir;
  std::uint64_t budget_bytes = kDefaultListingDiskBudget;
  // Writes bytes to a file being made (tests make it fail, as a full disk
  // does); false with errno set on failure.
  std::function<bool(int fd, std::string_view bytes)> write = files::WriteAll;
};

class ListingStore : public KeptListings {
 public:
  // Opens the folder: made when missing, temporary files an interrupted
  // write left removed, the files' sizes and last uses read. A folder that
  // can't be made keeps nothing (logged).
  explicit ListingStore(ListingStoreOptions options);
  // Finishes the file being written; those still to be written are not.
  ~ListingStore() override;

  std::shared_ptr<const Listing> Load(const std::string& repo,
                                      const std::string& snapshot_id) override;
  bool Has(const std::string& repo, const std::string& snapshot_id) override;
  // Schedules the file of a listing that holds a full snapshot id; a
  // listing already kept only counts as used.
  void Keep(const std::string& repo, std::shared_ptr<const Listing> listing) override;
  void Forget(const std::string& snapshot_id) override;
  void Clear() override;

  // Waits until the scheduled files are written (or failed).
  void Flush();

  std::size_t Files() const;
  std::uint64_t Bytes() const;
  // The path of a listing's file.
  std::string PathOf(const std::string& repo, std::string_view snapshot_id) const;

  // The file of a listing, whole (tests and the benchmark).
  static std::string Encode(const std::string& repo, const Listing& listing);
  // Sets the checksum of a file's bytes after a change (tests).
  static void Reseal(std::string& file);

 private:
  struct Kept {
    std::uint64_t bytes = 0;
    std::uint64_t used = 0;  // last use: larger is later
  };
  struct Pending {
    std::string repo;
    std::shared_ptr<const Listing> listing;
  };
  using Index = std::map<std::string, Kept>;  // by file name

  void WriteLoop();
  void Write(const Pending& p);
  // The file a spelling of a snapshot id names (only one may), or end.
  Index::iterator Lookup(const std::string& repo, const std::string& snapshot_id)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Remove(Index::iterator it) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Evict() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  std::uint64_t Tick() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return ++clock_; }

  const ListingStoreOptions options_;
  bool usable_ = false;  // the folder is there

  mutable korva::Mutex mu_;
  Index index_ ABSL_GUARDED_BY(mu_);
  std::uint64_t bytes_ ABSL_GUARDED_BY(mu_) = 0;
  std::uint64_t clock_ ABSL_GUARDED_BY(mu_) = 0;
  std::deque<Pending> queue_ ABSL_GUARDED_BY(mu_);
  // The file being written, and whether a Forget or Clear came meanwhile.
  std::string writing_ ABSL_GUARDED_BY(mu_);
  bool cancelled_ ABSL_GUARDED_BY(mu_) = false;
  bool stop_ ABSL_GUARDED_BY(mu_) = false;
  std::thread writer_;
};

}  // namespace korva::services

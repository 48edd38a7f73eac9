// The local explorer: one directory of the host, for picking the sources
// of a job or the target of a restore.
//
//   ExploreServiceImpl explorer;
//   Result<DirListing> listing = explorer.List("/etc");
//   for (std::size_t i = 0; i < listing->size(); ++i) use(listing->name(i));
//
// Entries come sorted by name, byte by byte. A final symbolic link is not
// followed: a link to a directory is no directory. Failures are
// (1, 100400, "文件不存在" / "没有文件读取权限" / "输入不是目录") or
// (1, 100500, "文件读取错误"), chosen by the host's error number.
//
// A folder may hold hundreds of thousands of entries. A listing keeps its
// names packed in one buffer, and only a few listings live at once: each
// holds one of the explorer's slots from the start of its reading until it
// is destroyed (the console keeps it until its answer is sent). A request
// that finds no slot free waits for one, at most a while, and then fails
// with (1, 100500, "系统繁忙请稍后再试"). Memory freed by a large listing
// is given back to the system.
//
// Thread-safety: any thread may call the service; a listing belongs to one
// thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/records.h"

namespace korva::services {

// Lexical cleaning of a slash-separated path: repeated slashes become one,
// "." elements go, ".." removes the element before it (and is dropped at
// the root), no trailing slash; an empty result is ".". Nothing is looked
// up on the file system.
std::string CleanPath(std::string_view path);
// `dir` and `name` joined with "/" and cleaned.
std::string JoinPath(std::string_view dir, std::string_view name);

// What a request answers when no listing slot came free in time.
inline constexpr char kExploreBusy[] = "系统繁忙请稍后再试";

// The entries of one directory.
class DirListing {
 public:
  explicit DirListing(std::string dir);
  DirListing(DirListing&&) = default;
  DirListing& operator=(DirListing&&) = default;
  ~DirListing();  // gives the memory of a large listing back

  const std::string& dir() const { return dir_; }
  std::size_t size() const { return items_.size(); }
  std::string_view name(std::size_t i) const {
    return std::string_view(names_).substr(items_[i].offset, items_[i].length);
  }
  bool is_dir(std::size_t i) const { return items_[i].is_dir; }
  // The directory and the entry's name joined and cleaned, into `out`.
  void AbsInto(std::size_t i, std::string& out) const;
  FileInfo Entry(std::size_t i) const;

  // Filling: entries in any order, then Sort.
  void Add(std::string_view name, bool is_dir);
  void Sort();

 private:
  friend class ExploreServiceImpl;
  struct Item {
    std::size_t offset;
    std::uint32_t length;
    bool is_dir;
  };
  std::string dir_;
  bool dir_clean_;  // joining is then concatenating
  std::string names_;
  std::vector<Item> items_;
  std::shared_ptr<void> slot_;  // held while the listing lives
};

// Reads the entries of a directory (without "." and ".."), in any order,
// into `out`; `is_dir` is of the entry itself, a symbolic link not
// followed. Returns 0, or the error number of the failure.
using DirReader = std::function<int(const std::string& dir, DirListing& out)>;
// The host's file system.
int ReadHostDir(const std::string& dir, DirListing& out);

class ExploreService {
 public:
  virtual ~ExploreService() = default;
  // The directory's entries, sorted.
  virtual Result<DirListing> List(const std::string& dir) = 0;
  // The same as records.
  Result<std::vector<FileInfo>> Explore(const std::string& dir);
};

struct ExploreLimits {
  int at_once = 4;                         // listings alive at once
  std::chrono::milliseconds wait{30'000};  // longest wait for a slot
};

class ExploreServiceImpl : public ExploreService {
 public:
  explicit ExploreServiceImpl(DirReader reader = ReadHostDir, ExploreLimits limits = {});
  Result<DirListing> List(const std::string& dir) override;

  struct Slots;

 private:
  DirReader reader_;
  ExploreLimits limits_;
  std::shared_ptr<Slots> slots_;
};

// The error of a failed read by its error number.
Error ExploreError(int err);

// The process-wide explorer on the host's file system the console reads,
// published once by the agent's start-up; null before.
ExploreService* DefaultExploreService();
void SetDefaultExploreService(ExploreService* service);

}  // namespace korva::services

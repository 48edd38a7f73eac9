/*
 * Reads one directory of the host into a packed, sorted listing, with a cap on how many listings
 * live at once. A request takes a slot under the shared counter's lock, ties it to the new
 * listing, lets the reader fill that in directory order, and sorts it last. The slot goes back
 * when the listing dies, after a failed read as well. The counter is held by shared pointer, so
 * this works even when the service is gone.
 */
#include "browse/explore.h"

#include <dirent.h>
#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <glog/logging.h>

#include "absl/time/time.h"
#include "common/mutex.h"

namespace korva::services {
namespace {

// The error's text as the host names it, in lower case ("no such file or
// directory").
std::string ErrnoText(int err) {
  char buf[256];
  // The text is taken from the returned pointer: the GNU strerror_r may return a fixed string and
  // leave buf unwritten.
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// Listings of at least this many entries give their memory back.
constexpr std::size_t kLargeListing = 4096;

}  // namespace

// Keeps a stack of elements, where ".." pops the last: "/a//b/./../c/" pushes a and b, pops b,
// pushes c and gives "/a/c".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." can't be cancelled by another: "../../x" stays as it is, while "/../x" becomes
      // "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  // The slash is always put in, so an empty `dir` gives a rooted path: "" and "x" make "/x".
  std::string joined(dir);
  joined += '/';
  joined += name;
  return CleanPath(joined);
}

// "." is left out although it is clean: joining drops it ("./x" becomes "x"), which plain
// concatenation would not.
DirListing::DirListing(std::string dir)
    : dir_(std::move(dir)), dir_clean_(dir_ != "." && CleanPath(dir_) == dir_) {}

DirListing::~DirListing() {
  const bool large = items_.capacity() >= kLargeListing;
  // Swapping with an empty vector frees the buffer, where clear() would keep it; the slot goes
  // only after both buffers, so a waiting request starts once they are freed.
  std::vector<Item>().swap(items_);
  std::string().swap(names_);
  slot_.reset();
#ifdef __GLIBC__
  // The allocator keeps what was freed for later use by the thread that
  // freed it; after a large listing that is megabytes per thread.
  if (large) ::malloc_trim(0);
#endif
}

void DirListing::AbsInto(std::size_t i, std::string& out) const {
  if (!dir_clean_) {
    out = JoinPath(dir_, name(i));
    return;
  }
  // A clean directory (not ".") and a name without slashes (never "." or
  // ".."): joined as they are.
  out.assign(dir_);
  if (out.back() != '/') out += '/';
  out += name(i);
}

FileInfo DirListing::Entry(std::size_t i) const {
  FileInfo f;
  AbsInto(i, f.Abs);
  f.Name = std::string(name(i));
  f.IsDir = is_dir(i);
  return f;
}

void DirListing::Add(std::string_view name, bool is_dir) {
  items_.push_back(Item{names_.size(), static_cast<std::uint32_t>(name.size()), is_dir});
  names_ += name;
}

void DirListing::Sort() {
  // std::string_view compares as unsigned bytes, as the names are sorted.
  std::sort(items_.begin(), items_.end(), [this](const Item& a, const Item& b) {
    return std::string_view(names_).substr(a.offset, a.length) <
           std::string_view(names_).substr(b.offset, b.length);
  });
}

int ReadHostDir(const std::string& dir, DirListing& out) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  int err = 0;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared before each call,
    // tells them apart.
    errno = 0;
    const dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      err = errno;
      break;
    }
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = ent->d_type == DT_DIR;
    // Some file systems give no type with the entry, so it is looked up, the link itself rather
    // than its target.
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone since the directory was read
        err = errno;
        break;
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    out.Add(name, is_dir);
  }
  ::closedir(d);
  return err;
}

Error ExploreError(int err) {
  switch (err) {
    case ENOENT:
      return Error(code::kBadRequest, "文件不存在");
    case EACCES:
      return Error(code::kBadRequest, "没有文件读取权限");
    case ENOTDIR:
      return Error(code::kBadRequest, "输入不是目录");
    default:
      return Error(code::kInternal, "文件读取错误");
  }
}

// Slots for listings: taken before a directory is read, given back when
// its listing is destroyed (which may be after the service is gone).
struct ExploreServiceImpl::Slots {
  explicit Slots(int n) : free(n) {}
  korva::Mutex mu;
  int free ABSL_GUARDED_BY(mu);
};

// At least one slot, or with a limit of 0 every request would wait its time out and fail.
ExploreServiceImpl::ExploreServiceImpl(DirReader reader, ExploreLimits limits)
    : reader_(std::move(reader)),
      limits_(limits),
      slots_(std::make_shared<Slots>(std::max(limits.at_once, 1))) {}

Result<DirListing> ExploreServiceImpl::List(const std::string& dir) {
  {
    korva::MutexLock lock(&slots_->mu);
    auto has_free = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(slots_->mu) { return slots_->free > 0; };
    if (!slots_->mu.AwaitWithTimeout(korva::Condition(&has_free), absl::FromChrono(limits_.wait))) {
      LOG(ERROR) << "[ explore-service ] fail to read dir: " << dir << ": " << limits_.at_once
                 << " listings running, none ended in time";
      return Error(code::kInternal, kExploreBusy);
    }
    // Under the same lock as the check, so two requests can't take the last slot.
    --slots_->free;
  }
  DirListing listing(dir);
  // A shared_ptr runs its deleter even for a null pointer, so this one is a mere token: the slot
  // goes back once, when the last holder lets go.
  listing.slot_ = std::shared_ptr<void>(nullptr, [slots = slots_](void*) {
    korva::MutexLock lock(&slots->mu);
    ++slots->free;
  });
  if (const int err = reader_(dir, listing); err != 0) {
    LOG(ERROR) << "[ explore-service ] fail to read dir: open " << dir << ": " << ErrnoText(err);
    return ExploreError(err);
  }
  listing.Sort();
  return listing;
}

Result<std::vector<FileInfo>> ExploreService::Explore(const std::string& dir) {
  Result<DirListing> listing = List(dir);
  if (!listing.ok()) return listing.error();
  std::vector<FileInfo> out;
  out.reserve(listing->size());
  // The records copy the names, so the slot is free again on return.
  for (std::size_t i = 0; i < listing->size(); ++i) out.push_back(listing->Entry(i));
  return out;
}

namespace {
std::atomic<ExploreService*> g_default{nullptr};
}  // namespace

ExploreService* DefaultExploreService() { return g_default.load(); }

void SetDefaultExploreService(ExploreService* service) { g_default.store(service); }

}  // namespace korva::services

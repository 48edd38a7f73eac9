#include "package/package_check.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace korva::package {
namespace {

std::string ErrorText(archive* a) {
  const char* s = archive_error_string(a);
  return s != nullptr ? s : "unknown error";
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// Fills a buffer from the compressed package: bytes read, 0 at its end, -1
// on failure (errno set).
using Source = std::function<ssize_t(unsigned char*, size_t)>;

// The decompressed stream, handed to the tar reader block by block, with
// what is needed to check it once it has been read to its end. It is
// decompressed on a thread of its own, a few blocks ahead of the reader, so
// decompressing and writing the files overlap. zlib checks each member's
// trailer (CRC-32 and length) when it reaches the member's end; another
// member may follow, anything else is refused.
class Stream {
 public:
  explicit Stream(Source source) : source_(std::move(source)), thread_([this] { Produce(); }) {}
  ~Stream() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The next block (valid until the next call): its length, 0 at the end,
  // -1 when decompressing failed.
  la_ssize_t Next(const void** buf) {
    std::unique_lock<std::mutex> l(mu_);
    if (has_current_) {
      spare_.push_back(std::move(current_));
      has_current_ = false;
      cv_.notify_all();
    }
    cv_.wait(l, [this] { return !ready_.empty() || done_; });
    if (ready_.empty()) {
      *buf = nullptr;
      return error_.empty() ? 0 : -1;
    }
    current_ = std::move(ready_.front());
    ready_.pop_front();
    has_current_ = true;
    cv_.notify_all();
    *buf = current_.data();
    return static_cast<la_ssize_t>(current_.size());
  }

  // Reads what the tar reader left (the end of the archive and padding).
  // Returns false when decompressing failed.
  bool Drain() {
    const void* buf = nullptr;
    la_ssize_t n;
    while ((n = Next(&buf)) > 0) {
    }
    return n == 0;
  }

  // These hold once Next has returned 0 or -1.
  std::string error() {
    std::lock_guard<std::mutex> l(mu_);
    return error_;
  }
  uint64_t total() {
    std::lock_guard<std::mutex> l(mu_);
    return total_;
  }
  uint64_t zero_tail() {
    std::lock_guard<std::mutex> l(mu_);
    return zero_tail_;
  }

 private:
  static constexpr size_t kAhead = 8;  // blocks decompressed ahead
  static constexpr size_t kBlock = 256 * 1024;

  // Hands a decompressed block to the reader; false once it is stopped.
  bool Hand(const unsigned char* p, size_t n) {
    std::vector<unsigned char> block;
    {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [this] { return stop_ || ready_.size() < kAhead; });
      if (stop_) return false;
      if (!spare_.empty()) {
        block = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    block.assign(p, p + n);
    {
      std::lock_guard<std::mutex> l(mu_);
      ready_.push_back(std::move(block));
    }
    cv_.notify_all();
    return true;
  }

  // Decompresses the whole source; the failure's text, or empty.
  std::string Inflate(uint64_t* total, uint64_t* zero_tail) {
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return "cannot start the decompressor";
    struct End {
      z_stream* z;
      ~End() { inflateEnd(z); }
    } end{&z};
    std::vector<unsigned char> in(kBlock), out(kBlock);
    bool source_ended = false;
    bool in_member = false;  // bytes of a member read, its end not yet
    int members = 0;
    for (;;) {
      if (z.avail_in == 0 && !source_ended) {
        ssize_t n;
        do {
          n = source_(in.data(), in.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) return std::string("read: ") + std::strerror(errno);
        if (n == 0) {
          source_ended = true;
        } else {
          z.next_in = in.data();
          z.avail_in = static_cast<uInt>(n);
        }
      }
      if (z.avail_in == 0 && source_ended) {
        if (in_member) return "the stream is cut off inside a member";
        if (members == 0) return "not a gzip stream: the package is empty";
        return {};
      }
      in_member = true;
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      int rc = inflate(&z, Z_NO_FLUSH);
      const size_t n = out.size() - z.avail_out;
      if (rc == Z_STREAM_END) {
        in_member = false;
        ++members;
        // Another member may follow (RFC 1952); anything else fails its
        // header check.
        if (inflateReset(&z) != Z_OK) return "cannot restart the decompressor";
      } else if (rc == Z_BUF_ERROR && n == 0 && z.avail_in == 0) {
        continue;  // needs more input
      } else if (rc != Z_OK) {
        std::string why = z.msg != nullptr ? z.msg : "damaged data";
        if (members > 0 && rc == Z_DATA_ERROR && z.total_out == 0) {
          return "other bytes follow the gzip stream (" + why + ")";
        }
        return why;
      }
      if (n == 0) continue;
      *total += n;
      size_t i = n;
      while (i > 0 && out[i - 1] == 0) --i;
      *zero_tail = i == 0 ? *zero_tail + n : n - i;
      if (!Hand(out.data(), n)) return {};
    }
  }

  void Produce() {
    uint64_t total = 0, zero_tail = 0;
    std::string error = Inflate(&total, &zero_tail);
    {
      std::lock_guard<std::mutex> l(mu_);
      total_ = total;
      zero_tail_ = zero_tail;
      error_ = error;
      done_ = true;
    }
    cv_.notify_all();
  }

  Source source_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<unsigned char>> ready_;
  std::vector<std::vector<unsigned char>> spare_;
  std::vector<unsigned char> current_;  // the reader's block
  bool has_current_ = false;
  bool done_ = false;
  bool stop_ = false;
  std::string error_;
  uint64_t total_ = 0, zero_tail_ = 0;
  std::thread thread_;  // last: starts once the rest is made
};

la_ssize_t ReadDecompressed(archive* tar, void* data, const void** buf) {
  auto* s = static_cast<Stream*>(data);
  la_ssize_t n = s->Next(buf);
  if (n < 0) archive_set_error(tar, EIO, "%s", s->error().c_str());
  return n;
}

const char* RefusedKind(archive_entry* e) {
  if (archive_entry_hardlink(e) != nullptr) return "hard link";
  if (archive_entry_symlink(e) != nullptr) return "symbolic link";
  switch (archive_entry_filetype(e)) {
    case AE_IFREG:
    case AE_IFDIR:
      return nullptr;
    case AE_IFLNK:
      return "symbolic link";
    case AE_IFCHR:
    case AE_IFBLK:
      return "device";
    case AE_IFIFO:
      return "FIFO";
    case AE_IFSOCK:
      return "socket";
    default:
      return "entry of unknown kind";
  }
}

PackageFailure Fail(PackageFailure::Kind kind, std::string message, std::string entry = {}) {
  return PackageFailure{kind, std::move(message), std::move(entry)};
}

std::optional<PackageFailure> Read(Source source, EntrySink& sink) {
  Stream stream(std::move(source));
  ArchivePtr tar(archive_read_new());
  if (!tar) return Fail(PackageFailure::kTar, "cannot start the reader");
  archive_read_support_format_tar(tar.get());
  // Damaged compressed data can read as a damaged archive before zlib
  // reaches the member's trailer: the gzip fault is the one to name.
  auto tar_failure = [&](archive* a) {
    stream.Drain();
    if (std::string e = stream.error(); !e.empty()) return Fail(PackageFailure::kGzip, e);
    return Fail(PackageFailure::kTar, ErrorText(a));
  };
  if (archive_read_open(tar.get(), &stream, nullptr, ReadDecompressed, nullptr) != ARCHIVE_OK) {
    return tar_failure(tar.get());
  }

  int files = 0;
  int64_t entries_end = 0;  // where the last entry's data (and padding) ends
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(tar.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return tar_failure(tar.get());
    const char* raw = archive_entry_pathname(e);
    if (raw == nullptr) return Fail(PackageFailure::kRefused, "entry without a readable name", "");
    std::string why;
    std::optional<std::string> name = NormaliseEntryName(raw, &why);
    if (!name) return Fail(PackageFailure::kRefused, why, raw);
    if (const char* kind = RefusedKind(e)) return Fail(PackageFailure::kRefused, kind, raw);
    bool dir = archive_entry_filetype(e) == AE_IFDIR;
    if (!dir && name->empty()) return Fail(PackageFailure::kRefused, "file without a name", raw);

    std::string stop;
    if (dir) {
      if (!name->empty()) stop = sink.Directory(*name);
    } else {
      ++files;
      stop = sink.FileBegin(*name);
    }
    if (!stop.empty()) return Fail(PackageFailure::kSink, stop, *name);
    int64_t end = 0;
    for (;;) {
      const void* buf = nullptr;
      size_t n = 0;
      la_int64_t offset = 0;
      int d = archive_read_data_block(tar.get(), &buf, &n, &offset);
      if (d == ARCHIVE_EOF) break;
      if (d != ARCHIVE_OK) return tar_failure(tar.get());
      if (dir || n == 0) continue;
      stop = sink.FileData(offset, buf, n);
      if (!stop.empty()) return Fail(PackageFailure::kSink, stop, *name);
      end = std::max<int64_t>(end, offset + static_cast<int64_t>(n));
    }
    if (!dir) {
      int64_t size = archive_entry_size_is_set(e) ? archive_entry_size(e) : end;
      stop = sink.FileEnd(std::max(size, end));
      if (!stop.empty()) return Fail(PackageFailure::kSink, stop, *name);
    }
    entries_end = archive_filter_bytes(tar.get(), 0);
  }

  // The rest of the decompressed stream: the end-of-archive blocks and the
  // zero padding of the last record.
  if (!stream.Drain()) return Fail(PackageFailure::kGzip, stream.error());
  const uint64_t total = stream.total();
  uint64_t after = total - static_cast<uint64_t>(entries_end);
  if (entries_end < 0 || static_cast<uint64_t>(entries_end) > total || after < 1024 ||
      stream.zero_tail() < after) {
    return Fail(PackageFailure::kTar, "the archive is truncated: no end-of-archive blocks");
  }
  if (files == 0) return Fail(PackageFailure::kTar, "the package holds no file");
  return std::nullopt;
}

}  // namespace

std::string Describe(const PackageFailure& f, const FailureWords& words) {
  switch (f.kind) {
    case PackageFailure::kGzip:
      return std::string(words.gzip) + f.message;
    case PackageFailure::kTar:
      return std::string(words.tar) + f.message;
    case PackageFailure::kRefused:
      return std::string(words.entry) + f.entry + "]: " + f.message;
    case PackageFailure::kSink:
      break;
  }
  return f.message;
}

std::optional<std::string> NormaliseEntryName(const std::string& raw, std::string* why) {
  if (!raw.empty() && raw[0] == '/') {
    *why = "absolute name";
    return std::nullopt;
  }
  std::string out;
  size_t i = 0;
  while (i <= raw.size()) {
    size_t j = raw.find('/', i);
    if (j == std::string::npos) j = raw.size();
    std::string_view part(raw.data() + i, j - i);
    if (part == "..") {
      *why = "name holds \"..\"";
      return std::nullopt;
    }
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    i = j + 1;
  }
  if (out.find('\0') != std::string::npos) {
    *why = "name holds a NUL byte";
    return std::nullopt;
  }
  return out;
}

std::optional<PackageFailure> ReadPackage(int fd, EntrySink& sink) {
  return Read([fd](unsigned char* buf, size_t size) { return ::read(fd, buf, size); }, sink);
}

std::optional<PackageFailure> ReadPackage(const void* data, size_t size, EntrySink& sink) {
  const auto* p = static_cast<const unsigned char*>(data);
  return Read(
      [p, size, at = size_t{0}](unsigned char* buf, size_t room) mutable {
        size_t n = std::min(room, size - at);
        if (n > 0) std::memcpy(buf, p + at, n);
        at += n;
        return static_cast<ssize_t>(n);
      },
      sink);
}

}  // namespace korva::package

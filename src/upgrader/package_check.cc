/*
 * Reads a gzip-compressed tar package in one pass, hands its entries to a sink and then checks
 * that the stream was whole. Both ReadPackage overloads fetch the gzip trailer and open a raw
 * archive; ReadOpened does the rest. A Stream decompresses on its own thread and queues blocks,
 * which the tar reader pulls through ReadDecompressed. Names and kinds are checked before the sink
 * sees an entry, but the end-of-archive and checksum tests come last, so what the sink received
 * counts only once ReadOpened has returned nullopt.
 */
#include "upgrader/package_check.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>
#include <cerrno>
#include <cstring>
#include <memory>

namespace korvuprade {
namespace {

// Eight tables for reading the CRC eight bytes at a time.
constexpr std::array<std::array<uint32_t, 256>, 8> MakeCrcTables() {
  std::array<std::array<uint32_t, 256>, 8> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  // t[k][i] is the CRC of byte i followed by k zero bytes, made from t[k - 1][i] by feeding one
  // more zero. Each step looks up t[0], so that table must be complete before this loop.
  for (uint32_t i = 0; i < 256; ++i) {
    for (int k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
  }
  return t;
}
constexpr auto kCrc = MakeCrcTables();

std::string ErrorText(archive* a) {
  const char* s = archive_error_string(a);
  return s != nullptr ? s : "unknown error";
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// The decompressed stream, handed to the tar reader block by block, with
// what is needed to check it once it has been read to its end. It is
// decompressed on a thread of its own, a few blocks ahead of the reader, so
// decompressing and writing the files overlap.
class Stream {
 public:
  explicit Stream(archive* gz) : gz_(gz), thread_([this] { Produce(); }) {}
  ~Stream() {
    {
      // Produce may be waiting for room in ready_; stop_ and the wake-up end that wait, as join
      // would otherwise hang.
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
    // Blocks queued before a failure are still delivered; the result is 0 or -1 only once the
    // queue is empty.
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
  uint32_t crc() {
    std::lock_guard<std::mutex> l(mu_);
    return crc_;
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

  void Produce() {
    uint32_t crc = 0;
    uint64_t total = 0, zero_tail = 0;
    std::string error;
    for (;;) {
      const void* b = nullptr;
      size_t n = 0;
      la_int64_t offset = 0;
      int r = archive_read_data_block(gz_, &b, &n, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r != ARCHIVE_OK) {
        error = ErrorText(gz_);
        break;
      }
      // Skipped because Next returns the block's length, and 0 means the end to the reader.
      if (n == 0) continue;
      const auto* p = static_cast<const unsigned char*>(b);
      crc = Crc32(crc, p, n);
      total += n;
      // Counts the zeros at the end of the whole stream. A block of zeros adds its length and any
      // other restarts the count: after 7 0 0 it is 2, and after a following 0 0 0 it is 5.
      size_t i = n;
      while (i > 0 && p[i - 1] == 0) --i;
      zero_tail = i == 0 ? zero_tail + n : n - i;

      std::vector<unsigned char> block;
      {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [this] { return stop_ || ready_.size() < kAhead; });
        if (stop_) return;
        if (!spare_.empty()) {
          block = std::move(spare_.back());
          spare_.pop_back();
        }
      }
      // libarchive may reuse its buffer at the next read call, so the bytes are copied; doing so
      // outside the lock lets the reader go on.
      block.assign(p, p + n);
      {
        std::lock_guard<std::mutex> l(mu_);
        ready_.push_back(std::move(block));
      }
      cv_.notify_all();
    }
    {
      // The totals are published together with done_ under the lock, so a reader that sees the end
      // also sees final values.
      std::lock_guard<std::mutex> l(mu_);
      crc_ = crc;
      total_ = total;
      zero_tail_ = zero_tail;
      error_ = error;
      done_ = true;
    }
    cv_.notify_all();
  }

  archive* const gz_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<unsigned char>> ready_;
  std::vector<std::vector<unsigned char>> spare_;
  std::vector<unsigned char> current_;  // the reader's block
  bool has_current_ = false;
  bool done_ = false;
  bool stop_ = false;
  std::string error_;
  uint32_t crc_ = 0;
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
  // A hard link can carry the type of a regular file, so the link fields are asked before the
  // type.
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

// The gzip trailer: CRC-32 and length (modulo 2^32), little-endian.
struct Trailer {
  bool present = false;
  uint32_t crc = 0;
  uint32_t size = 0;
};

// Goes from the highest byte down, shifting each lower one in: bytes 78 56 34 12 (hex) become
// 0x12345678.
Trailer ParseTrailer(const unsigned char* p) {
  Trailer t;
  t.present = true;
  for (int i = 3; i >= 0; --i) {
    t.crc = (t.crc << 8) | p[i];
    t.size = (t.size << 8) | p[4 + i];
  }
  return t;
}

PackageFailure Fail(PackageFailure::Kind kind, std::string message, std::string entry = {}) {
  return PackageFailure{kind, std::move(message), std::move(entry)};
}

// Reads the package that `gz` (already opened) decompresses. `trailer` is
// the package's last eight bytes.
std::optional<PackageFailure> ReadOpened(archive* gz, const Trailer& trailer, EntrySink& sink) {
  archive_entry* e = nullptr;
  if (archive_read_next_header(gz, &e) != ARCHIVE_OK) return Fail(PackageFailure::kGzip, ErrorText(gz));
  // libarchive counts the plain byte source as a filter as well, so one layer of gzip makes two;
  // uncompressed input has one and is refused.
  if (archive_filter_count(gz) < 2 || archive_filter_code(gz, 0) != ARCHIVE_FILTER_GZIP) {
    return Fail(PackageFailure::kGzip, "not a gzip stream");
  }
  if (!trailer.present) return Fail(PackageFailure::kGzip, "the gzip stream is too short");

  // Declared before tar so that it is destroyed after it, as the tar reader holds a pointer to it.
  Stream stream(gz);
  ArchivePtr tar(archive_read_new());
  archive_read_support_format_tar(tar.get());
  auto tar_failure = [&](archive* a) {
    // A broken gzip stream shows up as a tar read error, so the stream is asked first and the
    // failure is reported as kGzip.
    if (std::string e = stream.error(); !e.empty()) return Fail(PackageFailure::kGzip, e);
    return Fail(PackageFailure::kTar, ErrorText(a));
  };
  if (archive_read_open(tar.get(), &stream, nullptr, ReadDecompressed, nullptr) != ARCHIVE_OK) {
    return tar_failure(tar.get());
  }

  int64_t entries_end = 0;  // where the last entry's data (and padding) ends
  for (;;) {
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
    // "./" normalises to an empty name: as a directory it is the root and is passed over, as a
    // file it is refused.
    if (!dir && name->empty()) return Fail(PackageFailure::kRefused, "file without a name", raw);

    std::string stop;
    if (dir) {
      if (!name->empty()) stop = sink.Directory(*name);
    } else {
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
      // A sparse file may end in a hole: with size 8192 and the last block ending at 4096, the
      // sink is told 8192.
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
  // Everything behind the last entry must be zeros, at least two 512-byte blocks. With entries_end
  // 2048 and total 10240, after is 8192 and zero_tail must be no less. The subtraction can wrap,
  // which is why the range tests on entries_end come before after is used.
  uint64_t after = total - static_cast<uint64_t>(entries_end);
  if (entries_end < 0 || static_cast<uint64_t>(entries_end) > total || after < 1024 ||
      stream.zero_tail() < after) {
    return Fail(PackageFailure::kTar, "the archive is cut off: no end-of-archive blocks");
  }
  // The trailer covers the last gzip member only, while stream.crc() covers all the bytes read, so
  // a second member shows up here. The trailer's length is modulo 2^32, hence the cast of total.
  if (trailer.crc != stream.crc() || trailer.size != static_cast<uint32_t>(total)) {
    return Fail(PackageFailure::kGzip,
                "gzip checksum mismatch: the stream is damaged, cut off or followed by other data");
  }
  return std::nullopt;
}

}  // namespace

// The inversion at the end is undone by the one at the start, so passing a result back in as crc
// continues the sum over the next block; the first call passes 0.
uint32_t Crc32(uint32_t crc, const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  crc = ~crc;
  while (size >= 8) {
    // Bytes are put together by hand so the result doesn't depend on the host's byte order. p[0]
    // has seven bytes after it in the group and so uses table 7, while p[7] uses table 0. Nine
    // bytes take one round here and one in the tail loop.
    uint32_t lo = crc ^ (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
    crc = kCrc[7][lo & 0xff] ^ kCrc[6][(lo >> 8) & 0xff] ^ kCrc[5][(lo >> 16) & 0xff] ^ kCrc[4][lo >> 24] ^
          kCrc[3][p[4]] ^ kCrc[2][p[5]] ^ kCrc[1][p[6]] ^ kCrc[0][p[7]];
    p += 8;
    size -= 8;
  }
  while (size-- > 0) crc = kCrc[0][(crc ^ *p++) & 0xff] ^ (crc >> 8);
  return ~crc;
}

// Drops empty and "." parts, so "./bin//agent/" becomes "bin/agent". Only a whole part ".." is
// refused; "a..b" passes.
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
  Trailer trailer;
  struct stat st;
  // A gzip stream has at least a header of ten bytes and a trailer of eight. For anything shorter,
  // or not a regular file, present stays false and ReadOpened refuses the input. pread leaves the
  // file position alone, so the reading below starts where the caller left it.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 18) {
    unsigned char tail[8];
    if (::pread(fd, tail, sizeof tail, st.st_size - 8) == static_cast<ssize_t>(sizeof tail)) {
      trailer = ParseTrailer(tail);
    }
  }
  ArchivePtr gz(archive_read_new());
  archive_read_support_filter_gzip(gz.get());
  // The raw format hands over the decompressed bytes as one entry, including the blocks behind the
  // last tar entry, which the checksum also covers.
  archive_read_support_format_raw(gz.get());
  if (archive_read_open_fd(gz.get(), fd, 1 << 20) != ARCHIVE_OK) {
    return Fail(PackageFailure::kGzip, ErrorText(gz.get()));
  }
  return ReadOpened(gz.get(), trailer, sink);
}

std::optional<PackageFailure> ReadPackage(const void* data, size_t size, EntrySink& sink) {
  Trailer trailer;
  // The same minimum length as for a file; it also keeps the pointer to the last eight bytes
  // inside the buffer.
  if (size >= 18) trailer = ParseTrailer(static_cast<const unsigned char*>(data) + size - 8);
  ArchivePtr gz(archive_read_new());
  archive_read_support_filter_gzip(gz.get());
  archive_read_support_format_raw(gz.get());
  if (archive_read_open_memory(gz.get(), data, size) != ARCHIVE_OK) {
    return Fail(PackageFailure::kGzip, ErrorText(gz.get()));
  }
  return ReadOpened(gz.get(), trailer, sink);
}

}  // namespace korvuprade

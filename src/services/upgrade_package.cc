/*
 * Decides whether an upgrade package is whole and holds plain files and directories, without
 * unpacking anything to disk. Both entry points wrap their source in a read callback for
 * GzipStream and pass the stream to Check, which runs libarchive over the decompressed bytes
 * through ReadTar and puts each header through CheckEntry. The stream counts bytes and keeps its
 * tail along the way, so Check must drain it before it can judge the last gzip trailer and the
 * tar's closing blocks.
 */
#include "services/upgrade_package.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

namespace korva::services {
namespace {

constexpr size_t kBlock = 512;
constexpr size_t kChunk = 64 * 1024;

Error Refused(std::string why) { return Error(code::kBadRequest, std::move(why)); }

// The decompressed stream of a gzip file, read chunk by chunk. zlib checks
// each member's CRC and length when it reaches the member's end.
class GzipStream {
 public:
  // `read` fills a buffer from the compressed source: bytes read, 0 at its
  // end, -1 on failure.
  explicit GzipStream(std::function<ssize_t(char*, size_t)> read) : read_(std::move(read)) {
    z_.zalloc = Z_NULL;
    z_.zfree = Z_NULL;
    z_.opaque = Z_NULL;
    // Adding 16 to the window bits makes zlib take a gzip header and trailer, not a zlib or raw
    // deflate stream.
    ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
    if (!ok_) error_ = "gzip: cannot start the decompressor";
  }
  ~GzipStream() { inflateEnd(&z_); }
  // z_ points into in_ and out_, and zlib's own state points back at z_, so a copied stream would
  // work on another object's buffers.
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // The next decompressed bytes; empty at the end or on failure (see
  // error()).
  std::string_view Next() {
    // An empty view means the end to callers, so the loop goes on while a step yields nothing, as
    // when inflate consumes just a header.
    while (ok_ && !done_) {
      if (z_.avail_in == 0 && !source_ended_) {
        ssize_t n = read_(in_.data(), in_.size());
        if (n < 0) return Fail("package: read failed");
        if (n == 0) {
          source_ended_ = true;
        } else {
          z_.next_in = reinterpret_cast<Bytef*>(in_.data());
          z_.avail_in = static_cast<uInt>(n);
        }
      }
      // The source may end between members but not inside one, and not before the first.
      if (z_.avail_in == 0 && source_ended_) {
        if (member_open_) return Fail("gzip: the package ends inside a compressed member");
        if (members_ == 0) return Fail("gzip: the package is empty");
        done_ = true;
        break;
      }
      z_.next_out = reinterpret_cast<Bytef*>(out_.data());
      z_.avail_out = static_cast<uInt>(out_.size());
      // Set before inflate sees the first byte, so a source cut within a header counts as
      // truncated. Bytes after a finished member open a new one too, and fail there unless they
      // are gzip.
      member_open_ = true;
      int rc = inflate(&z_, Z_NO_FLUSH);
      size_t produced = out_.size() - z_.avail_out;
      if (rc == Z_STREAM_END) {
        member_open_ = false;
        ++members_;
        // Another member may follow (concatenated gzip files).
        if (inflateReset(&z_) != Z_OK) return Fail("gzip: cannot restart the decompressor");
      } else if (rc == Z_BUF_ERROR && produced == 0 && z_.avail_in == 0) {
        continue;  // needs more input
      } else if (rc != Z_OK) {
        return Fail(std::string("gzip: ") + (z_.msg ? z_.msg : "damaged data"));
      }
      if (produced > 0) {
        // The view points into out_ and holds until the next call to Next().
        std::string_view got(out_.data(), produced);
        Track(got);
        return got;
      }
    }
    return {};
  }

  // Reads what is left, so that the whole package has been checked.
  void Drain() {
    while (!Next().empty()) {
    }
  }

  bool ok() const { return ok_; }
  bool done() const { return done_; }
  const std::string& error() const { return error_; }
  std::uint64_t total() const { return total_; }
  // The last bytes of the decompressed stream (up to two tar blocks).
  const std::string& tail() const { return tail_; }

 private:
  std::string_view Fail(std::string why) {
    // The first failure is kept; it is the cause, later ones would hide it.
    if (ok_) error_ = std::move(why);
    ok_ = false;
    return {};
  }
  void Track(std::string_view got) {
    total_ += got.size();
    // A chunk of 1024 bytes or more replaces the tail outright. A shorter one is appended and the
    // surplus cut from the front: 1024 kept plus 300 new makes 1324, so the oldest 300 go.
    if (got.size() >= 2 * kBlock) {
      tail_.assign(got.substr(got.size() - 2 * kBlock));
    } else {
      tail_.append(got);
      if (tail_.size() > 2 * kBlock) tail_.erase(0, tail_.size() - 2 * kBlock);
    }
  }

  std::function<ssize_t(char*, size_t)> read_;
  z_stream z_{};
  std::array<char, kChunk> in_{};
  std::array<char, kChunk> out_{};
  bool ok_ = false;
  bool done_ = false;
  bool source_ended_ = false;
  bool member_open_ = false;
  int members_ = 0;
  std::uint64_t total_ = 0;
  std::string tail_;
  std::string error_;
};

// libarchive's read callback: a positive count is data, 0 the end, -1 a failure. An empty view can
// mean either of the last two, so ok() tells them apart.
la_ssize_t ReadTar(struct archive* a, void* user, const void** buffer) {
  auto* gz = static_cast<GzipStream*>(user);
  std::string_view got = gz->Next();
  *buffer = got.data();
  if (got.empty() && !gz->ok()) {
    archive_set_error(a, EIO, "%s", gz->error().c_str());
    return -1;
  }
  return static_cast<la_ssize_t>(got.size());
}

// A relative name without "..": what may be written beneath the
// installation.
Status CheckName(const char* name) {
  if (name == nullptr || *name == '\0') return Refused("an entry has no name");
  std::string_view n(name);
  if (n.front() == '/') return Refused("entry [" + std::string(n) + "] has an absolute name");
  std::string_view rest = n;
  // Compares whole path elements: "a/../b" is refused at its second element, while "a..b" passes.
  // Without a further slash, substr takes all that remains, so a closing ".." is caught as well.
  for (;;) {
    size_t slash = rest.find('/');
    if (rest.substr(0, slash) == "..") {
      return Refused("entry [" + std::string(n) + "] leaves the installation (\"..\")");
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return OkStatus();
}

Status CheckEntry(struct archive_entry* e) {
  const char* name = archive_entry_pathname(e);
  if (Status s = CheckName(name); !s.ok()) return s;
  const std::string shown = name;
  // libarchive has no file type for hard links, so the switch below cannot be relied on to tell
  // one from a regular file.
  if (archive_entry_hardlink(e) != nullptr) {
    return Refused("entry [" + shown + "] is a hard link");
  }
  switch (archive_entry_filetype(e)) {
    case AE_IFREG:
    case AE_IFDIR:
      return OkStatus();
    case AE_IFLNK:
      return Refused("entry [" + shown + "] is a symbolic link");
    case AE_IFCHR:
    case AE_IFBLK:
      return Refused("entry [" + shown + "] is a device");
    case AE_IFIFO:
      return Refused("entry [" + shown + "] is a FIFO");
    default:
      return Refused("entry [" + shown + "] is neither a file nor a directory");
  }
}

Status Check(GzipStream& gz) {
  if (!gz.ok()) return Refused(gz.error());
  std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_read_new(),
                                                               archive_read_free);
  if (!a) return Refused("tar: cannot start the reader");
  // Tar is the one format enabled, and no decompression filter is: unpacking is GzipStream's work,
  // and a second compressed layer is not peeled off.
  archive_read_support_format_tar(a.get());
  if (archive_read_open(a.get(), &gz, nullptr, &ReadTar, nullptr) != ARCHIVE_OK) {
    return Refused(std::string("tar: ") + archive_error_string(a.get()));
  }
  int files = 0;
  std::array<char, kChunk> sink{};
  for (;;) {
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    // Warnings are refused along with errors, since anything but ARCHIVE_OK ends the check.
    if (rc != ARCHIVE_OK) {
      const char* why = archive_error_string(a.get());
      // When the stream itself failed, its message names the cause better than libarchive's.
      return Refused(!gz.ok() ? gz.error() : std::string("tar: ") + (why ? why : "damaged"));
    }
    if (Status s = CheckEntry(e); !s.ok()) return s;
    if (archive_entry_filetype(e) == AE_IFREG) ++files;
    for (;;) {
      // The data is read and thrown away; a file cut short shows up here as a negative count.
      la_ssize_t n = archive_read_data(a.get(), sink.data(), sink.size());
      if (n == 0) break;
      if (n < 0) {
        const char* why = archive_error_string(a.get());
        return Refused(!gz.ok() ? gz.error()
                                : "tar: entry [" + std::string(archive_entry_pathname(e)) +
                                      "]: " + (why ? why : "damaged"));
      }
    }
  }
  // libarchive may stop at the end-of-archive blocks, before the last gzip trailer. Reading on
  // makes zlib check it and completes total() and tail() for the test below.
  gz.Drain();
  if (!gz.ok()) return Refused(gz.error());
  if (files == 0) return Refused("the package holds no file");
  // A complete tar is whole blocks ending in two zero blocks.
  const std::string& tail = gz.tail();
  // A stream of 10240 bytes is 20 whole blocks and passes if its last 1024 bytes are zero; one of
  // 10300 leaves 60 over and is refused.
  if (gz.total() % kBlock != 0 || tail.size() < 2 * kBlock ||
      tail.find_first_not_of('\0') != std::string::npos) {
    return Refused("tar: the archive ends without its end-of-archive blocks (truncated)");
  }
  return OkStatus();
}

}  // namespace

Status CheckUpgradePackage(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Refused("cannot open [" + path + "]: " + std::strerror(errno));
  GzipStream gz([fd](char* buf, size_t size) {
    for (;;) {
      ssize_t n = ::read(fd, buf, size);
      // A read interrupted by a signal is tried again; other failures go back as -1 and end the
      // stream.
      if (n >= 0 || errno != EINTR) return n;
    }
  });
  // The result is held so that the descriptor, which the callback still reads from, closes after
  // the check on success and refusal alike.
  Status s = Check(gz);
  ::close(fd);
  return s;
}

Status CheckUpgradePackageBytes(std::string_view package) {
  // Each call cuts what it copied off the front of the local view. A package of 100000 bytes gives
  // 65536, then 34464, then 0, which ends the stream.
  GzipStream gz([&package](char* buf, size_t size) {
    size_t n = std::min(size, package.size());
    std::memcpy(buf, package.data(), n);
    package.remove_prefix(n);
    return static_cast<ssize_t>(n);
  });
  return Check(gz);
}

}  // namespace korva::services

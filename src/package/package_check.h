// Reading an upgrade package (a gzip-compressed tar archive) from end to end
// and checking it on the way. The agent checks a package with it before it
// hands the package over, and the upgrader unpacks it with it: one set of
// rules decides for both.
//
// A package is accepted when
//   - it is one or more complete gzip members (a file of several members is
//     one stream; each member's CRC-32 and length are checked) and nothing
//     follows the last;
//   - the tar archive inside ends with its end-of-archive blocks (libarchive
//     alone takes an archive cut off between two entries for a whole one);
//   - every entry is a directory or a regular file (no link of either kind,
//     device, FIFO or socket) whose name is relative and holds no ".."
//     element;
//   - it holds at least one file.
//
// Entries are handed to a sink as they are read, so a caller can stage the
// data while the package is read once; nothing the sink receives may be used
// until ReadPackage has returned success. Decompressing runs on a thread of
// its own a few blocks ahead of the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korva::package {

// Receives the entries of a package in order. Each method returns an empty
// text to go on, else the message that stops the reading.
class EntrySink {
 public:
  virtual ~EntrySink() = default;
  // `name` is normalised: no leading "./", no empty or "." elements, no
  // trailing "/". The archive's own top directory ("./") is not passed on.
  virtual std::string Directory(const std::string& name) = 0;
  virtual std::string FileBegin(const std::string& name) = 0;
  // Data of the current file at `offset` (gaps are holes).
  virtual std::string FileData(int64_t offset, const void* data, size_t size) = 0;
  // The current file is complete; `size` is its length.
  virtual std::string FileEnd(int64_t size) = 0;
};

// A sink that keeps nothing (checking only).
class DiscardSink : public EntrySink {
 public:
  std::string Directory(const std::string&) override { return {}; }
  std::string FileBegin(const std::string&) override { return {}; }
  std::string FileData(int64_t, const void*, size_t) override { return {}; }
  std::string FileEnd(int64_t) override { return {}; }
};

struct PackageFailure {
  enum Kind {
    kGzip,     // not gzip, damaged, cut off or followed by other bytes
    kTar,      // damaged tar archive, no end-of-archive blocks, or no file
    kRefused,  // an entry of a refused name or kind; `entry` names it
    kSink,     // the sink stopped the reading; `message` is its text
  };
  Kind kind;
  std::string message;
  std::string entry;
};

// Reads the package open on `fd` from its current offset to its end.
std::optional<PackageFailure> ReadPackage(int fd, EntrySink& sink);
// Reads a package held in memory.
std::optional<PackageFailure> ReadPackage(const void* data, size_t size, EntrySink& sink);

// The words that open the line for each kind of failure: then come the
// message (for an entry: its name, "]: " and the message). A sink's failure
// is its message alone.
struct FailureWords {
  std::string_view gzip = "gzip: ";
  std::string_view tar = "tar: ";
  std::string_view entry = "entry [";
};

// One line for a log: "gzip: ...", "tar: ..." or "entry [name]: ...", or
// opened by other `words`.
std::string Describe(const PackageFailure& failure, const FailureWords& words = {});

// Normalises a tar entry name. Returns nullopt, with the reason in `why`,
// for an absolute name or one holding a ".." element. "./" and "." give "".
std::optional<std::string> NormaliseEntryName(const std::string& raw, std::string* why);

}  // namespace korva::package

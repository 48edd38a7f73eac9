// Reading an upgrade package (a gzip-compressed tar archive) from end to end
// and checking it on the way.
//
// libarchive alone accepts a gzip stream whose check value is wrong, bytes
// after the gzip stream, and a tar archive cut off exactly between two
// entries. ReadPackage therefore decompresses with libarchive but checks the
// rest itself: the gzip trailer (CRC-32 and length of all decompressed
// bytes), that nothing follows it, and that the tar archive ends with its
// end-of-archive blocks. Entry names must be relative and hold no ".."
// element; only directories and regular files are accepted.
//
// Entries are handed to a sink as they are read, so a caller can stage the
// data while the package is read once; nothing the sink receives may be used
// until ReadPackage has returned success. This file depends on libarchive
// and the standard library only, so a fuzz target can call it on bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace korvuprade {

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
    kTar,      // damaged tar archive or no end-of-archive blocks
    kRefused,  // an entry of a refused name or kind; `entry` names it
    kSink,     // the sink stopped the reading; `message` is its text
  };
  Kind kind;
  std::string message;
  std::string entry;
};

// Reads the package open on `fd` (a regular file, read from its start).
std::optional<PackageFailure> ReadPackage(int fd, EntrySink& sink);
// Reads a package held in memory.
std::optional<PackageFailure> ReadPackage(const void* data, size_t size, EntrySink& sink);

// Normalises a tar entry name. Returns nullopt, with the reason in `why`,
// for an absolute name or one holding a ".." element. "./" and "." give "".
std::optional<std::string> NormaliseEntryName(const std::string& raw, std::string* why);

// The CRC-32 of gzip (polynomial 0xEDB88320), continued from `crc`.
uint32_t Crc32(uint32_t crc, const void* data, size_t size);

}  // namespace korvuprade

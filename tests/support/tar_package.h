// Upgrade packages made in tests: tar archives (with libarchive) and gzip
// (with zlib), so a test can build exactly the entries it needs, and damage
// them.
#pragma once

#include <string>
#include <vector>

namespace korva::testing {

struct TarEntry {
  enum Kind { kFile, kDir, kSymlink, kHardlink, kFifo, kDevice };
  std::string name;
  Kind kind = kFile;
  std::string data;    // kFile
  std::string target;  // kSymlink, kHardlink
  int mode = 0644;

  static TarEntry File(std::string name, std::string data, int mode = 0644) {
    return TarEntry{std::move(name), kFile, std::move(data), "", mode};
  }
  static TarEntry Dir(std::string name) { return TarEntry{std::move(name), kDir, "", "", 0755}; }
  static TarEntry Link(std::string name, Kind kind, std::string target) {
    return TarEntry{std::move(name), kind, "", std::move(target), 0777};
  }
  static TarEntry Special(std::string name, Kind kind) {
    return TarEntry{std::move(name), kind, "", "", 0644};
  }
};

// A complete tar archive (pax format, padded as tar writers do).
std::string MakeTar(const std::vector<TarEntry>& entries);
// One gzip member holding `data`.
std::string Gzip(const std::string& data);
// Gzip(MakeTar(entries)).
std::string MakePackage(const std::vector<TarEntry>& entries);

}  // namespace korva::testing

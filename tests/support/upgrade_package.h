// Builds upgrade packages (tar.gz) in memory for tests, with libarchive.
// Header-only: only the upgrader's tests link libarchive.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace korva::testing {

namespace detail {
inline la_ssize_t Append(archive*, void* ud, const void* buf, size_t n) {
  static_cast<std::string*>(ud)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}
}  // namespace detail

// `data` compressed as one gzip stream.
inline std::string Gzip(const std::string& data) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_raw(a);
  archive_write_add_filter_gzip(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(a, &out, nullptr, detail::Append, nullptr);
  archive_entry* en = archive_entry_new();
  archive_entry_set_filetype(en, AE_IFREG);
  archive_entry_set_size(en, static_cast<la_int64_t>(data.size()));
  archive_write_header(a, en);
  archive_write_data(a, data.data(), data.size());
  archive_entry_free(en);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

struct PackageEntry {
  std::string name;
  std::string data;     // file content
  int type = AE_IFREG;  // AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFIFO, AE_IFCHR
  std::string link;     // symbolic link target, or hard link source with `hard`
  bool hard = false;
  int mode = 0644;
};

inline PackageEntry File(std::string name, std::string data, int mode = 0644) {
  return PackageEntry{std::move(name), std::move(data), AE_IFREG, {}, false, mode};
}
inline PackageEntry Dir(std::string name) {
  return PackageEntry{std::move(name), {}, AE_IFDIR, {}, false, 0755};
}
inline PackageEntry Symlink(std::string name, std::string target) {
  return PackageEntry{std::move(name), {}, AE_IFLNK, std::move(target), false, 0777};
}
inline PackageEntry HardLink(std::string name, std::string source) {
  return PackageEntry{std::move(name), {}, AE_IFREG, std::move(source), true, 0644};
}
// A FIFO or device entry.
inline PackageEntry Special(std::string name, int type) {
  return PackageEntry{std::move(name), {}, type, {}, false, 0644};
}

// The tar archive, compressed with gzip unless `gzip` is false. With
// `end_blocks` false, the archive stops right after the last entry.
inline std::string MakePackage(const std::vector<PackageEntry>& entries, bool gzip = true,
                               bool end_blocks = true) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (gzip && end_blocks) archive_write_add_filter_gzip(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(a, &out, nullptr, detail::Append, nullptr);
  for (const PackageEntry& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_filetype(en, static_cast<unsigned>(e.type));
    archive_entry_set_perm(en, static_cast<mode_t>(e.mode));
    if (e.type == AE_IFLNK) archive_entry_set_symlink(en, e.link.c_str());
    if (e.hard) archive_entry_set_hardlink(en, e.link.c_str());
    if (e.type == AE_IFREG && !e.hard)
      archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
    archive_write_header(a, en);
    if (!e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
  if (!end_blocks) {
    // Drop the end-of-archive blocks (and the padding after them).
    size_t end = out.size();
    while (end > 0 && out[end - 1] == '\0') --end;
    out.resize((end + 511) / 512 * 512);
    if (gzip) out = Gzip(out);
  }
  return out;
}

}  // namespace korva::testing

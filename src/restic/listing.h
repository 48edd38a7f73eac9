// The snapshot listing call, "ls --json", and a reader of its output that
// takes the bytes in pieces as they arrive.
//
//   LsReader reader([&](const LsEntry* e) { e ? keep(*e) : count_line(); });
//   while (!(chunk = next_bytes()).empty()) reader.Feed(chunk);
//   reader.Finish();   // a last line without a newline
//
// The first line of the output describes the snapshot, its full id
// included; each further line is one entry (file, directory, link, ...)
// with its name, kind, path, modification time and, for files, size. The
// reader calls its sink once per line, in order, with the decoded entry, or
// with null for a line that holds none: no "{", not a JSON object of the
// expected shape (logged), or an empty name or path (the description line).
// The reader keeps only the unfinished line; it is not thread-safe.
//
// restic writes names that are not UTF-8 with U+FFFD in place of each byte
// it can't read, in the JSON output only: its plain "ls" prints each path's
// exact bytes, one a line in the same order, after a line of its own about
// the snapshot. LsLines splits that output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "restic/restic.h"

namespace korva::restic {

// A line may be this long with its line end; a longer one ends the reading.
inline constexpr std::size_t kMaxLsLine = 65536;

// One entry of a listing. The views are valid during the sink call only.
struct LsEntry {
  std::string_view name;   // last element of the path
  std::string_view type;   // "file", "dir", "symlink", ... as restic names it
  std::string_view path;   // absolute inside the snapshot
  std::uint64_t size = 0;  // 0 when absent
  // Modification time in seconds since 1970 (UTC), the fraction dropped;
  // 0 when absent or not an RFC 3339 time.
  std::int64_t mtime = 0;
};

// Seconds since 1970 (UTC) of an RFC 3339 time ("2024-05-01T10:20:30.5+02:00",
// "...Z"), the fraction dropped; nullopt for any other text.
std::optional<std::int64_t> ParseRfc3339Seconds(std::string_view text);

// Cuts output into lines as the bytes arrive (the "\n" dropped), each
// handed to the sink. A line of kMaxLsLine bytes or more with its newline
// ends the cutting (logged); what came before counts.
class LsLines {
 public:
  using Sink = std::function<void(std::string_view line)>;

  explicit LsLines(Sink sink) : sink_(std::move(sink)) {}

  // Takes the next bytes. After a line too long to read nothing more is
  // taken: the caller may go on feeding, which costs nothing.
  void Feed(std::string_view bytes);
  // Hands over a last line that has no newline.
  void Finish();

  // True once a too-long line ended the reading.
  bool ended() const { return ended_; }

 private:
  void EndOnLongLine();  // drops the partial line; nothing more is read

  Sink sink_;
  std::string partial_;  // bytes of an unfinished line
  bool ended_ = false;
};

class LsReader {
 public:
  using Sink = std::function<void(const LsEntry* entry)>;

  explicit LsReader(Sink sink);
  ~LsReader();
  LsReader(const LsReader&) = delete;
  LsReader& operator=(const LsReader&) = delete;

  // As LsLines does.
  void Feed(std::string_view bytes) { lines_.Feed(bytes); }
  void Finish() { lines_.Finish(); }
  bool ended() const { return lines_.ended(); }

  // The snapshot's id as the description line gives it (in full), or empty
  // before that line or when it gives none.
  const std::string& snapshot_id() const { return snapshot_id_; }

 private:
  void Line(std::string_view line);

  Sink sink_;
  LsLines lines_;
  std::string snapshot_id_;
  struct Decoder;
  std::unique_ptr<Decoder> decoder_;
};

// True for what the agent hands restic as a snapshot id: 8 to 64 lower-case
// hexadecimal digits (a short id, a full one, or a prefix between). A
// shorter prefix would let restic pick whichever snapshot starts with it.
bool IsSnapshotId(std::string_view id);

// True when two ids name the same snapshot: one, short or in full, is a
// prefix of the other.
bool SameSnapshot(std::string_view a, std::string_view b);

}  // namespace korva::restic

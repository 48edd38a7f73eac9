// Looking a path up in several snapshots with "find --json": the pattern
// that matches one path only, a reader of the output that takes the bytes
// in pieces as they arrive, and a reader of its standard error that names
// the snapshots restic couldn't load.
//
//   std::string pattern = FindPattern("/home/ann/notes[1].txt");
//   FindReader reader([&](std::string_view p) { return p == wanted; },
//                     [&](const FindMatch& m) { keep(m); });
//   while (!(chunk = next_bytes()).empty()) reader.Feed(chunk);
//   Status read = reader.Finish();
//
// The output is one JSON array, written on one line however many entries
// match: one object per snapshot searched, {"matches": [...], "hits": n,
// "snapshot": "<id>"}, each match an object with the entry's "path",
// "type", "size" (files) and "mtime" among other members. A directory that
// matches brings every entry beneath it along, so the reader never holds
// the output: it keeps only the matches its caller wants, and those only
// until their snapshot object ends. Members it doesn't know are skipped.
// Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "restic/line_reader.h"

namespace korva::restic {

// The pattern that matches `path` (absolute) and nothing else of the same
// depth: the glob characters * ? [ ] and the escape \ are escaped. A
// pattern with a leading "/" is matched against the whole path from the
// snapshot's root; it still matches every entry beneath a matching
// directory, which the reader's caller filters out.
std::string FindPattern(std::string_view path);


// Text members longer than this are not read (a path that long is no path
// the console asks about).
inline constexpr std::size_t kMaxFindText = 65536;

// One match the caller wanted, in the snapshot named by `snapshot` (the id
// as restic prints it: in full). The views are valid during the sink call
// only.
struct FindMatch {
  std::string_view snapshot;
  std::string_view path;
  std::string_view type;   // "file", "dir", ... as restic names it
  std::uint64_t size = 0;  // 0 when absent
  std::string_view mtime;  // RFC 3339 as restic writes it; empty when absent
};

class FindReader {
 public:
  using Want = std::function<bool(std::string_view path)>;
  using Sink = std::function<void(const FindMatch& match)>;

  // `want` is asked once per match, by its path; `sink` gets the wanted
  // ones when their snapshot object ends, in the order of the output.
  FindReader(Want want, Sink sink);
  ~FindReader();
  FindReader(const FindReader&) = delete;
  FindReader& operator=(const FindReader&) = delete;

  // Takes the next bytes. After an error nothing more is taken.
  void Feed(std::string_view bytes);
  // Ends the reading: OK when the output was one whole JSON array of the
  // shape above, else why not.
  Status Finish();

  // Matches read so far that the caller didn't want: the entries beneath
  // a directory that matched, most of all.
  std::uint64_t passed() const;

 private:
  struct Handler;
  struct Parser;
  std::unique_ptr<Parser> parser_;
};

// Reads "find"'s standard error as it arrives. A snapshot restic couldn't
// load (its file unreadable or damaged, the storage failing) is named on
// a line of its own, and restic goes on with the others, prints no object
// for it and still exits 0:
//
//   Ignoring "<full id>", could not load snapshot: <why>
//
// `unloaded` gets the id of each such line; other lines are logged. Not
// thread-safe.
class FindErrorReader {
 public:
  using Unloaded = std::function<void(std::string_view snapshot_id)>;

  explicit FindErrorReader(Unloaded unloaded);

  void Feed(std::string_view bytes);
  // The output has ended: reads an unfinished last line.
  void Finish();

 private:
  void Line(std::string_view line);

  Unloaded unloaded_;
  LineReader lines_;
};

}  // namespace korva::restic

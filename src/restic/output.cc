/*
 * Keeps a running result from restic's text output, for backups and for pruning. In both parsers
 * Feed and Finish pass bytes to a LineReader, which calls Impl::Line for each complete line, and
 * Line updates the stored result. For a backup, a line's JSON members are first merged into one
 * lasting record, from which the stats are then copied. For pruning, a line with the marker text
 * sets the freed size. Finish must follow the last Feed, or a final line without a newline is not
 * counted.
 */
#include "restic/output.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <boost/json.hpp>
#include <glog/logging.h>

#include "common/strings.h"
#include "restic/line_reader.h"
#include "restic/size.h"

namespace korva::restic {
namespace {

namespace bj = boost::json;

// Half to even on the exact value, as "%.0f" would write it.
std::int64_t Percent(double fraction) {
  // nearbyint follows the current rounding mode, by default half to even: 0.125 gives 12.5 and so
  // 12, while 0.375 gives 37.5 and so 38.
  const double p = std::nearbyint(fraction * 100);
  // Casting a double outside the int64 range is undefined, so such values are clamped first. The
  // negated comparison is also true for NaN, which ends up at the minimum.
  if (!(p > -9223372036854775808.0)) return std::numeric_limits<std::int64_t>::min();
  if (!(p < 9223372036854775808.0)) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(p);
}

}  // namespace

// ------------------------------------------------------------ backup --json

struct BackupOutputParser::Impl {
  LineReader lines;
  // Never reset between lines: members missing from a line keep their earlier values.
  ResticBackupOutput record;
  backupStats stats;
  // Built on default storage; Line points it at the arena for the length of one parse.
  bj::parser parser{bj::storage_ptr(), Options()};
  // Most lines are a few hundred bytes: their values live here.
  alignas(std::max_align_t) unsigned char arena[16384];

  static bj::parse_options Options() {
    bj::parse_options o;
    o.allow_invalid_utf8 = true;  // file names need not be UTF-8
    return o;
  }

  void Line(std::string_view line);
  // Stores the members this reader knows; returns the first type error.
  std::string Apply(const bj::object& obj);
};

namespace {

// Names the C++ type behind a Member's void pointer: std::string, double or std::int64_t, in this
// order.
enum class Kind { kText, kReal, kInteger };

std::string Expect(std::string_view key, std::string_view what) {
  return "json: cannot read \"" + std::string(key) + "\": expected " + std::string(what);
}

}  // namespace

// Walks the members of the line and looks each up in a table of known keys; unknown keys are
// ignored. A member of the wrong type leaves its field unchanged, and the others are still stored.
// In a new table row the kind must match the field's real type, since the casts below rely on it
// and the compiler can't check them.
std::string BackupOutputParser::Impl::Apply(const bj::object& obj) {
  struct Member {
    std::string_view key;
    Kind kind;
    void* field;
  };
  ResticBackupOutput& r = record;
  const Member members[] = {
      {"message_type", Kind::kText, &r.MessageType},
      {"percent_done", Kind::kReal, &r.PercentDone},
      {"total_files", Kind::kInteger, &r.TotalFiles},
      {"total_bytes", Kind::kInteger, &r.TotalBytes},
      {"data_added", Kind::kInteger, &r.DataAdded},
      {"files_new", Kind::kInteger, &r.FilesNew},
      {"files_changed", Kind::kInteger, &r.FilesChanged},
      {"files_unmodified", Kind::kInteger, &r.FilesUnmodified},
      {"total_bytes_processed", Kind::kInteger, &r.TotalBytesProcessed},
      {"snapshot_id", Kind::kText, &r.SnapshotId},
      {"bytes_done", Kind::kInteger, &r.BytesDone},
      {"files_done", Kind::kInteger, &r.FilesDone},
  };
  std::string error;
  // In the order of the line, so of two equal keys the later one wins.
  for (const auto& kv : obj) {
    const std::string_view key(kv.key().data(), kv.key().size());
    const bj::value& v = kv.value();
    for (const Member& m : members) {
      // Comparing lengths first spares the case-blind comparison for most rows.
      if (key.size() != m.key.size() || !strings::EqualFold(key, m.key)) continue;
      if (v.is_null()) break;  // null leaves the field alone
      std::string bad;
      switch (m.kind) {
        case Kind::kText:
          if (v.is_string()) {
            static_cast<std::string*>(m.field)->assign(v.get_string().data(),
                                                       v.get_string().size());
          } else {
            bad = Expect(m.key, "a string");
          }
          break;
        case Kind::kReal:
          // Whole numbers count as well, so a percent_done written as 1 reads as 1.0.
          if (v.is_number()) {
            *static_cast<double*>(m.field) = v.to_number<double>();
          } else {
            bad = Expect(m.key, "a number");
          }
          break;
        case Kind::kInteger:
          // A number written with a fraction or exponent, such as 3.0, is parsed as a double and
          // refused, and so is one above the int64 maximum.
          if (v.is_int64()) {
            *static_cast<std::int64_t*>(m.field) = v.get_int64();
          } else if (v.is_uint64() &&
                     v.get_uint64() <=
                         static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            *static_cast<std::int64_t*>(m.field) = static_cast<std::int64_t>(v.get_uint64());
          } else {
            bad = Expect(m.key, "an integer");
          }
          break;
      }
      // Only the first error is kept for the log, but the loop goes on with the remaining members.
      if (error.empty()) error = bad;
      break;
    }
  }
  return error;
}

void BackupOutputParser::Impl::Line(std::string_view line) {
  const size_t brace = line.find('{');
  if (brace == std::string_view::npos) return;
  const std::string_view text = line.substr(brace);
  {
    // Starts again at the front of the arena for each line; a line whose values need more than
    // 16384 bytes takes the rest from the heap.
    bj::monotonic_resource mr(arena, sizeof arena);
    parser.reset(&mr);
    bj::error_code ec;
    parser.write(text.data(), text.size(), ec);
    std::string error;
    if (ec) {
      error = "json: " + ec.message();
    } else {
      // Lives only in this block, so it is destroyed before the parser is reset and `mr` ends.
      // Apply copies what it stores, so the record holds nothing from the arena.
      bj::value v = parser.release();
      // The text starts with "{", so a parsed value is an object.
      error = Apply(v.get_object());
    }
    parser.reset();  // nothing may point into the arena past this scope
    if (!error.empty()) LOG(ERROR) << "fail to parse restic backup output for json:" << error;
  }
  // Apply has already merged this line into the record; just the stats stay as they were. As the
  // record keeps its values, a later line without a message_type is also judged by "error".
  if (record.MessageType == "error") return;
  stats.NewFiles = record.FilesNew;
  stats.NewDataSize = record.DataAdded;
  stats.TotalSize = record.TotalBytesProcessed;
  stats.SnapshotHash = record.SnapshotId;
  stats.TotalFiles = record.TotalFiles;
  stats.TotalBytes = record.TotalBytes;
  stats.Progress = Percent(record.PercentDone);
}

BackupOutputParser::BackupOutputParser() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, as unique_ptr needs to delete it.
BackupOutputParser::~BackupOutputParser() = default;

void BackupOutputParser::Feed(std::string_view bytes) {
  impl_->lines.Feed(bytes, [this](std::string_view line) { impl_->Line(line); });
}

void BackupOutputParser::Finish() {
  impl_->lines.Finish([this](std::string_view line) { impl_->Line(line); });
}

// The reference shows live state that the next Feed or Finish may change; copy it to keep a
// snapshot.
const backupStats& BackupOutputParser::Stats() const { return impl_->stats; }
const ResticBackupOutput& BackupOutputParser::Record() const { return impl_->record; }

backupStats parseResticBackupJsonOutput(std::string_view output) {
  BackupOutputParser p;
  p.Feed(output);
  p.Finish();
  return p.Stats();
}

// ---------------------------------------------------------- forget --prune

struct RemoveSnapshotOutputParser::Impl {
  LineReader lines;
  removeSnapshotResult result;

  void Line(std::string_view line) {
    // Found anywhere in the line, so text before it does no harm. Lines without it leave the
    // result alone, and a later match replaces an earlier one.
    static constexpr std::string_view kMarker = "total prune:";
    const size_t at = line.find(kMarker);
    if (at == std::string_view::npos) return;
    const std::string_view rest = strings::Trim(line.substr(at + kMarker.size()));
    // "21291 blobs / 1.002 GiB": the size stands between the first "/" and
    // the next one (if any).
    const size_t slash = rest.find('/');
    std::string_view size;
    if (slash != std::string_view::npos) {
      size = rest.substr(slash + 1);
      // With no second "/" find gives npos and the whole remainder is taken: " 1.002 GiB" becomes
      // "1.002 GiB".
      size = strings::Trim(size.substr(0, size.find('/')));
    }
    // A missing slash is turned into an error here, so it shares the failure branch with a size
    // that byteSize can't read.
    Result<std::int64_t> bytes = slash == std::string_view::npos
                                     ? Result<std::int64_t>(FromError("no size"))
                                     : byteSize(size);
    if (bytes.ok()) {
      result.FreeSize = *bytes;
    } else {
      LOG(ERROR) << "fail to parse new files count: origin data: "
                 << (slash == std::string_view::npos ? rest : size);
      // Clears a size read from an earlier line, so a stale figure is not reported.
      result.FreeSize = 0;
    }
  }
};

RemoveSnapshotOutputParser::RemoveSnapshotOutputParser() : impl_(std::make_unique<Impl>()) {}
RemoveSnapshotOutputParser::~RemoveSnapshotOutputParser() = default;

void RemoveSnapshotOutputParser::Feed(std::string_view bytes) {
  impl_->lines.Feed(bytes, [this](std::string_view line) { impl_->Line(line); });
}

void RemoveSnapshotOutputParser::Finish() {
  impl_->lines.Finish([this](std::string_view line) { impl_->Line(line); });
}

const removeSnapshotResult& RemoveSnapshotOutputParser::Current() const { return impl_->result; }

// Returns a copy, as the parser holding the result ends with this function.
removeSnapshotResult parseResticRemoveSnapshotOutput(std::string_view output) {
  RemoveSnapshotOutputParser p;
  p.Feed(output);
  p.Finish();
  return p.Current();
}

}  // namespace korva::restic

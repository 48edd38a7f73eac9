// Readers of restic's output: the JSON lines of "backup --json" and the
// freed size printed by "forget --prune".
//
// Both readers take the output in pieces as it arrives (Feed) and keep
// their result up to date after every complete line, so a monitor that
// looks every second only pays for the new bytes:
//
//   BackupOutputParser parser;       // child started with `consume` set
//   every second:
//     parser.Feed(child.Stdout().Take());
//     use(parser.Stats());
//   at the end: parser.Finish();   // a last line without a newline
//
// The parser keeps only an unfinished last line, so memory stays flat
// however long restic prints.
//
// Lines end at a newline; a carriage return before it is dropped. A line
// longer than 65,536 bytes is skipped (and logged). Neither reader is
// thread-safe: one owner feeds and reads it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace korva::restic {

// One JSON line of "backup --json" (keys matched without regard to case).
struct ResticBackupOutput {
  std::string MessageType;               // message_type
  double PercentDone = 0;                // percent_done
  std::int64_t TotalFiles = 0;           // total_files
  std::int64_t TotalBytes = 0;           // total_bytes
  std::int64_t DataAdded = 0;            // data_added
  std::int64_t FilesNew = 0;             // files_new
  std::int64_t FilesChanged = 0;         // files_changed
  std::int64_t FilesUnmodified = 0;      // files_unmodified
  std::int64_t TotalBytesProcessed = 0;  // total_bytes_processed
  std::int64_t BytesDone = 0;            // bytes_done (status lines)
  std::int64_t FilesDone = 0;            // files_done (status lines)
  std::string SnapshotId;                // snapshot_id
};

// What a backup run reports.
struct backupStats {
  std::int64_t NewFiles = 0;     // files_new
  std::int64_t NewDataSize = 0;  // data_added, bytes
  std::int64_t TotalSize = 0;    // total_bytes_processed, bytes
  std::string SnapshotHash;      // snapshot_id
  std::int64_t TotalFiles = 0;   // total_files
  std::int64_t TotalBytes = 0;   // total_bytes
  std::int64_t Progress = 0;     // percent_done x 100, rounded half to even

  friend bool operator==(const backupStats&, const backupStats&) = default;
};

// Reads "backup --json" output. One record is reused for every line, so a
// key missing from a line keeps the value an earlier line gave it. Text
// before the first "{" of a line is ignored and a line without "{" is
// skipped; a line that isn't valid JSON leaves the record as it was (and is
// logged) but still counts; a line whose message_type is "error" is
// skipped. Stats() is the state after the last line that was not skipped.
class BackupOutputParser {
 public:
  BackupOutputParser();
  ~BackupOutputParser();
  BackupOutputParser(const BackupOutputParser&) = delete;
  BackupOutputParser& operator=(const BackupOutputParser&) = delete;

  // Applies every line completed by `bytes`; an unfinished last line waits
  // for more.
  void Feed(std::string_view bytes);
  // The output has ended: applies an unfinished last line.
  void Finish();

  const backupStats& Stats() const;
  const ResticBackupOutput& Record() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The whole output at once.
backupStats parseResticBackupJsonOutput(std::string_view output);

struct removeSnapshotResult {
  std::int64_t FreeSize = 0;  // bytes

  friend bool operator==(const removeSnapshotResult&, const removeSnapshotResult&) = default;
};

// Reads "forget --prune" output: the size after the "/" of the last line
// holding "total prune:", for example "total prune:  74 blobs / 2.5 KiB"
// gives 2560. A size that can't be read gives 0 (and is logged).
class RemoveSnapshotOutputParser {
 public:
  RemoveSnapshotOutputParser();
  ~RemoveSnapshotOutputParser();
  RemoveSnapshotOutputParser(const RemoveSnapshotOutputParser&) = delete;
  RemoveSnapshotOutputParser& operator=(const RemoveSnapshotOutputParser&) = delete;

  void Feed(std::string_view bytes);
  void Finish();
  const removeSnapshotResult& Current() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

removeSnapshotResult parseResticRemoveSnapshotOutput(std::string_view output);

}  // namespace korva::restic

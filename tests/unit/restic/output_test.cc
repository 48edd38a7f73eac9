/*
 * Checks how restic's text output is turned into numbers, for backups and for snapshot removal.
 * Both parsers take output in pieces, act on finished lines and keep a running result that can be
 * read between pieces; the free functions take the whole text at once. Backup lines are JSON
 * objects that update one shared record, so later lines build on earlier ones. Removal output is
 * plain text in which the last "total prune:" line decides.
 */
#include "restic/output.h"

#include <random>

#include <gtest/gtest.h>

namespace korva::restic {
namespace {

// Its percent_done of 0.125 is 12.5 percent, which rounds to the even 12 expected in the tables.
const std::string kStatus =
    R"({"message_type":"status","seconds_elapsed":3,"percent_done":0.125,"total_files":40,)"
    R"("files_done":5,"total_bytes":4000,"bytes_done":500,"current_files":["/src/a"]})";
// Its total_files_processed of 10 differs from the status line's total_files of 40, so a test can
// tell which one ended up in TotalFiles. The 3900 of total_bytes_processed becomes TotalSize.
const std::string kSummary =
    R"({"message_type":"summary","files_new":7,"files_changed":1,"files_unmodified":2,)"
    R"("dirs_new":1,"data_blobs":7,"tree_blobs":2,"data_added":3500,)"
    R"("total_files_processed":10,"total_bytes_processed":3900,"total_duration":1.5,)"
    R"("snapshot_id":"4f1b5c2e"})";
// The odd total_files of 999 makes it visible when this line's values reach the result.
const std::string kError =
    R"({"message_type":"error","error":{"Op":"open","Path":"/x"},"during":"archival",)"
    R"("item":"/x","total_files":999})";

// The arguments fill backupStats by position, so their order must follow its members. Several
// neighbours are plain integers, and swapping two of them would still compile.
backupStats Stats(std::int64_t new_files, std::int64_t added, std::int64_t total_size,
                  std::string id, std::int64_t files, std::int64_t bytes, std::int64_t progress) {
  return backupStats{new_files, added, total_size, std::move(id), files, bytes, progress};
}

// Covers which lines count and what a bad value costs. A broken object leaves the record as it
// was, while a member of the wrong type loses just that member. Halves round to the even percent:
// 0.125 gives 12, 0.375 gives 38.
TEST(BackupOutput, Table) {
  // Valid JSON with a total_files of 1: if this line were read in spite of its length, the result
  // would show 1 instead of the status line's 40.
  const std::string huge = "{\"total_files\":1,\"pad\":\"" + std::string(70000, 'x') + "\"}";
  struct Case {
    std::string name, output;
    backupStats want;
  } cases[] = {
      {"empty", "", {}},
      {"percent rounds half to even",
       R"({"message_type":"status","percent_done":0.125})"
       "\n",
       Stats(0, 0, 0, "", 0, 0, 12)},
      {"half percent",
       R"({"percent_done":0.5})"
       "\n",
       Stats(0, 0, 0, "", 0, 0, 50)},
      {"odd half rounds up",
       R"({"percent_done":0.375})"
       "\n",
       Stats(0, 0, 0, "", 0, 0, 38)},
      {"status then summary: totals from the status line", kStatus + "\n" + kSummary + "\n",
       Stats(7, 3500, 3900, "4f1b5c2e", 40, 4000, 12)},
      {"a last error line keeps the line before", kStatus + "\n" + kError + "\n",
       Stats(0, 0, 0, "", 40, 4000, 12)},
      // The record is shared by every line: the error line's total_files
      // shows through on the next line that counts.
      {"error line values carry over", kStatus + "\n" + kError + "\n" + kSummary + "\n",
       Stats(7, 3500, 3900, "4f1b5c2e", 999, 4000, 12)},
      {"garbage and lines without a brace are skipped",
       "restic 0.14\n\n\x01\xff garbage\n" + kSummary + "\nscan finished\n",
       Stats(7, 3500, 3900, "4f1b5c2e", 0, 0, 0)},
      {"text before the brace is ignored", "progress: " + kStatus + "\n",
       Stats(0, 0, 0, "", 40, 4000, 12)},
      {"carriage returns", kStatus + "\r\n" + kSummary + "\r\n",
       Stats(7, 3500, 3900, "4f1b5c2e", 40, 4000, 12)},
      {"broken JSON leaves the record alone",
       kStatus + "\n" +
           R"({"message_type":"summary","files_new":5)"
           "\n" +
           "{]\n",
       Stats(0, 0, 0, "", 40, 4000, 12)},
      {"a member of the wrong type is dropped, the others are kept",
       R"({"files_new":"many","data_added":12,"snapshot_id":7})"
       "\n",
       Stats(0, 12, 0, "", 0, 0, 0)},
      {"null keeps a value; keys match without regard to case",
       R"({"files_new":3,"Snapshot_ID":"abc"})"
       "\n"
       R"({"files_new":null,"DATA_ADDED":9})"
       "\n",
       Stats(3, 9, 0, "abc", 0, 0, 0)},
      {"of two equal keys the later wins",
       R"({"files_new":1,"files_new":2})"
       "\n",
       Stats(2, 0, 0, "", 0, 0, 0)},
      {"fractions and overflow are no integers",
       R"({"files_new":1.5,"total_bytes":99999999999999999999,"total_files":4})"
       "\n",
       Stats(0, 0, 0, "", 4, 0, 0)},
      {"a huge line is skipped and reading goes on", kStatus + "\n" + huge + "\n" + kSummary + "\n",
       Stats(7, 3500, 3900, "4f1b5c2e", 40, 4000, 12)},
      {"a last line without a newline counts at the end", kStatus + "\n" + kSummary,
       Stats(7, 3500, 3900, "4f1b5c2e", 40, 4000, 12)},
      {"a truncated last line changes nothing", kStatus + "\n" + kSummary.substr(0, 60),
       Stats(0, 0, 0, "", 40, 4000, 12)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backupStats got = parseResticBackupJsonOutput(c.output);
    // Members are compared one by one, so a failure names the one that differs.
    EXPECT_EQ(got.NewFiles, c.want.NewFiles);
    EXPECT_EQ(got.NewDataSize, c.want.NewDataSize);
    EXPECT_EQ(got.TotalSize, c.want.TotalSize);
    EXPECT_EQ(got.SnapshotHash, c.want.SnapshotHash);
    EXPECT_EQ(got.TotalFiles, c.want.TotalFiles);
    EXPECT_EQ(got.TotalBytes, c.want.TotalBytes);
    EXPECT_EQ(got.Progress, c.want.Progress);
  }
}

// Builds one long output with status, error and noise lines, takes the result of parsing it whole
// as the reference, then feeds the same bytes in random pieces.
TEST(BackupOutput, PiecesGiveTheSameResultAsTheWhole) {
  std::string output;
  for (int i = 0; i < 200; ++i) {
    output += R"({"message_type":"status","percent_done":)" + std::to_string(i / 200.0) +
              R"(,"total_files":)" + std::to_string(i) + "}\n";
    if (i % 50 == 0) output += kError + "\n" + "noise\r\n";
  }
  // An overlong line just before the summary: the parser must drop it across many pieces and still
  // pick up the next line from its first byte.
  output += std::string(70000, 'z') + "\n" + kSummary + "\n";
  const backupStats whole = parseResticBackupJsonOutput(output);
  // Without this, a reference that had itself missed the summary could match equally wrong results
  // below.
  ASSERT_EQ(whole.SnapshotHash, "4f1b5c2e");

  // The fixed seed repeats the same piece sizes on every run with the same library.
  std::mt19937 rng(7);
  // From single bytes up to pieces that can hold the whole 70,000-byte line.
  for (size_t max_piece : {size_t{1}, size_t{7}, size_t{300}, size_t{100000}}) {
    SCOPED_TRACE(max_piece);
    BackupOutputParser parser;
    std::uniform_int_distribution<size_t> piece(1, max_piece);
    for (size_t at = 0; at < output.size();) {
      // A piece has at least one byte, so the loop advances, and the minimum stops it at the end
      // of the output.
      const size_t n = std::min(piece(rng), output.size() - at);
      parser.Feed(std::string_view(output).substr(at, n));
      at += n;
    }
    parser.Finish();
    EXPECT_EQ(parser.Stats(), whole);
  }
}

// A finished line shows in Stats at once, without Finish; half a line must leave no trace until
// its newline comes.
TEST(BackupOutput, AnUnfinishedLineWaitsForItsEnd) {
  BackupOutputParser parser;
  parser.Feed(kStatus + "\n" + kSummary.substr(0, 100));
  EXPECT_EQ(parser.Stats().TotalFiles, 40);
  EXPECT_EQ(parser.Stats().SnapshotHash, "");
  parser.Feed(kSummary.substr(100) + "\n");
  EXPECT_EQ(parser.Stats().SnapshotHash, "4f1b5c2e");
  // These two counts are read from the record, as they aren't among the members of backupStats
  // compared above.
  EXPECT_EQ(parser.Record().FilesChanged, 1);
  EXPECT_EQ(parser.Record().FilesUnmodified, 2);
}

// The size is the text after the first slash of the last "total prune:" line. An unreadable last
// line gives 0 and doesn't fall back to an earlier good one. 1.002 GiB is 1075889307.648 bytes,
// cut to 1075889307.
TEST(RemoveSnapshotOutput, Table) {
  struct Case {
    std::string name, output;
    std::int64_t want;
  } cases[] = {
      {"binary units", "total prune:  74 blobs / 2.5 KiB\n", 2560},
      {"restic's own spacing",
       "collecting packs for deletion and repacking\n"
       "to delete:         21291 blobs / 1.002 GiB\n"
       "total prune:       21291 blobs / 1.002 GiB\n"
       "remaining:           140 blobs / 52.031 KiB\n",
       1075889307},
      {"zero", "total prune:           0 blobs / 0 B\n", 0},
      {"the last such line wins", "total prune: 1 blobs / 1 KiB\ntotal prune: 2 blobs / 2 KiB\n",
       2048},
      {"a bad last line gives zero", "total prune: 1 blobs / 1 KiB\ntotal prune: 2 blobs / 3 PiB\n",
       0},
      {"no slash", "total prune: lots\n", 0},
      {"no size after the slash", "total prune: 1 blobs /\n", 0},
      {"no such line", "nothing to do\n", 0},
      {"carriage return and no final newline", "total prune: 3 blobs / 1 MiB\r", 1048576},
      {"more slashes: the part after the first", "total prune: 3 blobs / 1 MiB / later\n", 1048576},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseResticRemoveSnapshotOutput(c.output).FreeSize, c.want);
  }
  // The line is split inside the word "blobs", and the result is read without Finish because the
  // newline has arrived.
  RemoveSnapshotOutputParser parser;
  parser.Feed("total prune: 74 blo");
  parser.Feed("bs / 2.5 KiB\n");
  EXPECT_EQ(parser.Current().FreeSize, 2560);
}

}  // namespace
}  // namespace korva::restic

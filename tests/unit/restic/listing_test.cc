// The reader of "ls --json" output and the listing call's arguments.
#include "restic/listing.h"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korva::restic {
namespace {

using ::testing::ElementsAre;

// What the sink saw for one line: nullopt for a line without an entry.
struct Seen {
  // Owned copies, so entries can still be compared once the reader's callback has returned.
  std::string name, type, path;
  std::uint64_t size = 0;
  // Memberwise equality also makes std::optional<Seen> and Lines comparable, which EXPECT_EQ and
  // ElementsAre rely on below.
  friend bool operator==(const Seen&, const Seen&) = default;
};
using Lines = std::vector<std::optional<Seen>>;

// Feeds the pieces in order through one reader and returns one element per callback, so a rejected
// line keeps its place as nullopt instead of vanishing. Finish delivers a last line that has no
// newline.
Lines ReadAll(const std::vector<std::string>& pieces, bool* ended = nullptr) {
  Lines out;
  LsReader reader([&out](const LsEntry* e) {
    // A null entry means a line was read but held no entry, so this test must come before the
    // members are read.
    if (e == nullptr) return out.push_back(std::nullopt);
    out.push_back(Seen{std::string(e->name), std::string(e->type), std::string(e->path), e->size});
  });
  for (const std::string& p : pieces) reader.Feed(p);
  reader.Finish();
  // Read after Finish, so the answer also covers a last line without a newline.
  if (ended != nullptr) *ended = reader.ended();
  return out;
}

// Adds the newline and expects exactly one callback, even for an empty line. EXPECT_EQ doesn't
// stop the test, so the empty check keeps l[0] from reading past the end when no callback came.
std::optional<Seen> OneLine(const std::string& line) {
  Lines l = ReadAll({line + "\n"});
  EXPECT_EQ(l.size(), 1u) << line;
  return l.empty() ? std::nullopt : l[0];
}

// A line becomes an entry when its JSON object is complete, no other text follows, and name and
// path are non-empty text. A missing or null size reads as 0, but one of the wrong form, such as
// -1, 1.5 or "3", rejects the whole line. The largest size here is 2^64 - 1, so it has to stay
// unsigned.
TEST(LsReaderTest, LineRules) {
  struct Case {
    const char* line;
    std::optional<Seen> want;
  } cases[] = {
      // The snapshot's own description: no name, no path.
      {R"({"time":"2024-01-01T00:00:00Z","tree":"ab","paths":["/src"],"id":"6c17","struct_type":"snapshot"})",
       std::nullopt},
      {R"({"name":"a.txt","type":"file","path":"/src/a.txt","size":3,"mode":420})",
       Seen{"a.txt", "file", "/src/a.txt", 3}},
      {R"({"name":"sub","type":"dir","path":"/src/sub"})", Seen{"sub", "dir", "/src/sub", 0}},
      // Keys without regard to case; text before the first "{" ignored.
      {R"(noise {"Name":"b","TYPE":"symlink","Path":"/b","Size":18446744073709551615})",
       Seen{"b", "symlink", "/b", 18446744073709551615u}},
      {R"({"name":"c","type":"file","path":"/c","size":null})", Seen{"c", "file", "/c", 0}},
      {R"({"name":"d\u00e9","type":"file","path":"/d\u00e9"})", Seen{"dé", "file", "/dé", 0}},
      {"no brace at all", std::nullopt},
      {"", std::nullopt},
      {R"({"name":"e","type":"file","path":"/e")", std::nullopt},              // cut short
      {R"({"name":"e","type":"file","path":"/e"} trailing)", std::nullopt},    // extra text
      {R"({"name":"e","type":"file","path":"/e","size":-1})", std::nullopt},   // negative
      {R"({"name":"e","type":"file","path":"/e","size":1.5})", std::nullopt},  // fraction
      {R"({"name":"e","type":"file","path":"/e","size":"3"})", std::nullopt},  // text
      {R"({"name":7,"type":"file","path":"/e"})", std::nullopt},               // not text
      {R"({"name":"e","type":"file","path":""})", std::nullopt},               // no path
      {R"({"name":"","type":"file","path":"/e"})", std::nullopt},              // no name
      {R"(["name","e"])", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(OneLine(c.line), c.want) << c.line;
}

TEST(LsReaderTest, PiecesAndLineEndsDoNotChangeTheLines) {
  const std::string text =
      "{\"name\":\"a\",\"type\":\"file\",\"path\":\"/a\",\"size\":1}\r\n"
      "garbage\n"
      "{\"name\":\"b\",\"type\":\"dir\",\"path\":\"/b\"}\n"
      "{\"name\":\"c\",\"type\":\"file\",\"path\":\"/c\",\"size\":2}";  // no newline
  const Lines whole = ReadAll({text});
  // The garbage line counts too: dropping it would give three lines and shift the ones after it.
  ASSERT_EQ(whole.size(), 4u);
  EXPECT_EQ(whole[0], (Seen{"a", "file", "/a", 1}));
  EXPECT_EQ(whole[1], std::nullopt);
  // No newline follows this entry, so it depends on the Finish call in ReadAll.
  EXPECT_EQ(whole[3], (Seen{"c", "file", "/c", 2}));

  std::vector<std::string> bytes;
  // One-character strings put a piece boundary at every position, even between "\r" and "\n".
  for (char ch : text) bytes.emplace_back(1, ch);
  EXPECT_EQ(ReadAll(bytes), whole);
  // The cuts at bytes 30 and 80 fall inside the first and third lines, so the middle piece ends
  // one line, holds the garbage line whole and starts another.
  EXPECT_EQ(ReadAll({text.substr(0, 30), text.substr(30, 50), text.substr(80)}), whole);
}

// The id is taken from a line whose struct_type is "snapshot". The third case has the id "dddd"
// but is a node, so the reader's id stays empty.
TEST(LsReaderTest, TheDescriptionLineGivesTheSnapshotsFullId) {
  const std::string full(64, 'c');
  struct Case {
    std::string first_line;
    std::string want;
  } cases[] = {
      {R"({"time":"2024-01-01T00:00:00Z","id":")" + full +
           R"(","short_id":"cccccccc","struct_type":"snapshot"})",
       full},
      {R"({"time":"2024-01-01T00:00:00Z","struct_type":"snapshot"})", ""},  // none given
      {R"({"id":"dddd","struct_type":"node"})", ""},                        // no description
  };
  for (const Case& c : cases) {
    int lines = 0;
    LsReader reader([&lines](const LsEntry*) { ++lines; });
    reader.Feed(c.first_line + "\n");
    reader.Feed(R"({"name":"b","type":"file","path":"/b"})"
                "\n");
    reader.Finish();
    // The first line counts as a line even though it carries no entry.
    EXPECT_EQ(lines, 2);
    EXPECT_EQ(reader.snapshot_id(), c.want) << c.first_line;
  }
}

// The limit covers the line with its newline. Passing it stops the reader for good, unlike a
// malformed line, which costs just that line.
TEST(LsReaderTest, ALineLongerThanTheLimitEndsTheReading) {
  const std::string entry = R"({"name":"a","type":"file","path":"/a"})";
  // The longest line that fits: 65,535 bytes and its newline.
  const std::string fits = entry + std::string(kMaxLsLine - 1 - entry.size(), ' ');
  bool ended = false;
  Lines l = ReadAll({fits + "\n" + entry + "\n"}, &ended);
  EXPECT_FALSE(ended);
  EXPECT_THAT(l, ElementsAre(Seen{"a", "file", "/a", 0}, Seen{"a", "file", "/a", 0}));

  // One byte more ends the reading; what came before counts.
  const std::string longer = fits + " ";
  // The long line arrives in two pieces, so its length has to be summed across Feed calls. The
  // good entry after it must not show up.
  l = ReadAll({entry + "\n", longer.substr(0, 1000), longer.substr(1000) + "\n", entry + "\n"},
              &ended);
  EXPECT_TRUE(ended);
  EXPECT_THAT(l, ElementsAre(Seen{"a", "file", "/a", 0}));

  // A too-long last line without a newline, too.
  l = ReadAll({entry + "\n" + longer}, &ended);
  EXPECT_TRUE(ended);
  EXPECT_EQ(l.size(), 1u);
}

// The result is UTC: the zone offset is subtracted from the written time. 10:20:30+02:00 gives
// 1714558830 - 7200, and -05:30 adds 19,800 seconds. A missing zone, an offset without its colon
// or an out-of-range field gives nullopt, not a guess.
TEST(LsReaderTest, ModificationTimesInSecondsSince1970) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", -1},
      {"1900-01-01T00:00:00Z", -2208988800},
      {"2000-02-29T00:00:00Z", 951782400},
      {"2026-12-18T02:41:58.78350307Z", 1797561718},  // the fraction dropped
      {"2024-05-01T10:20:30+02:00", 1714558830 - 7200},
      {"2024-05-01T10:20:30.999999999-05:30", 1714558830 + 5 * 3600 + 1800},
      {"2024-05-01t10:20:30z", 1714558830},
      {"", std::nullopt},
      {"2024-05-01", std::nullopt},
      {"2024-05-01T10:20:30", std::nullopt},  // no zone
      {"2024-05-01 10:20:30Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-05-01T10:20:30.Z", std::nullopt},
      {"2024-05-01T10:20:30Zx", std::nullopt},
      {"2024-05-01T10:20:30+0200", std::nullopt},
      {"2024-05-01T10:20:3aZ", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseRfc3339Seconds(c.text), c.want) << c.text;

  // Through the reader: a time that can't be read costs only the time.
  std::vector<std::int64_t> seen;
  // The -7 marks a rejected line, to tell it from the 0 of an entry whose time couldn't be read.
  LsReader reader([&seen](const LsEntry* e) { seen.push_back(e ? e->mtime : -7); });
  reader.Feed(R"({"name":"a","type":"file","path":"/a","mtime":"2024-05-01T10:20:30Z"})"
              "\n"
              R"({"name":"b","type":"file","path":"/b","MTime":"2000-02-29T00:00:00+00:00"})"
              "\n"
              R"({"name":"c","type":"file","path":"/c","mtime":"yesterday"})"
              "\n"
              R"({"name":"d","type":"file","path":"/d","mtime":12})"
              "\n");
  // The last two entries are still delivered, with 0 as their time, whether the value is
  // unreadable text or a number.
  EXPECT_THAT(seen, ElementsAre(1714558830, 951782400, 0, 0));
}

TEST(IsSnapshotIdTest, OnlyLowerCaseHexOfAnIdsLength) {
  // Eight characters is the shortest length accepted; the seven of "6c17fbf" below are refused.
  EXPECT_TRUE(IsSnapshotId("6c17fbfd"));
  EXPECT_TRUE(IsSnapshotId(std::string(64, 'f')));
  // A prefix shorter than a short id would let restic choose the snapshot.
  for (const char* bad :
       {"", "0", "6c17fbf", "latest", "-h", "--help", "6C17FBFD", "6c17 fbfd", "6c17fbfd\n"}) {
    EXPECT_FALSE(IsSnapshotId(bad)) << bad;
  }
  // 64 characters pass above, so 65 is the first length past the upper end.
  EXPECT_FALSE(IsSnapshotId(std::string(65, 'a')));
}

}  // namespace
}  // namespace korva::restic

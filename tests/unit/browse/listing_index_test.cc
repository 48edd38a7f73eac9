// The folder index of a listing, its folder pages and the search.
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "absl/strings/escaping.h"
#include "absl/time/time.h"

#include "browse/snapshot_listing.h"
#include "restic/listing.h"

namespace korva::services {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

std::string Line(const std::string& name, const std::string& type, const std::string& path,
                 std::uint64_t size = 0, std::int64_t mtime = 0) {
  // The half second is there to be dropped: a line made with mtime 300 must come back as 300.
  const std::string time = absl::FormatTime("%Y-%m-%dT%H:%M:%S.5+00:00",
                                            absl::FromUnixSeconds(mtime), absl::UTCTimeZone());
  return R"({"name":")" + name + R"(","type":")" + type + R"(","path":")" + path + R"(","size":)" +
         std::to_string(size) + R"(,"mtime":")" + time + R"("})";
}

// Runs lines through the real reader into a builder. The reader is finished before the builder, so
// whatever it passes on is in place when the index is made. The callback refers to `b`, which
// therefore has to outlive the reader's use.
std::shared_ptr<const Listing> Build(const std::vector<std::string>& lines) {
  ListingBuilder b;
  restic::LsReader reader([&b](const restic::LsEntry* e) { b.Add(e); });
  for (const std::string& line : lines) reader.Feed(line + "\n");
  reader.Finish();
  return b.Finish();
}

// /srv and /srv/lonely/sub's folders have no line of their own.
std::shared_ptr<const Listing> Tree() {
  return Build({
      Line("data", "dir", "/srv/data", 0, 100),
      Line("b.txt", "file", "/srv/data/b.txt", 5, 200),
      Line("A", "dir", "/srv/data/A", 0, 300),
      Line("deep", "dir", "/srv/data/A/deep", 0, 300),
      Line("x y.bin", "file", "/srv/data/A/deep/x y.bin", 7, 10),
      Line("\u00e9.txt", "file", "/srv/data/A/deep/\u00e9.txt", 11, 20),
      Line("a*?[", "file", "/srv/data/a*?[", 3, 400),
      Line("z", "dir", "/srv/data/z", 0, 100),
      Line("link", "symlink", "/srv/data/link", 0, 50),
      Line("f", "file", "/srv/lonely/sub/f", 2, 60),
  });
}

std::vector<std::string> Names(const FolderPage& p) {
  std::vector<std::string> out;
  for (const FolderEntry& e : p.entries) out.push_back(e.file.Name);
  return out;
}

TEST(ListingIndexTest, FoldersOpenFromTheTopWithTheirTotals) {
  std::shared_ptr<const Listing> l = Tree();
  // Made folders are reachable but never listed as lines.
  EXPECT_EQ(l->total(), 10);
  EXPECT_EQ(l->Page(1).size(), 10u);

  // Largest and newest come first, but only after the folders. In /srv/data by size, A (18)
  // precedes z (0), then b.txt (5), a*?[ (3) and link (0); by time, A (300) precedes z (100), then
  // a*?[ (400), b.txt (200) and link (50).
  struct Case {
    const char* path;
    FolderSort sort;
    std::vector<std::string> names;
  } cases[] = {
      {"/", FolderSort::kName, {"srv"}},
      {"/srv", FolderSort::kName, {"data", "lonely"}},
      {"/srv/lonely/sub", FolderSort::kName, {"f"}},
      {"/srv/data/z", FolderSort::kName, {}},
      // Folders first; names in byte order.
      {"/srv/data", FolderSort::kName, {"A", "z", "a*?[", "b.txt", "link"}},
      // A folder's size is the bytes beneath it.
      {"/srv/data", FolderSort::kSize, {"A", "z", "b.txt", "a*?[", "link"}},
      {"/srv/data", FolderSort::kTime, {"A", "z", "a*?[", "b.txt", "link"}},
      {"/srv/data/A/deep", FolderSort::kName, {"x y.bin", "\u00e9.txt"}},
      {"/srv/data/A/deep", FolderSort::kSize, {"\u00e9.txt", "x y.bin"}},
  };
  for (const Case& c : cases) {
    std::optional<FolderPage> p = l->Folder(c.path, c.sort, 1);
    ASSERT_TRUE(p) << c.path;
    EXPECT_EQ(Names(*p), c.names) << c.path << " sort " << static_cast<int>(c.sort);
    EXPECT_EQ(p->total, static_cast<std::int64_t>(c.names.size())) << c.path;
    // An empty folder such as /srv/data/z still has one page, with a total of 0.
    EXPECT_EQ(p->pages, 1) << c.path;
  }

  // Totals count every regular file beneath, at any depth (not the link).
  std::optional<FolderPage> top = l->Folder("/", FolderSort::kName, 1);
  ASSERT_TRUE(top);
  EXPECT_TRUE(top->entries[0].folder);
  // The five are b.txt (5), x y.bin (7), é.txt (11), a*?[ (3) and f (2), together 28 bytes.
  EXPECT_EQ(top->entries[0].files, 5u);
  EXPECT_EQ(top->entries[0].bytes, 28u);
  // A folder without a line of its own has no size or time to show, so both are 0.
  EXPECT_EQ(top->entries[0].file, (SnapshotFile{"srv", "dir", "/srv", 0, 0}));
  std::optional<FolderPage> data = l->Folder("/srv/data", FolderSort::kName, 1);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->entries[0].files, 2u);  // A
  // 7 + 11, both from A/deep: the totals are passed up through each level, not just from direct
  // children.
  EXPECT_EQ(data->entries[0].bytes, 18u);
  EXPECT_EQ(data->entries[0].file.Mtime, 300);
  EXPECT_EQ(data->entries[1].files, 0u);  // z
  EXPECT_FALSE(data->entries[3].folder);  // b.txt counts itself
  EXPECT_EQ(data->entries[3].files, 1u);
  EXPECT_EQ(data->entries[3].bytes, 5u);

  // No folder: a file, a link, a missing or relative path.
  for (const char* path : {"/srv/data/b.txt", "/srv/data/link", "/srv/nothing", "/srv/data/A/x",
                           "srv", "", "/srv/data/b.txt/x"}) {
    EXPECT_FALSE(l->Folder(path, FolderSort::kName, 1)) << path;
  }
}

TEST(ListingIndexTest, OnlyRegularFilesCountAsFiles) {
  // Most entries that are not regular files carry a size too, so that one wrongly added to a
  // folder's total would show.
  std::shared_ptr<const Listing> l = Build({
      Line("k", "dir", "/k"),
      Line("file", "file", "/k/file", 5),
      Line("link", "symlink", "/k/link", 9),
      Line("fifo", "fifo", "/k/fifo"),
      Line("socket", "socket", "/k/socket"),
      Line("dev", "dev", "/k/dev", 3),
      Line("chardev", "chardev", "/k/chardev", 4),
      Line("irregular", "irregular", "/k/irregular", 6),
      Line("whiteout", "whiteout", "/k/whiteout", 7),
      Line("sub", "dir", "/k/sub"),
      Line("inner", "symlink", "/k/sub/inner", 8),
  });
  // In the order of the page: the only folder first, then the rest by name.
  struct Case {
    const char* name;
    std::uint64_t files, bytes;
  } cases[] = {
      // A folder: its regular files and their bytes only.
      {"sub", 0, 0},
      // Every other row: 1 for a regular file, 0 for the rest; its own size.
      {"chardev", 0, 4},
      {"dev", 0, 3},
      {"fifo", 0, 0},
      {"file", 1, 5},
      {"irregular", 0, 6},
      {"link", 0, 9},
      {"socket", 0, 0},
      {"whiteout", 0, 7},
  };
  std::optional<FolderPage> k = l->Folder("/k", FolderSort::kName, 1);
  ASSERT_TRUE(k);
  // Must stop the test on a mismatch, since the loop indexes both lists by the same number.
  ASSERT_EQ(k->entries.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(k->entries[i].file.Name, cases[i].name);
    EXPECT_EQ(k->entries[i].files, cases[i].files) << cases[i].name;
    EXPECT_EQ(k->entries[i].bytes, cases[i].bytes) << cases[i].name;
  }
  std::optional<FolderPage> top = l->Folder("/", FolderSort::kName, 1);
  ASSERT_TRUE(top);
  // Only /k/file counts, with its 5 bytes; the link, the devices and the others are left out, as
  // is the link inside sub.
  EXPECT_EQ(top->entries[0].files, 1u);
  EXPECT_EQ(top->entries[0].bytes, 5u);
}

// restic's JSON has U+FFFD for each byte of a name that is not UTF-8; its
// plain listing has the bytes.
TEST(ListingIndexTest, NamesThatAreNotUtf8KeepTheirBytesFromThePlainListing) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<std::string> json = {
      R"({"time":"2024-01-01T00:00:00Z","id":"ab12ab12","struct_type":"snapshot"})",
      Line("srv", "dir", "/srv"),
      Line("bad\\ufffd\\ufffd.txt", "file", "/srv/bad\\ufffd\\ufffd.txt", 1),
      Line("d\\ufffd", "dir", "/srv/d\\ufffd"),
      Line("in.txt", "file", "/srv/d\\ufffd/in.txt", 2),
      Line("real" + fffd, "file", "/srv/real" + fffd, 3),  // a name that holds U+FFFD
  };
  // The same entries in the same order as the JSON, after a heading line. It is this agreement
  // that lets a plain path be matched to its entry.
  const std::vector<std::string> plain = {"snapshot ab12ab12 of [/srv] at 2024-01-01:",
                                          "/srv",
                                          "/srv/bad\xff\xfe.txt",
                                          "/srv/d\xe9",
                                          "/srv/d\xe9/in.txt",
                                          "/srv/real" + fffd};
  // Taking the bytes is all or nothing: one disagreement leaves the whole listing with its display
  // text.
  struct Case {
    const char* name;
    std::vector<std::string> plain;
    bool complete;
    bool exact;  // the bytes are taken
  } cases[] = {
      {"lined up", plain, true, true},
      {"restic told to be quiet", {plain.begin() + 1, plain.end()}, true, true},
      {"a line more (a name with a newline)",
       [&] {
         // There are now six paths for five entries, and those after the new line no longer stand
         // beside their own entry.
         auto p = plain;
         p.insert(p.begin() + 2, "/srv/x");
         return p;
       }(),
       true, false},
      {"a line less", {plain.begin(), plain.end() - 1}, true, false},
      {"cut short", plain, false, false},
      {"another path",
       [&] {
         // These differ from the JSON in ordinary letters, not just where U+FFFD stands. The line
         // between them, "/srv/d\xe9", still fits, yet its bytes are not taken either.
         auto p = plain;
         p[2] = "/srv/bad\xff\xfe.txx";
         p[4] = "/srv/e\xe9/in.txt";
         return p;
       }(),
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListingBuilder b;
    restic::LsReader reader([&b](const restic::LsEntry* e) { b.Add(e); });
    for (const std::string& line : json) reader.Feed(line + "\n");
    reader.Finish();
    // The order matters: the JSON is read to its end, the builder is asked whether it wants the
    // plain listing, and only then do the plain lines follow, closed by FinishPlain and Finish.
    ASSERT_TRUE(b.WantsExactPaths());
    for (const std::string& line : c.plain) b.AddPlainLine(line);
    // In the "cut short" case each line agrees, and the false passed here is alone enough to
    // refuse the bytes.
    b.FinishPlain(c.complete);
    std::shared_ptr<const Listing> l = b.Finish();

    const std::string bad = "/srv/bad" + fffd + fffd + ".txt", dir = "/srv/d" + fffd;
    // The display text stays; the bytes, where taken, find the entry.
    const std::optional<SnapshotFile> file = l->Find(c.exact ? "/srv/bad\xff\xfe.txt" : bad);
    ASSERT_TRUE(file);
    // The name and path stay as display text in both outcomes; the last field holds the bytes when
    // they were taken and is empty otherwise.
    EXPECT_EQ(*file, (SnapshotFile{"bad" + fffd + fffd + ".txt", "file", bad, 1, 0,
                                   c.exact ? "/srv/bad\xff\xfe.txt" : ""}));
    // An entry answers to one spelling only: once the bytes are taken, the display text no longer
    // finds it.
    EXPECT_EQ(l->Find(c.exact ? bad : "/srv/bad\xff\xfe.txt"), std::nullopt);
    std::optional<FolderPage> in = l->Folder(c.exact ? "/srv/d\xe9" : dir, FolderSort::kName, 1);
    ASSERT_TRUE(in);
    ASSERT_EQ(in->entries.size(), 1u);
    EXPECT_EQ(in->entries[0].file.Path, dir + "/in.txt");
    // ExactPath falls back to the display path when no bytes were taken, so callers can use it in
    // both cases.
    EXPECT_EQ(in->entries[0].file.ExactPath(), c.exact ? "/srv/d\xe9/in.txt" : dir + "/in.txt");
    std::optional<FolderPage> srv = l->Folder("/srv", FolderSort::kName, 1);
    ASSERT_TRUE(srv);
    // The folder comes first, then the files by name. The indexes 0 and 2 used below depend on
    // this.
    ASSERT_EQ(Names(*srv),
              (std::vector<std::string>{"d" + fffd, "bad" + fffd + fffd + ".txt", "real" + fffd}));
    EXPECT_EQ(srv->entries[0].file.RawPath, c.exact ? "/srv/d\xe9" : "");
    // A name that really holds U+FFFD is UTF-8: nothing to take.
    EXPECT_EQ(srv->entries[2].file.RawPath, "");
    // The search reads the bytes too.
    SearchPage found = l->Search(SearchPattern("BAD??.txt"), 1);
    ASSERT_EQ(found.total, 1);
    EXPECT_EQ(found.entries[0].ExactPath(), c.exact ? "/srv/bad\xff\xfe.txt" : bad);
  }
}

TEST(ListingIndexTest, FindTakesExactPaths) {
  std::shared_ptr<const Listing> l = Tree();
  // Find compares whole paths byte for byte. Folders without a line are found with zero size and
  // time. Nothing is treated as a wildcard, so "a*?[" is found as a literal name and "a*" is not;
  // case counts, and a trailing or doubled slash is not cleaned away. The root is no entry.
  struct Case {
    const char* path;
    std::optional<SnapshotFile> want;
  } cases[] = {
      {"/srv", SnapshotFile{"srv", "dir", "/srv", 0, 0}},
      {"/srv/lonely/sub", SnapshotFile{"sub", "dir", "/srv/lonely/sub", 0, 0}},
      {"/srv/data/A/deep/\u00e9.txt",
       SnapshotFile{"\u00e9.txt", "file", "/srv/data/A/deep/\u00e9.txt", 11, 20}},
      {"/srv/data/A/deep/x y.bin",
       SnapshotFile{"x y.bin", "file", "/srv/data/A/deep/x y.bin", 7, 10}},
      {"/srv/data/a*?[", SnapshotFile{"a*?[", "file", "/srv/data/a*?[", 3, 400}},
      {"/srv/data/link", SnapshotFile{"link", "symlink", "/srv/data/link", 0, 50}},
      {"/srv/data/a", std::nullopt},
      {"/srv/data/a*", std::nullopt},
      {"/srv/data/", std::nullopt},
      {"/srv//data", std::nullopt},
      {"/", std::nullopt},
      {"srv", std::nullopt},
      {"/srv/data/b.txt/c", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(l->Find(c.path), c.want) << c.path;
}

TEST(ListingIndexTest, LargeFoldersPageInTheRequestedOrder) {
  std::vector<std::string> lines = {Line("big", "dir", "/big")};
  // Sizes repeat after 101 files, so f0, f101 and f202 are all 0 bytes; times repeat after 17.
  // With the folder added below, 251 children fill pages of 100, 100 and 51.
  for (int i = 0; i < 250; ++i) {
    // Sizes and times repeat, so ties are settled by name.
    lines.push_back(Line("f" + std::to_string(i), "file", "/big/f" + std::to_string(i),
                         (i * 37) % 101, (i * 53) % 17));
  }
  lines.push_back(Line("sub", "dir", "/big/sub"));
  std::shared_ptr<const Listing> l = Build(lines);

  for (FolderSort sort : {FolderSort::kName, FolderSort::kSize, FolderSort::kTime}) {
    std::vector<FolderEntry> all;
    for (std::int64_t n = 1; n <= 3; ++n) {
      std::optional<FolderPage> p = l->Folder("/big", sort, n);
      ASSERT_TRUE(p);
      EXPECT_EQ(p->total, 251);
      EXPECT_EQ(p->pages, 3);
      EXPECT_EQ(p->entries.size(), n < 3 ? 100u : 51u);
      all.insert(all.end(), p->entries.begin(), p->entries.end());
    }
    // Page numbers out of range give an empty page, not a missing one. The last is so large that
    // multiplying it by the page length would overflow 64 bits.
    for (std::int64_t n : {std::int64_t{0}, std::int64_t{4}, std::int64_t{1} << 62}) {
      EXPECT_THAT(l->Folder("/big", sort, n)->entries, IsEmpty()) << n;
    }
    // The pages together: every child once, in one order across pages.
    ASSERT_EQ(all.size(), 251u);
    // The folder leads in each order, although it has no bytes and its name sorts after those of
    // the files.
    EXPECT_EQ(all[0].file.Name, "sub");
    // Sorting by name has no other key, so 0 makes each pair a tie and leaves the name to decide.
    auto key = [sort](const FolderEntry& e) {
      return sort == FolderSort::kSize   ? static_cast<std::int64_t>(e.bytes)
             : sort == FolderSort::kTime ? e.file.Mtime
                                         : 0;
    };
    // Starting at 2 compares files only, as the folder sits at 0. The strict comparison also rules
    // out a repeated entry, including at the page borders 100 and 200.
    for (std::size_t k = 2; k < all.size(); ++k) {
      const FolderEntry &a = all[k - 1], &b = all[k];
      EXPECT_TRUE(key(a) > key(b) || (key(a) == key(b) && a.file.Name < b.file.Name))
          << "sort " << static_cast<int>(sort) << " at " << k << ": " << a.file.Name << " "
          << b.file.Name;
    }
  }
}

TEST(SearchPatternTest, WildcardsAndCase) {
  // A pattern may match anywhere in the path, folder names and slashes included. "*" takes any
  // run, even an empty one, and "?" exactly one character, so "file?" fails at the end of the
  // text. The pieces of "a*b*c" must appear in order, which "/acb" breaks. Square brackets are
  // ordinary characters.
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"report", "/home/Report.PDF", true},
      {"REP*pdf", "/home/report.pdf", true},
      {"/a/f", "/a/file", true},
      {".txt", "/dir.txt/file", true},
      {"txt", "/a.tx", false},
      {"a*b*c", "/a-b-c", true},
      {"a*b*c", "/acb", false},
      {"*", "/x", true},
      {"r?port", "/x/r\u00e8port", true},  // "?" is one character, two bytes here
      {"r??port", "/x/r\u00e8port", false},
      {"?", "", false},
      {"file?", "/a/file", false},
      {"?ile", "/a/file", true},
      {"[x]", "/f[x].txt", true},
      {"[x]", "/fx.txt", false},
      {"\u00e9", "/\u00c9", false},  // only ASCII letters fold
      {"\u00e9", "/caf\u00e9", true},
      {"zz", "/a/b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SearchPattern(c.pattern).Matches(c.text), c.match) << c.pattern << " in " << c.text;
  }
}

// What once cost time in the square of the path's length, and pieces longer
// than a machine word: only the answers are checked here (bench/browse
// times them).
TEST(SearchPatternTest, LongPiecesAndLongPaths) {
  const std::string path = "/" + std::string(60000, 'a') + "/b";
  // 1,001 characters long: an "a" at each odd place, anything at the even ones and a "b" at the
  // end.
  std::string alternating;  // "a?a?...a?b"
  for (int i = 0; i < 500; ++i) alternating += "a?";
  alternating += "b";
  // The alternating pattern needs 1,000 characters before its "b", so 999 are too few. With "éé"
  // before the "b", the second é falls on a "?" but the first on an "a", and the match fails. The
  // pattern with 70 "?" is 72 characters long and the one with 130 is 132, so they take more than
  // one and more than two 64-bit words.
  struct Case {
    std::string pattern, text;
    bool match;
  } cases[] = {
      {std::string(1024, '?'), path, true},
      {std::string(1024, '?'), std::string(1023, 'x'), false},
      {std::string(1024, '?'), std::string(1024, 'x'), true},
      // A "?" is a character: 1,024 of them need 1,024 characters, not bytes.
      {std::string(1024, '?'), std::string(1023, 'x') + "\u00e9", true},
      {std::string(1024, '?'), std::string(1022, 'x') + "\u00e9", false},
      {alternating, path, true},  // the last "?" takes the "/"
      {alternating, std::string(60000, 'a'), false},
      {alternating, std::string(999, 'a') + "b", false},
      {alternating, std::string(1000, 'a') + "b", true},
      {alternating, std::string(1000, 'a') + "\u00e9\u00e9b", false},
      {std::string(100, 'a') + "*b", path, true},
      {std::string(100, 'a') + "?" + std::string(100, 'a'), path, true},
      {std::string(100, 'a') + "/" + std::string(100, 'a'), path, false},
      // A piece spanning several words, ending past the first one.
      {"x" + std::string(70, '?') + "y", "--x" + std::string(70, 'z') + "y--", true},
      {"x" + std::string(70, '?') + "y", "--x" + std::string(69, 'z') + "y--", false},
      {"X" + std::string(130, '?') + "\u00e9", "x" + std::string(130, '.') + "\u00e9", true},
      {"X" + std::string(130, '?') + "\u00e9", "x" + std::string(130, '.') + "\u00c9", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SearchPattern(c.pattern).Matches(c.text), c.match)
        << c.pattern.size() << "-byte pattern " << c.pattern.substr(0, 12) << "... in "
        << c.text.size() << " bytes";
  }
}

// Against matching by trying every way, on many small random cases.
TEST(SearchPatternTest, AgreesWithTryingEveryWay) {
  // Characters as the matcher sees them: ASCII, two- and three-byte ones,
  // and bytes that begin none.
  const std::vector<std::string> alphabet = {"a", "B", "b", "/", "\u00e9", "\u4e2d", "\xff"};
  // Whether pattern[p...] matches text[t...] up to the pattern's end.
  std::function<bool(const std::vector<std::string>&, std::size_t, const std::vector<std::string>&,
                     std::size_t)>
      from = [&from](const auto& pattern, std::size_t p, const auto& text, std::size_t t) {
        // Text may be left over here, because a pattern only has to occur somewhere in it.
        if (p == pattern.size()) return true;
        // Handled before the check for the end of the text, so that a "*" at the end of the
        // pattern still matches when nothing is left.
        if (pattern[p] == "*") {
          // Tries each length the "*" could take, from nothing (k == t) to the whole rest. The
          // work grows quickly with the number of stars, which is why the random cases are short.
          for (std::size_t k = t; k <= text.size(); ++k) {
            if (from(pattern, p + 1, text, k)) return true;
          }
          return false;
        }
        if (t == text.size()) return false;
        // Only one-byte characters from A to Z are folded, by adding 32: "B" (66) becomes "b"
        // (98). Longer characters and the byte 0xFF pass unchanged.
        const auto lower = [](std::string s) {
          return s.size() == 1 && s[0] >= 'A' && s[0] <= 'Z' ? std::string(1, s[0] + 32) : s;
        };
        if (pattern[p] != "?" && lower(pattern[p]) != lower(text[t])) return false;
        return from(pattern, p + 1, text, t + 1);
      };
  // The fixed seed repeats the same cases on each run with a given standard library, so a failure
  // can be reproduced.
  std::mt19937 random(26);
  auto pick = [&random](std::size_t n) {
    // `n` must be at least 1; with 0 the upper bound would wrap round to the largest size_t.
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  int matched = 0;
  for (int round = 0; round < 3000; ++round) {
    // The vectors keep the characters apart for the slow matcher, and the strings hold the same
    // content joined, as SearchPattern gets it.
    std::vector<std::string> pattern, text;
    std::string pattern_text, text_text;
    // One to six pattern elements; the text below has 0 to 11 characters, so the empty text occurs
    // as well.
    for (std::size_t i = 0, n = 1 + pick(6); i < n; ++i) {
      // The alphabet has 7 members, so k runs from 0 to 9: 0 to 6 pick a character, 7 gives "*",
      // and 8 and 9 give "?".
      const std::size_t k = pick(alphabet.size() + 3);
      pattern.push_back(k < alphabet.size() ? alphabet[k] : k == alphabet.size() ? "*" : "?");
      pattern_text += pattern.back();
    }
    for (std::size_t i = 0, n = pick(12); i < n; ++i) {
      text.push_back(alphabet[pick(alphabet.size())]);
      text_text += text.back();
    }
    // Held somewhere: "*" around the whole.
    std::vector<std::string> anywhere = {"*"};
    // The leading "*" lets the match begin at any place. None is needed at the end, since `from`
    // accepts leftover text.
    anywhere.insert(anywhere.end(), pattern.begin(), pattern.end());
    const bool want = from(anywhere, 0, text, 0);
    matched += want;
    ASSERT_EQ(SearchPattern(pattern_text).Matches(text_text), want)
        << absl::CEscape(pattern_text) << " in " << absl::CEscape(text_text);
  }
  EXPECT_GT(matched, 300);  // both answers are well tried
  EXPECT_LT(matched, 2700);
}

TEST(ListingIndexTest, SearchCountsEveryMatchInTheListingsOrder) {
  std::shared_ptr<const Listing> l = Tree();
  // The paths on page `n` of a search, in the order the search gives them.
  auto paths = [&l](const char* pattern, std::int64_t n = 1) {
    std::vector<std::string> out;
    for (const SnapshotFile& f : l->Search(SearchPattern(pattern), n).entries)
      out.push_back(f.Path);
    return out;
  };
  // Made folders ("/srv") are no lines, so never found.
  EXPECT_THAT(paths("srv"), ::testing::SizeIs(10));
  // Case is ignored, and what lies beneath a matching folder is found too, because its path
  // contains the folder's name.
  EXPECT_THAT(paths("DEEP"), ElementsAre("/srv/data/A/deep", "/srv/data/A/deep/x y.bin",
                                         "/srv/data/A/deep/\u00e9.txt"));
  // The order is that of the lines fed in, not of the names: b.txt was listed before the folder A.
  EXPECT_THAT(paths("*.txt"), ElementsAre("/srv/data/b.txt", "/srv/data/A/deep/\u00e9.txt"));
  // The "*" and "?" act as wildcards here, yet only one path has a "[" with something between it
  // and an earlier "a".
  EXPECT_THAT(paths("a*?["), ElementsAre("/srv/data/a*?["));
  EXPECT_THAT(paths("nothing"), IsEmpty());

  // A name restic gives apart from the path is searched too; the path
  // finds the entry.
  std::shared_ptr<const Listing> odd = Build({Line("odd", "file", "/x/y")});
  EXPECT_EQ(odd->Search(SearchPattern("odd"), 1).total, 1);
  ASSERT_TRUE(odd->Find("/x/y"));
  EXPECT_EQ(odd->Find("/x/y")->Name, "odd");

  std::vector<std::string> lines;
  for (int i = 0; i < 250; ++i)
    lines.push_back(Line("f" + std::to_string(i), "file", "/f" + std::to_string(i)));
  // An entry that "/f" must not match, so the total of 250 differs from the 251 lines.
  lines.push_back(Line("g", "file", "/g"));
  std::shared_ptr<const Listing> many = Build(lines);
  SearchPage p3 = many->Search(SearchPattern("/f"), 3);
  EXPECT_EQ(p3.total, 250);
  EXPECT_EQ(p3.pages, 3);
  // Pages hold 100 matches, which leaves 50 for the third.
  ASSERT_EQ(p3.entries.size(), 50u);
  // The order is still that of the lines: sorted by name, f200 would not be the 201st.
  EXPECT_EQ(p3.entries.front().Path, "/f200");
  for (std::int64_t n : {std::int64_t{0}, std::int64_t{4}, std::int64_t{1} << 62}) {
    SearchPage p = many->Search(SearchPattern("/f"), n);
    EXPECT_THAT(p.entries, IsEmpty()) << n;
    // A page out of range has no entries but still reports the full count.
    EXPECT_EQ(p.total, 250) << n;
  }
  // No match at all still counts as one page, as with an empty folder.
  EXPECT_EQ(many->Search(SearchPattern("none"), 1).pages, 1);
}

}  // namespace
}  // namespace korva::services

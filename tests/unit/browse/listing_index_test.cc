// The folder index of a listing, its folder pages and the search.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
  const std::string time = absl::FormatTime("%Y-%m-%dT%H:%M:%S.5+00:00",
                                            absl::FromUnixSeconds(mtime), absl::UTCTimeZone());
  return R"({"name":")" + name + R"(","type":")" + type + R"(","path":")" + path + R"(","size":)" +
         std::to_string(size) + R"(,"mtime":")" + time + R"("})";
}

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
    EXPECT_EQ(p->pages, 1) << c.path;
  }

  // Totals count every file beneath, links too, at any depth.
  std::optional<FolderPage> top = l->Folder("/", FolderSort::kName, 1);
  ASSERT_TRUE(top);
  EXPECT_TRUE(top->entries[0].folder);
  EXPECT_EQ(top->entries[0].files, 6u);
  EXPECT_EQ(top->entries[0].bytes, 28u);
  EXPECT_EQ(top->entries[0].file, (SnapshotFile{"srv", "dir", "/srv", 0, 0}));
  std::optional<FolderPage> data = l->Folder("/srv/data", FolderSort::kName, 1);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->entries[0].files, 2u);  // A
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

TEST(ListingIndexTest, FindTakesExactPaths) {
  std::shared_ptr<const Listing> l = Tree();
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
    for (std::int64_t n : {std::int64_t{0}, std::int64_t{4}, std::int64_t{1} << 62}) {
      EXPECT_THAT(l->Folder("/big", sort, n)->entries, IsEmpty()) << n;
    }
    // The pages together: every child once, in one order across pages.
    ASSERT_EQ(all.size(), 251u);
    EXPECT_EQ(all[0].file.Name, "sub");
    auto key = [sort](const FolderEntry& e) {
      return sort == FolderSort::kSize   ? static_cast<std::int64_t>(e.bytes)
             : sort == FolderSort::kTime ? e.file.Mtime
                                         : 0;
    };
    for (std::size_t k = 2; k < all.size(); ++k) {
      const FolderEntry &a = all[k - 1], &b = all[k];
      EXPECT_TRUE(key(a) > key(b) || (key(a) == key(b) && a.file.Name < b.file.Name))
          << "sort " << static_cast<int>(sort) << " at " << k << ": " << a.file.Name << " "
          << b.file.Name;
    }
  }
}

TEST(SearchPatternTest, WildcardsAndCase) {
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

TEST(ListingIndexTest, SearchCountsEveryMatchInTheListingsOrder) {
  std::shared_ptr<const Listing> l = Tree();
  auto paths = [&l](const char* pattern, std::int64_t n = 1) {
    std::vector<std::string> out;
    for (const SnapshotFile& f : l->Search(SearchPattern(pattern), n).entries)
      out.push_back(f.Path);
    return out;
  };
  // Made folders ("/srv") are no lines, so never found.
  EXPECT_THAT(paths("srv"), ::testing::SizeIs(10));
  EXPECT_THAT(paths("DEEP"), ElementsAre("/srv/data/A/deep", "/srv/data/A/deep/x y.bin",
                                         "/srv/data/A/deep/\u00e9.txt"));
  EXPECT_THAT(paths("*.txt"), ElementsAre("/srv/data/b.txt", "/srv/data/A/deep/\u00e9.txt"));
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
  lines.push_back(Line("g", "file", "/g"));
  std::shared_ptr<const Listing> many = Build(lines);
  SearchPage p3 = many->Search(SearchPattern("/f"), 3);
  EXPECT_EQ(p3.total, 250);
  EXPECT_EQ(p3.pages, 3);
  ASSERT_EQ(p3.entries.size(), 50u);
  EXPECT_EQ(p3.entries.front().Path, "/f200");
  for (std::int64_t n : {std::int64_t{0}, std::int64_t{4}, std::int64_t{1} << 62}) {
    SearchPage p = many->Search(SearchPattern("/f"), n);
    EXPECT_THAT(p.entries, IsEmpty()) << n;
    EXPECT_EQ(p.total, 250) << n;
  }
  EXPECT_EQ(many->Search(SearchPattern("none"), 1).pages, 1);
}

}  // namespace
}  // namespace korva::services

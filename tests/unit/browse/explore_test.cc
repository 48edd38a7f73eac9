// The local explorer: path cleaning, order, links and the error table.
#include "browse/explore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace korva::services {
namespace {

using ::testing::ElementsAre;

// Cleaning works on the text alone. In "a/b/../../../c" two of the ".." cancel b and a, and the
// third stays, giving "../c"; at the root there is nothing above, so "/../../x" loses both and
// becomes "/x". An empty result is written as ".".
TEST(CleanPathTest, Lexically) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/", "/"},
      {"", "."},
      {"/home/../etc//", "/etc"},
      {"a/../..", ".."},
      {"//a//b/./c/", "/a/b/c"},
      {"/..", "/"},
      {"/../../x", "/x"},
      {"./a", "a"},
      {"a/b/../../../c", "../c"},
      {"../../a/..", "../.."},
      {".", "."},
      {"a/..", "."},
      {"/a/b/..", "/a"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  // Joining to the root must not double the slash, and a leading ".." has to survive.
  EXPECT_EQ(JoinPath("/", "etc"), "/etc");
  EXPECT_EQ(JoinPath("..", "x"), "../x");
}

// A directory reader that answers what the test says.
DirReader Answers(int err, std::vector<std::pair<std::string, bool>> entries = {}) {
  // Both values are captured by copy, because the reader is kept by the service and runs after
  // Answers has returned.
  return [err, entries](const std::string&, DirListing& out) {
    for (const auto& [name, is_dir] : entries) out.Add(name, is_dir);
    return err;
  };
}

// Three error numbers have messages of their own and count as bad requests; the others share one
// internal error. EPERM belongs to the second group although it reads much like EACCES.
TEST(ExploreTest, ErrorsByNumberNotByText) {
  struct Case {
    int err;
    Error want;
  } cases[] = {
      {ENOENT, Error(code::kBadRequest, "文件不存在")},
      {EACCES, Error(code::kBadRequest, "没有文件读取权限")},
      {ENOTDIR, Error(code::kBadRequest, "输入不是目录")},
      {EPERM, Error(code::kInternal, "文件读取错误")},
      {EIO, Error(code::kInternal, "文件读取错误")},
      {ELOOP, Error(code::kInternal, "文件读取错误")},
  };
  for (const Case& c : cases) {
    ExploreServiceImpl explore(Answers(c.err));
    Result<std::vector<FileInfo>> r = explore.Explore("/some/dir");
    ASSERT_FALSE(r.ok()) << c.err;
    EXPECT_EQ(r.error(), c.want) << c.err;
  }
}

TEST(ExploreTest, SortedByteByByteWithCleanedAbsolutePaths) {
  // Given out of order on purpose. The expected order is that of unsigned bytes: "A" (0x41), "B",
  // "a" (0x61), "b", then 0xC3. Comparing signed chars would put the last one first, and ignoring
  // case would mix the letters. Directories get no precedence here.
  ExploreServiceImpl explore(Answers(0, {{"b", false},
                                         {"\xc3\xa9t\xc3\xa9", true},  // "été": bytes above ASCII
                                         {"A", true},
                                         {"a", false},
                                         {"B", false}}));
  Result<std::vector<FileInfo>> r = explore.Explore("/");
  ASSERT_TRUE(r.ok());
  std::vector<std::string> names, abs;
  for (const FileInfo& f : *r) names.push_back(f.Name), abs.push_back(f.Abs);
  EXPECT_THAT(names, ElementsAre("A", "B", "a", "b", "\xc3\xa9t\xc3\xa9"));
  EXPECT_THAT(abs, ElementsAre("/A", "/B", "/a", "/b", "/\xc3\xa9t\xc3\xa9"));
  // The directory mark must move with its name when the entries are sorted: "A" was added third
  // and "B" last.
  EXPECT_TRUE((*r)[0].IsDir);
  EXPECT_FALSE((*r)[1].IsDir);
}

TEST(ExploreTest, ListingsHoldASlotUntilDestroyed) {
  ExploreServiceImpl explore(Answers(0, {{"a", true}}),
                             {.at_once = 2, .wait = std::chrono::milliseconds(50)});
  // Kept in an optional so that the test can destroy this listing, and only this one, further
  // down.
  std::optional<Result<DirListing>> first = explore.List("/1");
  Result<DirListing> second = explore.List("/2");
  ASSERT_TRUE(first->ok());
  ASSERT_TRUE(second.ok());
  // Both slots are held by this same thread, so nothing can free one during the wait; the short
  // limit of 50 ms keeps the test quick.
  Result<DirListing> third = explore.List("/3");
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error(), Error(code::kInternal, kExploreBusy));
  // A failed reading gives its slot back at once.
  ExploreServiceImpl failing(Answers(ENOENT),
                             {.at_once = 1, .wait = std::chrono::milliseconds(50)});
  // With a single slot, one failed reading that kept it would turn the next answer into the busy
  // error.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(failing.List("/x").error().Errmsg, "文件不存在");

  // Destroying the listing frees its slot while `second` still holds the other.
  first.reset();
  Result<DirListing> fourth = explore.List("/4");
  ASSERT_TRUE(fourth.ok());
  EXPECT_EQ(fourth->dir(), "/4");
  EXPECT_EQ(fourth->name(0), "a");
}

TEST(ExploreTest, TheHostsDirectories) {
  testing::TempDir dir;
  dir.Write("tree/b.txt", "b");
  dir.Write("tree/sub/inner.txt", "i");
  ASSERT_EQ(::symlink(dir.Join("tree/sub").c_str(), dir.Join("tree/link-to-dir").c_str()), 0);
  ASSERT_EQ(::symlink("/nonexistent", dir.Join("tree/dangling").c_str()), 0);

  // Without a reader argument the explorer reads the real file system.
  ExploreServiceImpl explore;
  Result<std::vector<FileInfo>> r = explore.Explore(dir.Join("tree"));
  ASSERT_TRUE(r.ok()) << r.error().Errmsg;
  // Only the direct children count, so sub/inner.txt is missing; the indexes below rely on the
  // byte order b.txt, dangling, link-to-dir, sub.
  ASSERT_EQ(r->size(), 4u);
  // A link to a directory is not a directory; nothing is followed.
  EXPECT_EQ(json::Serialize((*r)[0]),
            R"({"abs":")" + dir.Join("tree/b.txt") + R"(","name":"b.txt","is_dir":false})");
  EXPECT_EQ((*r)[1].Name, "dangling");
  EXPECT_FALSE((*r)[1].IsDir);
  EXPECT_EQ((*r)[2].Name, "link-to-dir");
  EXPECT_FALSE((*r)[2].IsDir);
  EXPECT_EQ((*r)[3].Name, "sub");
  EXPECT_TRUE((*r)[3].IsDir);

  // The real reader must end in the same errors as the table of numbers above.
  Result<std::vector<FileInfo>> file = explore.Explore(dir.Join("tree/b.txt"));
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error(), Error(code::kBadRequest, "输入不是目录"));
  Result<std::vector<FileInfo>> missing = explore.Explore(dir.Join("nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), Error(code::kBadRequest, "文件不存在"));
  // Through a link the directory is listed: only the final link is not
  // followed when the entries are read.
  Result<std::vector<FileInfo>> via = explore.Explore(dir.Join("tree/link-to-dir"));
  ASSERT_TRUE(via.ok());
  ASSERT_EQ(via->size(), 1u);
  // The path keeps the link's name as it was asked for and is not replaced by tree/sub.
  EXPECT_EQ((*via)[0].Abs, dir.Join("tree/link-to-dir/inner.txt"));

  if (::geteuid() != 0) {  // root reads everything
    ASSERT_EQ(::chmod(dir.Join("tree/sub").c_str(), 0), 0);
    // The result is stored and the mode put back before anything is asserted, because a failing
    // ASSERT returns at once and would skip the chmod.
    Result<std::vector<FileInfo>> denied = explore.Explore(dir.Join("tree/sub"));
    ::chmod(dir.Join("tree/sub").c_str(), 0755);
    ASSERT_FALSE(denied.ok());
    EXPECT_EQ(denied.error(), Error(code::kBadRequest, "没有文件读取权限"));
  }
}

}  // namespace
}  // namespace korva::services

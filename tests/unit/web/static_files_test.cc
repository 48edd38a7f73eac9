// Which request paths the static files answer, and from where.
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "web/static_files.h"

namespace korva::web {
namespace {

TEST(StaticFiles, ResolvesOnlyInsideTheDirectory) {
  testing::TempDir dir;
  dir.Write("static/index.html", "i");
  dir.Write("static/app/main.js", "m");
  dir.Write("static/app/deep/index.html", "d");
  dir.Write("static/empty/.keep", "");
  dir.Write("secret", "s");
  dir.Write("static-other/x", "x");  // shares the prefix of the root's name
  ASSERT_EQ(::symlink(dir.Join("secret").c_str(), dir.Join("static/escape").c_str()), 0);
  ASSERT_EQ(::symlink("../static-other", dir.Join("static/sibling").c_str()), 0);
  ASSERT_EQ(::symlink("app/main.js", dir.Join("static/alias.js").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.Join("static/fifo").c_str(), 0600), 0);
  StaticFiles files(dir.Join("static"));
  std::string root = *files.Resolve("/index.html");
  root.resize(root.size() - std::string("/index.html").size());

  struct Case {
    const char* path;
    const char* file;  // relative to the root; nullptr: not served
  } cases[] = {
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"//app///main.js", "/app/main.js"},
      {"/app/./main.js", "/app/main.js"},
      {"/app/deep", "/app/deep/index.html"},
      {"/app/", nullptr},
      {"/empty", nullptr},
      {"/alias.js", "/app/main.js"},
      {"/missing", nullptr},
      {"/../secret", nullptr},
      {"/app/../../secret", nullptr},
      {"/app/..", nullptr},
      {"/escape", nullptr},
      {"/sibling/x", nullptr},
      {"/fifo", nullptr},
      {"relative", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<std::string> got = files.Resolve(c.path);
    if (c.file == nullptr) {
      EXPECT_FALSE(got) << c.path << " -> " << got.value_or("");
    } else {
      EXPECT_EQ(got.value_or("(none)"), root + c.file) << c.path;
    }
  }
  EXPECT_FALSE(files.Resolve(std::string("/index.html\0x", 13)));
  EXPECT_FALSE(StaticFiles(dir.Join("no-such-dir")).Resolve("/"));
}

TEST(StaticFiles, ContentTypes) {
  EXPECT_EQ(ContentTypeFor("/a/INDEX.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(ContentTypeFor("/a.b/app.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(ContentTypeFor("/a.b/noext"), "application/octet-stream");
}

}  // namespace
}  // namespace korva::web

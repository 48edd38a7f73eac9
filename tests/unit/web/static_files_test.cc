// Which request paths the static files answer, and from where.
#include <unistd.h>

#include <chrono>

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
  // The contents of the file that answers `path`, or "(none)".
  auto served = [](const StaticFiles& f, std::string_view path) -> std::string {
    std::optional<StaticFiles::File> file = f.Open(path);
    if (!file) return "(none)";
    std::string out(file->body.size(), '\0');
    int fd = file->body.release();
    ssize_t n = ::read(fd, out.data(), out.size());
    ::close(fd);
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
  };

  struct Case {
    const char* path;
    const char* contents;
  } cases[] = {
      {"/", "i"},
      {"/index.html", "i"},
      {"//app///main.js", "m"},
      {"/app/./main.js", "m"},
      {"/app/deep", "d"},
      {"/app/", "(none)"},
      {"/empty", "(none)"},
      {"/alias.js", "m"},
      {"/missing", "(none)"},
      {"/../secret", "(none)"},
      {"/app/../../secret", "(none)"},
      {"/app/..", "(none)"},
      {"/escape", "(none)"},
      {"/sibling/x", "(none)"},
      {"/fifo", "(none)"},
      {"relative", "(none)"},
      {"", "(none)"},
  };
  for (const Case& c : cases) EXPECT_EQ(served(files, c.path), c.contents) << c.path;
  EXPECT_EQ(served(files, std::string("/index.html\0x", 13)), "(none)");

  // A directory made after start is found.
  StaticFiles late(dir.Join("late"));
  EXPECT_EQ(served(late, "/"), "(none)");
  dir.Write("late/index.html", "late");
  EXPECT_EQ(served(late, "/"), "late");
}

TEST(StaticFiles, ContentTypes) {
  EXPECT_EQ(ContentTypeFor("/a/INDEX.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(ContentTypeFor("/a.b/app.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(ContentTypeFor("/a.b/noext"), "application/octet-stream");
}

}  // namespace
}  // namespace korva::web

namespace korva::web {
namespace {

// What the middleware answers for a path: the body (kept bytes or the
// file's), or nullopt when it passes the request on.
std::optional<std::string> Serve(const StaticFiles& files, const std::string& path) {
  Request req;
  req.method = "GET";
  req.SetTarget(path);
  Reply reply;
  Context c(req, reply);
  files.Middleware()(c);
  if (!reply.written) return std::nullopt;
  EXPECT_EQ(reply.status, 200);
  if (!reply.file.valid()) return reply.body;
  std::string out(reply.file.size(), '\0');
  int fd = reply.file.release();
  ssize_t n = ::read(fd, out.data(), out.size());
  ::close(fd);
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

TEST(StaticFiles, AnswersAreKeptForTheWindowOnly) {
  korva::testing::TempDir tmp;
  tmp.Write("static/index.html", "v1");
  auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  StaticFiles files(tmp.Join("static"), std::chrono::seconds(1), [&now] { return now; });
  EXPECT_EQ(Serve(files, "/"), "v1");
  EXPECT_EQ(Serve(files, "/late.js"), std::nullopt);

  // Changed on disk inside the window: the kept answers are served, the
  // found file's bytes and the missing one's absence alike.
  tmp.Write("static/index.html", "v2, longer");
  tmp.Write("static/late.js", "js");
  now += std::chrono::milliseconds(999);
  EXPECT_EQ(Serve(files, "/"), "v1");
  EXPECT_EQ(Serve(files, "/late.js"), std::nullopt);

  // Once the window has passed the disk is read again.
  now += std::chrono::milliseconds(1);
  EXPECT_EQ(Serve(files, "/"), "v2, longer");
  EXPECT_EQ(Serve(files, "/late.js"), "js");

  // Without a window every request reads the disk.
  StaticFiles uncached(tmp.Join("static"), std::chrono::milliseconds(0), [&now] { return now; });
  EXPECT_EQ(Serve(uncached, "/late.js"), "js");
  tmp.Write("static/late.js", "js2");
  EXPECT_EQ(Serve(uncached, "/late.js"), "js2");

  // Large files are sent from the file, not kept.
  tmp.Write("static/big.bin", std::string(300 * 1024, 'x'));
  Request req;
  req.method = "GET";
  req.SetTarget("/big.bin");
  Reply reply;
  Context c(req, reply);
  files.Middleware()(c);
  EXPECT_TRUE(reply.file.valid());
  EXPECT_EQ(reply.file.size(), 300u * 1024);
}

}  // namespace
}  // namespace korva::web

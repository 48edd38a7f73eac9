// The download route in the running console over a stand-in snapshot:
// which requests reach restic and with what, and how the attachment is
// named.
#include <ctime>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "browse/download.h"
#include "browse/explore.h"
#include "common/mutex.h"
#include "console_fixture.h"
#include "support/http_client.h"
#include "web/handlers/download_handlers.h"
#include "web/handlers/routes.h"

namespace korva::testing {
namespace {

// Twelve lower-case hex digits. The cases below show that upper case, six digits and a leading
// dash are refused, and that a root download is named after the first eight digits.
constexpr char kId[] = "6c17fbfd0123";

// Gives `bytes` at once, then ends.
class GivenStream : public services::DumpStream {
 public:
  explicit GivenStream(std::string bytes) : bytes_(std::move(bytes)) {}
  // Bytes are appended to `out`, not assigned. The first call adds them and returns true; the
  // second returns false, which together with Failed() being false means a normal end.
  bool Next(std::string& out) override {
    if (given_) return false;
    out += bytes_;
    given_ = true;
    return true;
  }
  // No callback is kept or called, because the bytes are there from the start.
  bool Waiting(std::function<void()>) override { return false; }
  bool Failed() const override { return false; }
  Status AwaitFirst() override { return OkStatus(); }

 private:
  std::string bytes_;
  bool given_ = false;
};

// A restic that failed before its first byte.
class FailedStream : public services::DumpStream {
 public:
  explicit FailedStream(Error why) : why_(std::move(why)) {}
  // It ends at once like an empty stream; Failed() and AwaitFirst() are what set it apart.
  // AwaitFirst() hands out the reason, so the route can learn of the failure before it has sent a
  // status line.
  bool Next(std::string&) override { return false; }
  bool Waiting(std::function<void()>) override { return false; }
  bool Failed() const override { return true; }
  Status AwaitFirst() override { return why_; }

 private:
  Error why_;
};

// Each name is written twice. The plain parameter is an ASCII fallback in which quotes,
// backslashes, percent signs, control characters and non-ASCII characters become underscores; the
// extended one percent-encodes the exact bytes. So the two characters of 报告 give two underscores
// in the first and six %XX groups in the second, and an empty name falls back to "download" in the
// plain parameter.
TEST(DownloadHandlers, AttachmentNamesNeverBreakTheField) {
  struct Case {
    const char* name;
    const char* field;
  } cases[] = {
      {"report.pdf", R"(attachment; filename="report.pdf"; filename*=UTF-8''report.pdf)"},
      {"a b;c,d.txt", R"(attachment; filename="a b;c,d.txt"; filename*=UTF-8''a%20b%3Bc%2Cd.txt)"},
      {R"(say "hi"\now.txt)",
       R"(attachment; filename="say _hi__now.txt"; filename*=UTF-8''say%20%22hi%22%5Cnow.txt)"},
      {"100%.txt", R"(attachment; filename="100_.txt"; filename*=UTF-8''100%25.txt)"},
      {"报告.pdf", R"(attachment; filename="__.pdf"; filename*=UTF-8''%E6%8A%A5%E5%91%8A.pdf)"},
      {"tab\there\r\n", R"(attachment; filename="tab_here__"; filename*=UTF-8''tab%09here%0D%0A)"},
      {"\x7f", R"(attachment; filename="_"; filename*=UTF-8''%7F)"},
      // Bytes that are no UTF-8: one stand-in each, and exact in the
      // extended parameter.
      {"bad\xff\xfe.txt", R"(attachment; filename="bad__.txt"; filename*=UTF-8''bad%FF%FE.txt)"},
      {"\x80x\xe6\x8a", R"(attachment; filename="_x_"; filename*=UTF-8''%80x%E6%8A)"},
      {"", R"(attachment; filename="download"; filename*=UTF-8'')"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(web::handlers::AttachmentDisposition(c.name), c.field) << c.name;
  }
}

class DownloadHandlersTest : public ::testing::Test {
 protected:
  using Started = std::tuple<std::string, std::string, bool>;

  // The lookup and the start of a dump are replaced separately. That lets a test tell a request
  // refused after the lookup from one that got as far as starting restic.
  DownloadHandlersTest() {
    web::handlers::DownloadDeps deps;
    deps.find = [](const std::string& id,
                   const std::string& path) -> Result<services::SnapshotFile> {
      // Files carry the size 5, the length of the "hello" that the stream gives, so the
      // Content-Length taken from the lookup agrees with the body sent.
      static const std::map<std::string, services::SnapshotFile> entries = {
          {"/docs", {"docs", "dir", "/docs", 0}},
          {"/docs/a.txt", {"a.txt", "file", "/docs/a.txt", 5}},
          {"/docs/报告 \"1\".txt", {"报告 \"1\".txt", "file", "/docs/报告 \"1\".txt", 5}},
          {"/--help", {"--help", "file", "/--help", 5}},
          {"/link", {"link", "symlink", "/link", 0}},
          {"/busy", {"busy", "file", "/busy", 5}},
          {"/gone", {"gone", "file", "/gone", 5}},
          {"/broken", {"broken", "file", "/broken", 5}},
          {"/", {"/", "dir", "/", 0}},
      };
      // The id has to arrive from the URL unchanged.
      EXPECT_EQ(id, kId);
      auto it = entries.find(path);
      if (it == entries.end()) return Error(code::kNotFound, "文件不存在");
      return it->second;
    };
    deps.start = [this](const std::string& id, const std::string& path,
                        bool folder) -> Result<std::unique_ptr<services::DumpStream>> {
      // The console's threads call this while the test thread reads the list, hence the lock. The
      // call is noted before the outcome is chosen, so failed starts are counted too.
      korva::MutexLock lock(&mu_);
      started_.emplace_back(id, path, folder);
      // Two ways to fail: /busy returns an error in place of a stream, while /gone and /broken
      // return a stream whose failure shows only in AwaitFirst().
      if (path == "/busy") return services::DownloadsBusy();
      if (path == "/gone") {
        return std::unique_ptr<services::DumpStream>(
            std::make_unique<FailedStream>(services::SnapshotPathNotFound()));
      }
      if (path == "/broken") {
        return std::unique_ptr<services::DumpStream>(
            std::make_unique<FailedStream>(FromError("restic dump: Fatal: wrong password")));
      }
      return std::unique_ptr<services::DumpStream>(std::make_unique<GivenStream>("hello"));
    };
    web::ConsoleOptions o;
    o.routes = web::handlers::ConsoleRoutes({.downloads = deps});
    console_ = std::make_unique<TestConsole>(std::move(o));
  }

  HttpResponse Get(const std::string& target) {
    return SignedFetch(console_->port(), "GET", target);
  }

  // Returns a copy made under the lock, so callers can compare it while the console goes on
  // serving.
  std::vector<Started> started() {
    korva::MutexLock lock(&mu_);
    return started_;
  }

  korva::Mutex mu_;
  std::vector<Started> started_;
  // Declared last and therefore destroyed first: the `start` function inside the console uses mu_
  // and started_ through `this`.
  std::unique_ptr<TestConsole> console_;
};

TEST_F(DownloadHandlersTest, RouteContract) {
  constexpr char kRefused[] = R"({"errcode":100400,"errmsg":"参数错误"})";
  // The test client leaves the chunk framing in the body, so the size line and the closing zero
  // chunk are part of the expected text.
  constexpr char kChunked[] = "5\r\nhello\r\n0\r\n\r\n";  // the stand-in's bytes as chunks
  const std::string ok = std::string("/v1/snapshot/") + kId + "/download";
  // Paths are decoded, checked and cleaned before the lookup. "/docs//x/../a.txt" reaches restic
  // as "/docs/a.txt", "/docs/" as "/docs", and a plus sign in the query is read as a space.
  // "--help" is refused as relative, where "/--help" is an ordinary file. A folder is asked for as
  // an archive and gets ".zip" added to its name.
  struct Case {
    std::string target;
    int status;
    std::string body;     // when not empty
    const char* started;  // the path restic got; null: none
    bool folder;
    std::string disposition;  // when not empty
  } cases[] = {
      {"/v1/snapshot/6C17FBFD/download?path=/docs/a.txt", 400, kRefused, nullptr, false, ""},
      {"/v1/snapshot/6c17fb/download?path=/docs/a.txt", 400, kRefused, nullptr, false, ""},
      {"/v1/snapshot/-6c17fbfd/download?path=/docs/a.txt", 400, kRefused, nullptr, false, ""},
      {ok, 400, kRefused, nullptr, false, ""},
      {ok + "?path=", 400, kRefused, nullptr, false, ""},
      {ok + "?path=docs/a.txt", 400, kRefused, nullptr, false, ""},
      {ok + "?path=--help", 400, kRefused, nullptr, false, ""},
      {ok + "?path=/docs%00/a.txt", 400, kRefused, nullptr, false, ""},
      {ok + "?path=/nothing", 404, R"({"errcode":100404,"errmsg":"文件不存在"})", nullptr, false,
       ""},
      {ok + "?path=/link", 404, "", nullptr, false, ""},
      {ok + "?path=/busy", 500, R"({"errcode":100500,"errmsg":"系统繁忙请稍后再试"})", "/busy",
       false, ""},
      {ok + "?path=/docs//x/../a.txt", 200, "hello", "/docs/a.txt", false,
       R"(attachment; filename="a.txt"; filename*=UTF-8''a.txt)"},
      {ok + "?path=/--help", 200, "hello", "/--help", false, ""},
      {ok + "?path=%2Fdocs%2F%E6%8A%A5%E5%91%8A+%221%22.txt", 200, "hello", "/docs/报告 \"1\".txt",
       false,
       R"(attachment; filename="__ _1_.txt"; filename*=UTF-8''%E6%8A%A5%E5%91%8A%20%221%22.txt)"},
      {ok + "?path=/docs/", 200, kChunked, "/docs", true,
       R"(attachment; filename="docs.zip"; filename*=UTF-8''docs.zip)"},
      {ok + "?path=/", 200, kChunked, "/", true,
       R"(attachment; filename="snapshot-6c17fbfd.zip"; filename*=UTF-8''snapshot-6c17fbfd.zip)"},
  };
  for (const Case& c : cases) {
    // The list grows over the whole table, so each case compares against its own starting count.
    const std::size_t before = started().size();
    HttpResponse r = Get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
    const std::vector<Started> now = started();
    if (c.started == nullptr) {
      EXPECT_EQ(now.size(), before) << c.target;
    } else {
      ASSERT_EQ(now.size(), before + 1) << c.target;
      // The tuple holds the id, the cleaned path and the folder flag together, so a right path
      // with the wrong kind of dump fails as well.
      EXPECT_EQ(now.back(), Started(kId, c.started, c.folder)) << c.target;
    }
    if (c.status != 200) continue;
    EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream") << c.target;
    if (!c.disposition.empty()) {
      EXPECT_EQ(r.Header("Content-Disposition"), c.disposition) << c.target;
    }
    // A file's length is known; a folder's archive is sent in chunks.
    EXPECT_EQ(r.Header("Content-Length"), c.folder ? "" : "5") << c.target;
    EXPECT_EQ(r.Header("Transfer-Encoding"), c.folder ? "chunked" : "") << c.target;
  }
}

// A restic that fails before its first byte is answered as an error, not
// a head and a broken body; HEAD gets GET's head without a body and runs
// no restic.
TEST_F(DownloadHandlersTest, ErrorsBeforeTheHeadAndHeadOnly) {
  const std::string ok = std::string("/v1/snapshot/") + kId + "/download?path=";
  // `started` is true for /gone and /broken because restic had been started before the error
  // showed. HEAD cases have it false: the lookup alone supplies status, name and size.
  struct Case {
    const char* method;
    std::string path;
    int status;
    std::string body;
    bool started;
    std::string length;  // Content-Length
  } cases[] = {
      {"GET", "/gone", 404, R"({"errcode":100404,"errmsg":"文件不存在"})", true, ""},
      {"GET", "/broken", 500, R"({"errcode":100550,"errmsg":"restic dump: Fatal: wrong password"})",
       true, ""},
      {"HEAD", "/docs/a.txt", 200, "", false, "5"},
      {"HEAD", "/docs", 200, "", false, ""},
      {"HEAD", "/nothing", 404, "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const std::size_t before = started().size();
    HttpResponse r = SignedFetch(console_->port(), c.method, ok + c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // For HEAD the count must stay as it was; for the failing GETs it rises by one.
    EXPECT_EQ(started().size(), before + (c.started ? 1 : 0));
    if (c.status != 200) {
      // An error must not carry an attachment name, or a browser could save the error text as the
      // requested file.
      EXPECT_EQ(r.Header("Content-Disposition"), "");
      continue;
    }
    EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
    EXPECT_NE(r.Header("Content-Disposition"), "");
    // An empty length leaves the header unchecked; this is the folder case, whose archive size is
    // not known beforehand.
    if (!c.length.empty()) {
      EXPECT_EQ(r.Header("Content-Length"), c.length);
    }
  }
}

}  // namespace
}  // namespace korva::testing

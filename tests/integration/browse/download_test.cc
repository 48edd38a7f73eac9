// Downloads from a snapshot against real restic on a local repository and
// through the running console: a file's bytes, a folder's zip archive, and
// a client that goes away part-way.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "browse/download.h"
#include "browse/snapshot_listing.h"
#include "common/process.h"
#include "console_fixture.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/restic_repo.h"
#include "support/temp_dir.h"
#include "web/handlers/download_handlers.h"
#include "web/handlers/routes.h"

namespace korva::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// The tree backed up: a folder with a file larger than everything the
// download may hold at once, a nested file and an awkward name; and a file
// large enough that restic still writes when a client goes away.
class DownloadTest : public ResticSnapshotSuite<DownloadTest> {
 public:
  static constexpr char kPassword[] = "download-test-password";
  static constexpr std::size_t kLarge = 48 << 20;
  // A name that is no UTF-8, and its file's bytes.
  static constexpr char kOddName[] = "bad\xff\xfe.txt";
  static constexpr char kOddBytes[] = "odd bytes\n";

  static std::map<std::string, std::string> Folder() {
    return {{"a.bin", RandomBytes(3 << 20, 1)},
            {"sub/b.txt", "nested\n"},
            {"名 \"q\".txt", "awkward\n"},
            {"empty", ""}};
  }

  static void WriteTree(const TempDir& dir) {
    for (const auto& [name, bytes] : Folder()) dir.Write("tree/docs/" + name, bytes);
    dir.Write("tree/large.bin", RandomBytes(kLarge, 2));
    dir.Write(std::string("tree/odd/") + kOddName, kOddBytes);
  }

 protected:
  DownloadTest() {
    services::SnapshotListingOptions lo;
    lo.repo = [] { return Result<config::RepoSection>(Repo()); };
    lo.tuning = [] { return std::vector<std::string>{"--no-cache"}; };
    lo.tool = services::ResticListingTool();
    lo.tool.binary_path = [] { return Result<std::string>(*binary_); };
    lo.tool.environ = Environ;
    listing_ = std::make_unique<services::SnapshotListing>(std::move(lo));

    services::SnapshotDownloadsOptions o;
    o.repo = [] { return Result<config::RepoSection>(Repo()); };
    o.tuning = [] { return std::vector<std::string>{"--no-cache"}; };
    o.repos = &activity_;
    o.tool.binary_path = [] { return Result<std::string>(*binary_); };
    o.tool.environ = Environ;
    o.kill_grace = 5s;
    downloads_ = std::make_unique<services::SnapshotDownloads>(std::move(o));

    web::handlers::DownloadDeps deps;
    deps.find = [this](const std::string& id, const std::string& path) {
      return services::FindInSnapshot(*listing_, id, path);
    };
    deps.start = [this](const std::string& id, const std::string& path, bool folder) {
      return downloads_->Start(id, path, folder);
    };
    web::ConsoleOptions co;
    co.routes = web::handlers::ConsoleRoutes({.downloads = deps});
    console_ = std::make_unique<TestConsole>(std::move(co));
  }

  std::string Request(const std::string& path, const std::string& method = "GET") {
    const web::UserInfo user{1, 2, "user-tok", "sk-browser"};
    return method + " /v1/snapshot/" + *snapshot_ + "/download?path=" + path +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Bearer " +
           *web::SignToken(web::LoginClaims(user, ::time(nullptr)), kJwtSecret) + "\r\n\r\n";
  }

  // The snapshot's path of `name` under the backed-up tree.
  static std::string InTree(const std::string& name) { return dir_->Join("tree/" + name); }

  services::RepoActivity activity_;
  std::unique_ptr<services::SnapshotListing> listing_;
  std::unique_ptr<services::SnapshotDownloads> downloads_;
  std::unique_ptr<TestConsole> console_;
};

// The body of a chunked reply; nullopt when it doesn't end with the
// closing chunk.
std::optional<std::string> Dechunk(std::string_view body) {
  std::string out;
  for (;;) {
    const std::size_t eol = body.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    const std::size_t size = std::stoul(std::string(body.substr(0, eol)), nullptr, 16);
    body.remove_prefix(eol + 2);
    if (size == 0) return body == "\r\n" ? std::optional(out) : std::nullopt;
    if (body.size() < size + 2) return std::nullopt;
    out.append(body.substr(0, size));
    body.remove_prefix(size + 2);
  }
}

TEST_F(DownloadTest, AFileComesWholeAndAFolderAsItsZipArchive) {
  const std::map<std::string, std::string> folder = Folder();
  for (const char* name : {"a.bin", "empty"}) {
    const std::string raw = RawExchange(console_->port(), Request(InTree("docs/") + name), 60s);
    HttpResponse r = ParseResponse(raw);
    ASSERT_EQ(r.status, 200) << name << " " << r.body.substr(0, 200);
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(folder.at(name).size())) << name;
    EXPECT_TRUE(r.body == folder.at(name)) << name << ": " << r.body.size() << " bytes";
  }

  const std::string raw = RawExchange(console_->port(), Request(InTree("docs")), 60s);
  HttpResponse r = ParseResponse(raw);
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
  EXPECT_EQ(r.Header("Content-Disposition"),
            R"(attachment; filename="docs.zip"; filename*=UTF-8''docs.zip)");
  std::optional<std::string> zip = Dechunk(raw.substr(raw.find("\r\n\r\n") + 4));
  ASSERT_TRUE(zip);
  TempDir out;
  out.Write("docs.zip", *zip);
  process::Options unzip_options;
  unzip_options.program = "/usr/bin/python3";
  unzip_options.args = {"-c",
                        "import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])",
                        out.Join("docs.zip"), out.Join("x")};
  unzip_options.stdout_mode = process::Stream::kCollect;
  unzip_options.stderr_mode = process::Stream::kCollect;
  Result<process::Finished> unzip = process::Run(unzip_options);
  ASSERT_TRUE(unzip.ok());
  ASSERT_TRUE(unzip->status.success()) << unzip->err;
  // Entries start at the folder's own name.
  EXPECT_EQ(std::distance(fs::directory_iterator(out.Join("x")), fs::directory_iterator()), 1);
  const fs::path root = fs::path(out.Join("x")) / "docs";
  std::map<std::string, std::string> got;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    got[fs::relative(e.path(), root).string()] =
        std::string(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_TRUE(got == folder) << got.size() << " files: " << [&] {
    std::string names;
    for (const auto& [name, bytes] : got)
      names += name + " (" + std::to_string(bytes.size()) + ") ";
    return names;
  }();

  // Every restic is gone and nothing is registered on the repository.
  EXPECT_TRUE(Eventually([&] { return downloads_->Running() == 0; }, 30s));
  EXPECT_FALSE(activity_.Busy(Repo().Endpoint));
}

TEST_F(DownloadTest, AClientThatGoesAwayStopsRestic) {
  const int fd = Connect(console_->port());
  ASSERT_GE(fd, 0);
  const std::string req = Request(InTree("large.bin"));
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  char buf[4096];
  ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
  // Nobody reads on: restic soon waits for the client.
  ASSERT_TRUE(Eventually([&] { return activity_.Busy(Repo().Endpoint); }, 30s));
  EXPECT_EQ(downloads_->Running(), 1u);
  ::close(fd);
  EXPECT_TRUE(Eventually([&] { return downloads_->Running() == 0; }, 60s));
  EXPECT_FALSE(activity_.Busy(Repo().Endpoint));
  EXPECT_TRUE(process::StartedChildren().empty());
}

// A file whose name is no UTF-8 comes byte-exact: its name's bytes go
// percent-encoded in the request and reach restic as they are; the
// attachment's name keeps them in its extended parameter. HEAD answers the
// same head and runs no restic.
TEST_F(DownloadTest, ANameThatIsNoUtf8ComesByteExact) {
  const std::string path = InTree("odd/") + kOddName;
  web::handlers::DownloadDeps deps;
  // The entry as a listing that keeps names' bytes finds it; any other
  // path is taken for a file, which restic then doesn't find.
  deps.find = [path](const std::string&,
                     const std::string& asked) -> Result<services::SnapshotFile> {
    if (asked != path) return services::SnapshotFile{"other", "file", asked, 5};
    return services::SnapshotFile{kOddName, "file", path, sizeof kOddBytes - 1};
  };
  deps.start = [this](const std::string& id, const std::string& p, bool folder) {
    return downloads_->Start(id, p, folder);
  };
  web::ConsoleOptions co;
  co.routes = web::handlers::ConsoleRoutes({.downloads = deps});
  TestConsole console(std::move(co));
  const std::string target = InTree("odd/") + "bad%FF%FE.txt";
  for (const char* method : {"HEAD", "GET"}) {
    SCOPED_TRACE(method);
    HttpResponse r = ParseResponse(RawExchange(console.port(), Request(target, method), 60s));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(sizeof kOddBytes - 1));
    EXPECT_EQ(r.Header("Content-Disposition"),
              R"(attachment; filename="bad__.txt"; filename*=UTF-8''bad%FF%FE.txt)");
    EXPECT_EQ(r.body, std::string(method) == "GET" ? kOddBytes : "");
    EXPECT_TRUE(process::StartedChildren().empty());
  }
  // A name restic can't find (the listing took the wrong bytes, say) is
  // answered before any head, instead of a length and no bytes.
  HttpResponse gone =
      ParseResponse(RawExchange(console.port(), Request(InTree("odd/") + "bad%FF.txt"), 60s));
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, R"({"errcode":100404,"errmsg":"文件不存在"})");
}

}  // namespace
}  // namespace korva::testing

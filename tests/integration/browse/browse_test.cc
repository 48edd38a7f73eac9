// Browsing against real restic on a local repository and through the
// running console: a snapshot's files page by page, and the explorer.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "absl/time/time.h"

#include "browse/explore.h"
#include "browse/snapshot_listing.h"
#include "common/process.h"
#include "common/utf8.h"
#include "console_fixture.h"
#include "restic/restic.h"
#include "support/http_client.h"
#include "support/restic_repo.h"
#include "support/temp_dir.h"
#include "web/handlers/explore_handlers.h"
#include "web/handlers/routes.h"

namespace korva::testing {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A query value as the console's pages send it.
std::string Escape(const std::string& text) {
  // Letters, digits, "-", ".", "_", "~" and "/" stay as they are, and every other byte becomes
  // %XX: "/a b" turns into "/a%20b".
  return boost::urls::encode(text, boost::urls::unreserved_chars + '/');
}

// A suite over one snapshot (see ResticSnapshotSuite) and its listings.
template <class Suite>
class ListingSuite : public ResticSnapshotSuite<Suite> {
 protected:
  using Base = ResticSnapshotSuite<Suite>;
  // An empty program means the suite's own restic binary; tests pass the path of a wrapper script
  // to watch or disturb the runs. The Base:: qualifiers are needed because the base class depends
  // on the template parameter.
  static std::unique_ptr<services::SnapshotListing> Listing(std::string program = "") {
    if (program.empty()) program = *Base::binary_;
    services::SnapshotListingOptions o;
    o.repo = [] { return Result<config::RepoSection>(Base::Repo()); };
    o.tuning = [] { return std::vector<std::string>{"--no-cache"}; };
    // The defaults come first and the two overrides after them, as assigning the whole tool later
    // would wipe them out.
    o.tool = services::ResticListingTool();
    o.tool.binary_path = [program] { return Result<std::string>(program); };
    o.tool.environ = Base::Environ;
    return std::make_unique<services::SnapshotListing>(std::move(o));
  }
};

// One repository with one snapshot of a small tree, made once for the suite:
// 250 files in 10 directories under "tree", plus the ancestors of "tree"
// that restic lists too.
class BrowseTest : public ListingSuite<BrowseTest> {
 public:
  static constexpr char kPassword[] = "browse-test-password";

  static void WriteTree(const TempDir& dir) {
    for (int d = 0; d < 10; ++d) {
      for (int f = 0; f < 24; ++f) {
        // File f of directory d holds d * 24 + f + 1 bytes, so the sizes run from 1 to 240 without
        // a repeat: d3 has 73 to 96. The totals and the order by size in the console tests are
        // worked out from this formula.
        dir.Write("tree/d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt",
                  std::string(static_cast<size_t>(d * 24 + f + 1), 'x'));
      }
    }
    // 10 directories and 240 files, and 10 files at the top: 260 entries.
    for (int f = 0; f < 10; ++f) dir.Write("tree/top" + std::to_string(f), "t");
  }

 protected:
  // Every path the snapshot holds: the tree and its ancestors.
  static std::set<std::string> ExpectedPaths() {
    std::set<std::string> paths;
    // Only "tree" and what lies above and below it counts. The scripts and marker files that tests
    // write beside it, such as "bin" and "runs", stay out of the set.
    const fs::path root = dir_->Join("tree");
    // Starts at the tree itself and stops before the root: /tmp/x/tree gives /tmp/x/tree, /tmp/x
    // and /tmp. With the 260 entries below the tree, that would make 263 paths.
    for (fs::path p = root; p != p.root_path(); p = p.parent_path()) paths.insert(p.string());
    for (const auto& e : fs::recursive_directory_iterator(root)) paths.insert(e.path().string());
    return paths;
  }
};

TEST_F(BrowseTest, PageByPage) {
  const std::set<std::string> expected = ExpectedPaths();
  const std::int64_t total = static_cast<std::int64_t>(expected.size());
  // Rounds up to whole pages of 100: 263 entries need (263 + 99) / 100 = 3.
  const std::int64_t last = (total + 99) / 100;
  // At least three pages, so that the loop meets a first page, a full one in the middle and the
  // last.
  ASSERT_GE(last, 3);
  auto listing = Listing();

  std::vector<services::SnapshotFile> all;
  for (std::int64_t page = 1; page <= last; ++page) {
    Result<services::SnapshotPage> p = listing->GetSnapshotFile(*snapshot_, page);
    ASSERT_TRUE(p.ok()) << p.error().Errmsg;
    EXPECT_EQ(p->total, total);
    // Every page but the last is full; the last holds the rest, for 263 entries 263 - 200 = 63.
    EXPECT_EQ(static_cast<std::int64_t>(p->files.size()),
              page < last ? 100 : total - 100 * (last - 1));
    all.insert(all.end(), p->files.begin(), p->files.end());
  }
  // A page past the end is no error: it has no files, but still the right total.
  Result<services::SnapshotPage> past = listing->GetSnapshotFile(*snapshot_, last + 1);
  ASSERT_TRUE(past.ok());
  EXPECT_TRUE(past->files.empty());
  EXPECT_EQ(past->total, total);

  std::set<std::string> seen;
  for (const services::SnapshotFile& f : all) {
    // insert reports false for a path already present, so an entry repeated across pages is caught
    // here, and a missing one by the comparison with expected below.
    EXPECT_TRUE(seen.insert(f.Path).second) << "twice: " << f.Path;
    EXPECT_EQ(f.Name, fs::path(f.Path).filename().string());
    // The tree is still on disk, so type and size are checked against the files themselves.
    const bool is_dir = fs::is_directory(f.Path);
    EXPECT_EQ(f.Type, is_dir ? "dir" : "file") << f.Path;
    if (!is_dir) {
      EXPECT_EQ(f.Size, fs::file_size(f.Path)) << f.Path;
    }
  }
  EXPECT_EQ(seen, expected);
  // All the pages, and the one past the end, came from a single cached listing.
  EXPECT_EQ(listing->CachedCount(), 1u);

  // A prefix of the id names the same snapshot: the same listing.
  Result<services::SnapshotPage> short_id = listing->GetSnapshotFile(snapshot_->substr(0, 8), 2);
  ASSERT_TRUE(short_id.ok()) << short_id.error().Errmsg;
  EXPECT_EQ(short_id->total, total);
  EXPECT_EQ(listing->CachedCount(), 1u);
  EXPECT_EQ(listing->FullId(snapshot_->substr(0, 8)), *snapshot_);
}

// Every spelling of the id finds the listing restic made for the first.
TEST_F(BrowseTest, ListingsAreKeptByTheFullId) {
  const std::string runs = dir_->Join("runs");
  // The script adds a line to the runs file each time it starts, and then exec puts the real
  // restic in its place with the same arguments. The file thus holds one line per run.
  const std::string wrapper =
      dir_->Write("bin/counting-restic",
                  "#!/bin/bash\necho run >> \"" + runs + "\"\nexec \"" + *binary_ + "\" \"$@\"\n");
  // The script must be executable before the listing tries to start it.
  ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
  auto listing = Listing(wrapper);
  // A short id comes first, so the listing has to be filed under the full id learned from restic
  // and not under the text that was asked for. The closing 9 is a spelling not seen before, and
  // has to find it as well.
  for (std::size_t n : {8, 12, 64, 9}) {
    Result<services::SnapshotPage> p = listing->GetSnapshotFile(snapshot_->substr(0, n), 1);
    ASSERT_TRUE(p.ok()) << n << ": " << p.error().Errmsg;
  }
  EXPECT_EQ(listing->CachedCount(), 1u);
  EXPECT_EQ(listing->FullId(snapshot_->substr(0, 10)), *snapshot_);
  std::ifstream in(runs);
  // The extra parentheses around the first argument keep this from being parsed as the declaration
  // of a function.
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // One line means one start of restic for all four requests: looking up an id doesn't cost a run
  // of its own.
  EXPECT_EQ(all, "run\n");
}

TEST_F(BrowseTest, UnknownAndEmptyIdsAreNotFound) {
  auto listing = Listing();
  // A short id that matches nothing, one of full length, and an empty one. All three must give the
  // same kind of error, with the id as it was asked for.
  for (const std::string& id : {std::string("deadbeef"), std::string(64, '0'), std::string()}) {
    Result<services::SnapshotPage> p = listing->GetSnapshotFile(id, 1);
    ASSERT_FALSE(p.ok()) << id;
    EXPECT_EQ(p.error(), Error(code::kNotFound, "快照" + id + "未找到"));
  }
  // Failed lookups leave nothing in the cache.
  EXPECT_EQ(listing->CachedCount(), 0u);
}

TEST_F(BrowseTest, AWrongPasswordIsResticsAnswer) {
  services::SnapshotListingOptions o;
  o.repo = [] {
    // A changed copy of the suite's repository settings: only the password differs, so nothing
    // else can explain the failure.
    config::RepoSection r = Repo();
    r.Password = "wrong";
    return Result<config::RepoSection>(r);
  };
  o.tool = services::ResticListingTool();
  o.tool.environ = Environ;
  services::SnapshotListing listing(std::move(o));
  Result<services::SnapshotPage> p = listing.GetSnapshotFile(*snapshot_, 1);
  ASSERT_FALSE(p.ok());
  // A failed run must not look like a missing snapshot, so this is the internal error with the
  // exit status and not kNotFound.
  EXPECT_EQ(p.error(), Error(code::kInternal, "exit status 1"));
}

// restic itself never prints a broken line: a wrapper breaks one.
TEST_F(BrowseTest, AnUndecodableLineCostsOnlyThatLine) {
  const std::string wrapper = dir_->Write(
      "bin/restic",
      "#!/bin/bash\nset -o pipefail\n\"" + *binary_ +
          "\" \"$@\" | awk 'NR==3 { print \"{\\\"name\\\":\\\"broken\\\",\" } { print }'\n");
  ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
  auto listing = Listing(wrapper);
  Result<services::SnapshotPage> p = listing->GetSnapshotFile(*snapshot_, 1);
  ASSERT_TRUE(p.ok()) << p.error().Errmsg;
  // The broken line was added, not put in place of a real one, so the full count shows that it was
  // skipped and that the reading went on after it.
  EXPECT_EQ(p->total, static_cast<std::int64_t>(ExpectedPaths().size()));
}

// --- through the console ------------------------------------------------

template <class Suite>
class ConsoleOver : public Suite {
 protected:
  void SetUp() override { Open(); }

  // The console over a listing that runs `program` as restic.
  void Open(std::string program = "") {
    // The old console goes first, because its routes hold a plain pointer to the listing that the
    // next line replaces.
    console_.reset();
    listing_ = Suite::Listing(std::move(program));
    web::ConsoleOptions o;
    o.routes = web::handlers::ConsoleRoutes(
        {.explore = web::handlers::ExploreDeps{&explore_, listing_.get()}});
    console_ = std::make_unique<TestConsole>(std::move(o));
    // The routes are asked with a bearer token. Each Open() starts a new console, so it logs in
    // again and replaces the header that Get() sends.
    HttpResponse login = Fetch(console_->port(), "POST", "/v1/login",
                               {{"Content-Type", "application/json"}},
                               R"({"username":"u","password":"p"})");
    ASSERT_EQ(login.status, 200) << login.body;
    auth_ = {{"Authorization",
              "Bearer " + std::string(bj::parse(login.body).at("data").at("token").as_string())}};
  }

  // The reply's status and envelope.
  std::pair<int, bj::object> Get(const std::string& target) {
    HttpResponse r = Fetch(console_->port(), "GET", target, auth_);
    boost::system::error_code ec;
    // Parsing with an error code doesn't throw. A reply that isn't an object becomes an empty one,
    // so the caller still gets the status to check.
    bj::value v = bj::parse(r.body, ec);
    EXPECT_FALSE(ec) << r.body;
    return {r.status, v.is_object() ? v.as_object() : bj::object{}};
  }

  // The console is declared after the service and the listing, so it is destroyed before them; its
  // routes point at both.
  services::ExploreServiceImpl explore_;
  std::unique_ptr<services::SnapshotListing> listing_;
  std::unique_ptr<TestConsole> console_;
  Headers auth_;
};
using BrowseConsoleTest = ConsoleOver<BrowseTest>;

TEST_F(BrowseConsoleTest, SnapshotRoutes) {
  const std::int64_t total = static_cast<std::int64_t>(ExpectedPaths().size());
  auto [status, body] = Get("/v1/snapshot2?snapshot=" + *snapshot_);
  ASSERT_EQ(status, 200) << bj::serialize(body);
  EXPECT_EQ(body.at("errcode").as_int64(), 0);
  EXPECT_EQ(body.at("errmsg").as_string(), "success");
  // "pages" holds the number of entries, not of pages: 263 for a snapshot of 263 paths.
  EXPECT_EQ(body.at("data").at("pages").as_int64(), total);
  EXPECT_EQ(body.at("data").at("data").as_array().size(), 100u);
  // Directories carry no size.
  for (const bj::value& f : body.at("data").at("data").as_array()) {
    const bj::object& o = f.as_object();
    EXPECT_EQ(o.contains("size"), o.at("type").as_string() == "file") << bj::serialize(o);
  }

  std::tie(status, body) = Get("/v1/snapshot2?snapshot=" + *snapshot_ + "&curPage=3");
  ASSERT_EQ(status, 200);
  // Page 3 is the last one here, with what is left after 200 entries. This holds as long as the
  // snapshot has no more than 300.
  EXPECT_EQ(body.at("data").at("data").as_array().size(), static_cast<size_t>(total - 200));
  std::tie(status, body) = Get("/v1/snapshot2?snapshot=" + *snapshot_ + "&curPage=");
  // An empty curPage still gets a full page, while a value that isn't a number is refused below.
  EXPECT_EQ(body.at("data").at("data").as_array().size(), 100u);

  std::tie(status, body) = Get("/v1/snapshot2?snapshot=" + *snapshot_ + "&curPage=two");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body.at("errcode").as_int64(), 100400);
  EXPECT_EQ(body.at("errmsg").as_string(), "参数错误");

  std::tie(status, body) = Get("/v1/snapshot2?snapshot=");
  EXPECT_EQ(status, Response::HttpStatusForCode(code::kNotFound));
  EXPECT_EQ(body.at("errmsg").as_string(), "快照未找到");

  // The query names the snapshot before the path does.
  std::tie(status, body) = Get("/v1/snapshot/deadbeef?snapshot=" + *snapshot_ + "&curPage=2");
  ASSERT_EQ(status, 200) << bj::serialize(body);
  // This route answers with the bare array, where snapshot2 wraps it in an object together with
  // the count.
  EXPECT_EQ(body.at("data").as_array().size(), 100u);
  std::tie(status, body) = Get("/v1/snapshot/deadbeef");
  EXPECT_EQ(body.at("errcode").as_int64(), 100404);
  EXPECT_EQ(body.at("errmsg").as_string(), "快照deadbeef未找到");
  // Both routes share one listing, and the unknown id added none.
  EXPECT_EQ(listing_->CachedCount(), 1u);
}

// From the top down to a folder of the tree, one level a request, then a
// search; the listing runs once for all of them.
TEST_F(BrowseConsoleTest, FolderAndSearchRoutes) {
  // Every answer from the whole listing.
  ASSERT_TRUE(listing_->Get(*snapshot_).ok());
  const std::string d3 = dir_->Join("tree") + "/d3";
  std::string at = "/";
  bj::object data;
  // Each round cuts d3 at its next slash. For /tmp/x/tree/d3, end goes 4, 6, 11 and then npos,
  // which makes next /tmp, /tmp/x, /tmp/x/tree and finally the whole path. The loop ends at the
  // break, or at an ASSERT that fails.
  for (std::size_t end = 1;;) {
    auto [status, body] = Get("/v1/snapshot/" + *snapshot_ + "/folder?path=" + at);
    ASSERT_EQ(status, 200) << at << " " << bj::serialize(body);
    // A copy, because body ends with the round while the answer for d3 is still checked after the
    // loop.
    data = body.at("data").as_object();
    if (at == d3) break;
    end = d3.find('/', end + 1);
    const std::string next = d3.substr(0, end);
    const bj::array& entries = data.at("entries").as_array();
    auto it = std::find_if(entries.begin(), entries.end(), [&next](const bj::value& e) {
      return e.at("path").as_string() == next;
    });
    ASSERT_NE(it, entries.end()) << next << " is not in " << at;
    EXPECT_EQ(it->at("type").as_string(), "dir");
    // Every folder above the tree's holds the whole tree: 250 files, sizes
    // 1 to 240 and ten of 1; d3 its 24 files of 73 to 96 bytes.
    const bool last = next == d3;
    EXPECT_EQ(it->at("files").as_int64(), last ? 24 : 250) << next;
    // For d3 that is 169 * 12 = 2028 bytes, pairing the smallest file with the largest; for the
    // folders above it, 28920 + 10 = 28930.
    EXPECT_EQ(it->at("bytes").as_int64(), last ? (73 + 96) * 12 : 240 * 241 / 2 + 10) << next;
    at = next;
  }
  EXPECT_EQ(data.at("path").as_string(), d3);
  EXPECT_EQ(data.at("total").as_int64(), 24);
  const bj::array& files = data.at("entries").as_array();
  ASSERT_EQ(files.size(), 24u);
  EXPECT_EQ(files[0].at("name").as_string(), "f0.txt");
  EXPECT_EQ(files[0].at("size").as_int64(), 3 * 24 + 1);
  // The file's own time, as the host has it.
  struct stat st {};
  ASSERT_EQ(::stat((d3 + "/f0.txt").c_str(), &st), 0);
  // The answer gives UTC in whole seconds, so the host's time is formatted the same way, without
  // its fraction.
  EXPECT_EQ(files[0].at("mtime").as_string(),
            absl::FormatTime("%Y-%m-%dT%H:%M:%SZ", absl::FromUnixSeconds(st.st_mtime),
                             absl::UTCTimeZone()));

  // %3F is an encoded "?", which stands for exactly one character: f10.txt to f19.txt match,
  // f1.txt doesn't. Case is ignored, and the pattern is matched across the slash.
  auto [status, body] = Get("/v1/snapshot/" + *snapshot_ + "/search?q=D3/F1%3F.TXT");
  ASSERT_EQ(status, 200) << bj::serialize(body);
  EXPECT_EQ(body.at("data").at("total").as_int64(), 10);  // f10 to f19
  for (const bj::value& e : body.at("data").at("entries").as_array()) {
    EXPECT_TRUE(e.at("path").as_string().starts_with(d3 + "/f1")) << bj::serialize(e);
  }
  // The path exists in the snapshot but is a file, so as a folder it isn't found.
  std::tie(status, body) = Get("/v1/snapshot/" + *snapshot_ + "/folder?path=" + d3 + "/f0.txt");
  EXPECT_EQ(status, 404);
  EXPECT_EQ(body.at("errcode").as_int64(), 100404);

  // Search texts are at most 1,024 bytes long.
  std::tie(status, body) =
      Get("/v1/snapshot/" + *snapshot_ + "/search?q=" + std::string(1024, 'f'));
  ASSERT_EQ(status, 200) << bj::serialize(body);
  // At the limit the search runs and simply finds nothing; one byte more is refused as a bad
  // parameter.
  EXPECT_EQ(body.at("data").at("total").as_int64(), 0);
  std::tie(status, body) =
      Get("/v1/snapshot/" + *snapshot_ + "/search?q=" + std::string(1025, 'f'));
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body.at("errmsg").as_string(), "参数错误");
  EXPECT_EQ(listing_->CachedCount(), 1u);
}

// A folder asked before the snapshot is listed is answered from restic's
// listing of that folder, its subfolders' totals unknown, while the whole
// listing runs; once it is there, in full. A wrapper holds the whole
// listing's output back until the test lets it go.
TEST_F(BrowseConsoleTest, AFolderIsIncompleteFirstThenComplete) {
  // The wrapper polls for this file, and creating it is the signal to let the listing go.
  const std::string go = dir_->Join("go");
  // The loop counts the arguments after "--". One means the whole listing, with just the snapshot,
  // and is held until the go file appears or 600 * 0.05 = 30 s have passed. A folder's listing has
  // its path as well, so it runs at once. The count is taken before the test for "--", so "--"
  // itself isn't included.
  const std::string wrapper = dir_->Write(
      "bin/held-restic",
      "#!/bin/bash\n"
      "operands=0; after=0\n"
      "for a in \"$@\"; do [ $after = 1 ] && operands=$((operands+1)); [ \"$a\" = -- ] && after=1; "
      "done\n"
      "if [ $operands = 1 ]; then\n"
      "  for i in $(seq 600); do [ -e \"" +
          go +
          "\" ] && break; sleep 0.05; done\n"
          "fi\n"
          "exec \"" +
          *binary_ + "\" \"$@\"\n");
  ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
  Open(wrapper);
  const std::string tree = dir_->Join("tree");
  const std::string base = "/v1/snapshot/" + *snapshot_;
  auto [status, body] = Get(base + "/status");
  ASSERT_EQ(status, 200) << bj::serialize(body);
  // Asking for the status doesn't start a listing: nothing is running and nothing is known yet.
  EXPECT_EQ(bj::serialize(body.at("data")), R"({"complete":false,"listing":false,"entries":0})");

  // By size: the folders by name while their sizes are unknown.
  std::tie(status, body) = Get(base + "/folder?path=" + tree + "&sort=size");
  ASSERT_EQ(status, 200) << bj::serialize(body);
  bj::object data = body.at("data").as_object();
  EXPECT_FALSE(data.at("complete").as_bool());
  // The tree's direct children only: ten folders and the ten files at the top.
  EXPECT_EQ(data.at("total").as_int64(), 20);
  bj::array entries = data.at("entries").as_array();
  ASSERT_EQ(entries.size(), 20u);
  for (int d = 0; d < 10; ++d) {
    EXPECT_EQ(entries[d].at("name").as_string(), "d" + std::to_string(d));
    // Null and not 0, so that an unknown total can't be mistaken for an empty folder.
    EXPECT_TRUE(entries[d].at("files").is_null()) << bj::serialize(entries[d]);
    EXPECT_TRUE(entries[d].at("bytes").is_null());
  }
  // The files come after the folders. A file counts as one file of its own size, which is known
  // without the whole listing.
  EXPECT_EQ(entries[10].at("files").as_int64(), 1);
  EXPECT_EQ(entries[10].at("bytes").as_int64(), 1);
  std::tie(status, body) = Get(base + "/status");
  // The folder request above started the whole listing, and the wrapper is still holding it back.
  EXPECT_TRUE(body.at("data").at("listing").as_bool()) << bj::serialize(body);
  EXPECT_FALSE(body.at("data").at("complete").as_bool());

  dir_->Write("go", "");
  // Polls for at least 30 s before giving up. The ASSERT after the loop then prints the last
  // status seen.
  for (int i = 0; i < 600; ++i) {
    std::tie(status, body) = Get(base + "/status");
    if (body.at("data").at("complete").as_bool()) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(body.at("data").at("complete").as_bool()) << bj::serialize(body);
  EXPECT_EQ(body.at("data").at("entries").as_int64(),
            static_cast<std::int64_t>(ExpectedPaths().size()));

  std::tie(status, body) = Get(base + "/folder?path=" + tree + "&sort=size");
  ASSERT_EQ(status, 200) << bj::serialize(body);
  data = body.at("data").as_object();
  EXPECT_TRUE(data.at("complete").as_bool());
  entries = data.at("entries").as_array();
  ASSERT_EQ(entries.size(), 20u);
  // Now the totals decide, largest first: d9 holds (217 + 240) * 12 = 5484 bytes. Each lower
  // directory holds less, so d3 comes at index 9 - 3 = 6.
  EXPECT_EQ(entries[0].at("name").as_string(), "d9");  // the largest
  EXPECT_EQ(entries[6].at("name").as_string(), "d3");
  EXPECT_EQ(entries[6].at("files").as_int64(), 24);
  EXPECT_EQ(entries[6].at("bytes").as_int64(), (73 + 96) * 12);
}

TEST_F(BrowseConsoleTest, ExploreRoutes) {
  const std::string tree = dir_->Join("tree");
  auto [status, body] = Get("/v1/explore?dir=" + tree);
  ASSERT_EQ(status, 200) << bj::serialize(body);
  // A reference into body, so it must not be used once std::tie assigns the next answer. The same
  // goes for dirs below.
  const bj::array& all = body.at("data").as_array();
  ASSERT_EQ(all.size(), 20u);
  EXPECT_EQ(bj::serialize(all[0]), R"({"abs":")" + tree + R"(/d0","name":"d0","is_dir":true})");
  // Folders come first, so the files at the top start at index 10.
  EXPECT_EQ(all[10].at("name").as_string(), "top0");

  // Cleaned lexically: "..", "." and repeated slashes.
  std::tie(status, body) = Get("/v1/explore2?dir=" + tree + "/d3/..//./");
  ASSERT_EQ(status, 200);
  const bj::array& dirs = body.at("data").as_array();
  // This route leaves out the files, so only ten of the tree's 20 entries remain.
  ASSERT_EQ(dirs.size(), 10u);
  for (const bj::value& d : dirs) EXPECT_TRUE(d.at("is_dir").as_bool());

  std::tie(status, body) = Get("/v1/explore2?dir=" + tree + "/d1");
  ASSERT_EQ(status, 200);
  // d1 holds nothing but files: an empty list, not an error.
  EXPECT_TRUE(body.at("data").as_array().empty());

  std::tie(status, body) = Get("/v1/explore");  // the root
  ASSERT_EQ(status, 200);
  bool etc = false;
  // Compared by absolute path, which also shows that an entry of the root gets a single leading
  // slash.
  for (const bj::value& e : body.at("data").as_array()) etc |= e.at("abs").as_string() == "/etc";
  EXPECT_TRUE(etc);

  std::tie(status, body) = Get("/v1/explore?dir=" + tree + "/nothing");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body.at("errmsg").as_string(), "文件不存在");
  // The path exists but is a file: the same status as a missing one, with a different message.
  std::tie(status, body) = Get("/v1/explore?dir=" + tree + "/top0");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body.at("errmsg").as_string(), "输入不是目录");
}

// A snapshot holding names that are not UTF-8.
class OddNamesTest : public ListingSuite<OddNamesTest> {
 public:
  static constexpr char kPassword[] = "odd-names-password";
  static void WriteTree(const TempDir& dir) {
    // The bytes FF and FE never occur in UTF-8. A hex escape in C++ takes in every hex digit that
    // follows, so the "." is what ends it here; a name going on with a letter such as "a" would
    // need the literal split.
    dir.Write("tree/bad\xff\xfe.txt", "xy");
    // E9 would begin a sequence of three bytes, but a slash follows, so it can't be decoded. The
    // file inside has a plain name and is odd only through its folder.
    dir.Write("tree/d\xe9/in.txt", "abc");
    dir.Write("tree/ok.txt", "z");
  }
};
using OddNamesConsoleTest = ConsoleOver<OddNamesTest>;

// restic's JSON has U+FFFD for each byte it can't read; the answers show
// that, and give the exact bytes beside it, by which the folder is found.
TEST_F(OddNamesConsoleTest, NamesThatAreNotUtf8AreFoundByTheirBytes) {
  const std::string tree = dir_->Join("tree"), fffd = "\xEF\xBF\xBD";
  const std::string base = "/v1/snapshot/" + *snapshot_;
  auto bytes = [](const std::string& path) { return utf8::PercentBytes(path); };
  auto [status, body] = Get(base + "/folder?path=" + Escape(tree));
  ASSERT_EQ(status, 200) << bj::serialize(body);
  // The tree's own path is valid UTF-8, so the extra field is left out.
  EXPECT_FALSE(body.at("data").as_object().contains("path_bytes"));
  // An empty path_bytes here means that the answer must not have the field at all.
  struct Want {
    std::string name, path, path_bytes;
  };
  // The folder first, then the files by name. The bad name shows two replacement characters, one
  // for each of its two bytes.
  std::vector<Want> want = {
      {"d" + fffd, tree + "/d" + fffd, bytes(tree + "/d\xe9")},
      {"bad" + fffd + fffd + ".txt", tree + "/bad" + fffd + fffd + ".txt",
       bytes(tree + "/bad\xff\xfe.txt")},
      {"ok.txt", tree + "/ok.txt", ""},
  };
  const bj::array& entries = body.at("data").at("entries").as_array();
  ASSERT_EQ(entries.size(), want.size()) << bj::serialize(body);
  for (std::size_t i = 0; i < want.size(); ++i) {
    const bj::object& e = entries[i].as_object();
    EXPECT_EQ(e.at("name").as_string(), want[i].name);
    EXPECT_EQ(e.at("path").as_string(), want[i].path);
    if (want[i].path_bytes.empty()) {
      EXPECT_FALSE(e.contains("path_bytes")) << bj::serialize(e);
    } else {
      ASSERT_TRUE(e.contains("path_bytes")) << bj::serialize(e);
      EXPECT_EQ(e.at("path_bytes").as_string(), want[i].path_bytes);
    }
  }
  EXPECT_EQ(entries[1].at("files").as_int64(), 1);
  EXPECT_EQ(entries[1].at("size").as_int64(), 2);

  // The folder by its bytes, passed as they came.
  std::tie(status, body) = Get(base + "/folder?path=" + want[0].path_bytes);
  ASSERT_EQ(status, 200) << bj::serialize(body);
  EXPECT_EQ(body.at("data").at("path").as_string(), want[0].path);
  EXPECT_EQ(body.at("data").at("path_bytes").as_string(), want[0].path_bytes);
  ASSERT_EQ(body.at("data").at("entries").as_array().size(), 1u);
  const bj::object& in = body.at("data").at("entries").as_array()[0].as_object();
  EXPECT_EQ(in.at("path").as_string(), want[0].path + "/in.txt");
  // in.txt is plain ASCII, but its full path runs through the odd folder, so it carries the exact
  // bytes too.
  EXPECT_EQ(in.at("path_bytes").as_string(), bytes(tree + "/d\xe9/in.txt"));
  // Its display text names nothing.
  std::tie(status, body) = Get(base + "/folder?path=" + Escape(want[0].path));
  // U+FFFD is only what is shown for the byte E9. The snapshot has no folder whose name really
  // contains that character.
  EXPECT_EQ(status, 404) << bj::serialize(body);

  std::tie(status, body) = Get(base + "/search?q=bad");
  ASSERT_EQ(status, 200) << bj::serialize(body);
  ASSERT_EQ(body.at("data").at("total").as_int64(), 1);
  EXPECT_EQ(body.at("data").at("entries").as_array()[0].at("path_bytes").as_string(),
            want[1].path_bytes);
  Result<std::shared_ptr<const services::Listing>> listing = listing_->Get(*snapshot_);
  ASSERT_TRUE(listing.ok());
  // The same file through the listing itself, without the console: it is looked up by its raw
  // bytes and gives the same bytes back.
  std::optional<services::SnapshotFile> file = (*listing)->Find(tree + "/bad\xff\xfe.txt");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->ExactPath(), tree + "/bad\xff\xfe.txt");
}

}  // namespace
}  // namespace korva::testing

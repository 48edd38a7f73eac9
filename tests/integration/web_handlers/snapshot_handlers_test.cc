// A snapshot's folder, search and status routes in the running console
// over a stand-in for restic that prints given lines: what is refused, what
// is not found, and the answers' shape.
#include <algorithm>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "absl/base/thread_annotations.h"
#include "browse/snapshot_listing.h"
#include "common/mutex.h"
#include "console_fixture.h"
#include "support/http_client.h"
#include "web/handlers/explore_handlers.h"
#include "web/handlers/routes.h"

namespace korva::testing {
namespace {

// Sends signed HTTP requests to a console whose snapshot listing service starts a scripted run in
// place of restic. SetUp gives the service a start hook that reads the command's arguments, picks
// the lines to print, counts the run and hands back a LinesRun for the service to read. The
// counters and the gate pointer are shared by that hook and the test body, so mu_ guards them.
// Tests compare whole response bodies, then use the counters to tell which requests started a
// listing and which were answered from one already held.
constexpr char kSilentId[] = "cd34cd34";  // its listing prints nothing

// The lines of every listing (ab12ab12's) but kSilentId's, one line a read.
const std::vector<std::string> kLines = {
    R"({"time":"2024-01-01T00:00:00Z","paths":["/src"],"id":"ab12ab12","struct_type":"snapshot"})",
    R"({"name":"src","type":"dir","path":"/src","mtime":"2024-05-01T10:20:30.5+02:00"})",
    R"({"name":"a.txt","type":"file","path":"/src/a.txt","size":3,"mtime":"2024-05-01T10:20:30Z"})",
    R"({"name":"sub","type":"dir","path":"/src/sub","mtime":"2023-01-01T00:00:00Z"})",
    R"({"name":"B.TXT","type":"file","path":"/src/sub/B.TXT","size":40,"mtime":"2022-01-01T00:00:00Z"})",
    R"({"name":"c d","type":"file","path":"/src/c d","size":7})",
};

// The lines restic prints for one folder: the snapshot's, the folder's own
// and its children's.
std::vector<std::string> FolderLines(const std::string& folder) {
  std::vector<std::string> out = {kLines[0]};
  // Starts at 1 because the snapshot's own line has "paths" but no "path", and at("path") would
  // throw on it.
  for (std::size_t i = 1; i < kLines.size(); ++i) {
    const std::string path(boost::json::parse(kLines[i]).as_object().at("path").as_string());
    // The max keeps the slash for a top-level entry: "/src" has its last slash at 0, so its parent
    // is "/" and not an empty string. "/src/sub/B.TXT" has it at 8, which gives "/src/sub".
    const std::string parent = path.substr(0, std::max<std::size_t>(path.rfind('/'), 1));
    // For "/src" this takes src itself, a.txt, sub and "c d"; B.TXT stays out, its parent being
    // "/src/sub". An unknown folder leaves just the snapshot's line.
    if (path == folder || parent == folder) out.push_back(kLines[i]);
  }
  return out;
}

class LinesRun : public services::ListingRun {
 public:
  // A gate, when given, holds the lines back until it opens (or the run
  // is stopped).
  LinesRun(std::vector<std::string> lines, korva::Notification* gate)
      : lines_(std::move(lines)), gate_(gate) {}
  std::string Read() override {
    // The time limit turns a forgotten gate into a test failure instead of a hang. ADD_FAILURE
    // does not return, so the lines still follow.
    if (gate_ != nullptr && !gate_->WaitForNotificationWithTimeout(absl::Seconds(20))) {
      ADD_FAILURE() << "the gate was never opened";
    }
    // Puts back the newline that kLines leaves out. Once the lines are used up, each further read
    // gives an empty string, the end of the output.
    return next_ < lines_.size() ? lines_[next_++] + "\n" : "";
  }
  Status Wait() override { return OkStatus(); }
  void Stop() override {
    // Wakes a Read that is blocked on the gate, so a stopped run need not sit out the time limit.
    if (gate_ != nullptr) gate_->Notify();
  }

 private:
  std::vector<std::string> lines_;
  // Not owned; null for a run that prints at once.
  korva::Notification* gate_;
  std::size_t next_ = 0;
};

class SnapshotHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    services::SnapshotListingOptions o;
    o.repo = [] {
      config::RepoSection r;
      r.Endpoint = "s3:https://store/bucket/a";
      return Result<config::RepoSection>(r);
    };
    o.tuning = [] { return std::vector<std::string>{}; };
    o.tool.binary_path = [] { return Result<std::string>(std::string("/opt/restic")); };
    o.tool.environ = [](const restic::Repo&) { return std::vector<std::string>{}; };
    o.tool.start =
        [this](const process::Options& p) -> Result<std::unique_ptr<services::ListingRun>> {
      korva::MutexLock lock(&mu_);
      // The folder listing has the folder after the id.
      const bool folder = p.args[p.args.size() - 2] != "--";
      // A whole listing ends in "--" and the id, a folder listing in "--", the id and the folder.
      // So "--" stands second to last only in the first form, and the id is either the last
      // argument or the one before it.
      const std::string& id = p.args[p.args.size() - (folder ? 2 : 1)];
      std::vector<std::string> lines;
      // The silent id gets not even the snapshot's line, which is how a missing snapshot differs
      // from a missing folder in one that exists.
      if (id != kSilentId) lines = folder ? FolderLines(p.args.back()) : kLines;
      (folder ? folder_runs_ : runs_) += 1;
      // Folder runs never get the gate, so a folder can be answered while the whole listing is
      // held. The pointer is taken when the run starts; a later HoldListings does not affect that
      // run.
      return std::unique_ptr<services::ListingRun>(
          std::make_unique<LinesRun>(std::move(lines), folder ? nullptr : gate_));
    };
    listing_ = std::make_unique<services::SnapshotListing>(std::move(o));
    web::ConsoleOptions c;
    c.routes = web::handlers::ConsoleRoutes(
        {.explore = web::handlers::ExploreDeps{nullptr, listing_.get()}});
    console_ = std::make_unique<TestConsole>(std::move(c));
  }

  HttpResponse Get(const std::string& target) {
    // Signed because the guard answers 401 to a caller without a token before any handler runs.
    return SignedFetch(console_->port(), "GET", target);
  }
  // Whole listings started.
  int runs() {
    korva::MutexLock lock(&mu_);
    return runs_;
  }
  // Counted apart from whole listings, and when a run starts, not when it ends.
  int folder_runs() {
    korva::MutexLock lock(&mu_);
    return folder_runs_;
  }
  // Holds the whole listings back until the gate opens.
  void HoldListings(korva::Notification* gate) {
    korva::MutexLock lock(&mu_);
    gate_ = gate;
  }

  korva::Mutex mu_;
  int runs_ ABSL_GUARDED_BY(mu_) = 0;
  int folder_runs_ ABSL_GUARDED_BY(mu_) = 0;
  korva::Notification* gate_ ABSL_GUARDED_BY(mu_) = nullptr;
  // Declared after the state its start hook uses and before the console whose routes point to it.
  // Members are destroyed in reverse order, so the console goes first, then the service, and mu_
  // and the counters outlast both.
  std::unique_ptr<services::SnapshotListing> listing_;
  std::unique_ptr<TestConsole> console_;
};

TEST_F(SnapshotHandlersTest, RefusedAndNotFound) {
  constexpr char kRefused[] = R"({"errcode":100400,"errmsg":"参数错误"})";
  constexpr char kNoFile[] = R"({"errcode":100404,"errmsg":"文件不存在"})";
  // The refused ids are in upper case, one digit short, or followed by a space; "src" is not
  // absolute and %00 decodes to a NUL byte. "/src/a.txt" is in the listing, but as a file, so
  // asking for it as a folder finds nothing.
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      // A malformed escape spoils the request, not only its pair.
      {"/v1/snapshot/ab12ab12/folder?path=/src/nothere%zz", 400, kRefused},
      {"/v1/snapshot/ab12ab12/folder?path=/src&curPage=%zz", 400, kRefused},
      {"/v1/snapshot/ab12ab12/search?q=a&x=%4", 400, kRefused},
      {"/v1/snapshot/AB12AB12/folder?path=/", 400, kRefused},
      {"/v1/snapshot/ab12ab1/folder?path=/", 400, kRefused},
      {"/v1/snapshot/ab12ab12%20/search?q=a", 400, kRefused},
      {"/v1/snapshot/ab12ab12/folder?path=src", 400, kRefused},
      {"/v1/snapshot/ab12ab12/folder?path=/src%00", 400, kRefused},
      {"/v1/snapshot/ab12ab12/folder?path=/src&sort=big", 400, kRefused},
      {"/v1/snapshot/ab12ab12/folder?path=/src&curPage=two", 400, kRefused},
      {"/v1/snapshot/ab12ab12/search", 400, kRefused},
      {"/v1/snapshot/ab12ab12/search?q=", 400, kRefused},
      {"/v1/snapshot/ab12ab1/status", 400, kRefused},
      {"/v1/snapshot/ab12ab12/search?q=a&curPage=1.5", 400, kRefused},
      {"/v1/snapshot/ab12ab12/folder?path=/nothing", 404, kNoFile},
      {"/v1/snapshot/ab12ab12/folder?path=/src/a.txt", 404, kNoFile},
      {"/v1/snapshot/cd34cd34/folder?path=/", 404,
       R"({"errcode":100404,"errmsg":"快照cd34cd34未找到"})"},
      {"/v1/snapshot/cd34cd34/search?q=a", 404,
       R"({"errcode":100404,"errmsg":"快照cd34cd34未找到"})"},
  };
  for (const Case& c : cases) {
    HttpResponse r = Get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  // Refused requests list nothing; ab12ab12 was listed once, the silent one at
  // each request (the folders alone too, which found nothing).
  EXPECT_EQ(runs(), 3);
  // The listing that printed nothing is not kept, so both requests for cd34cd34 ran it again: 1 +
  // 2 gives the three runs above.
  EXPECT_EQ(listing_->CachedCount(), 1u);
}

TEST_F(SnapshotHandlersTest, Answers) {
  // Waits for the whole listing, so the requests below are answered from it with "complete":true
  // and do not race with it.
  ASSERT_TRUE(listing_->Get("ab12ab12").ok());
  // Left open after "data":, so the comparison below appends the closing brace.
  constexpr char kOk[] = R"({"errcode":0,"errmsg":"success","data":)";
  // The totals of src cover everything beneath it: a.txt, B.TXT and "c d" make 3 files and 3 + 40
  // + 7 = 50 bytes. Its time 10:20:30.5+02:00 comes out in UTC without the fraction, 08:20:30Z,
  // and "c d", which has no time, shows 1970. Status counts 5 entries, the six lines less the
  // snapshot's own.
  struct Case {
    // "S*.txt" finds a.txt, whose name has no "s", so the pattern is tried on the path, ignores
    // case, and its star crosses slashes. An empty curPage is taken as the first page, while a
    // page past the last gives no entries but the same total.
    std::string target;
    std::string data;
  } cases[] = {
      {"/v1/snapshot/ab12ab12/folder",
       R"({"path":"/","total":1,"pages":1,"complete":true,"entries":[{"name":"src","type":"dir","path":"/src",)"
       R"("size":0,"mtime":"2024-05-01T08:20:30Z","files":3,"bytes":50}]})"},
      // Cleaned; by size, a folder by the bytes beneath it, folders first.
      {"/v1/snapshot/ab12ab12/folder?path=/src/sub/..//&sort=size",
       R"({"path":"/src","total":3,"pages":1,"complete":true,"entries":[)"
       R"({"name":"sub","type":"dir","path":"/src/sub","size":0,"mtime":"2023-01-01T00:00:00Z","files":1,"bytes":40},)"
       R"({"name":"c d","type":"file","path":"/src/c d","size":7,"mtime":"1970-01-01T00:00:00Z","files":1,"bytes":7},)"
       R"({"name":"a.txt","type":"file","path":"/src/a.txt","size":3,"mtime":"2024-05-01T10:20:30Z","files":1,"bytes":3}]})"},
      {"/v1/snapshot/ab12ab12/folder?path=/src&sort=time&curPage=2",
       R"({"path":"/src","total":3,"pages":1,"complete":true,"entries":[]})"},
      {"/v1/snapshot/ab12ab12/search?q=S*.txt",
       R"({"total":2,"pages":1,"entries":[)"
       R"({"name":"a.txt","type":"file","path":"/src/a.txt","size":3,"mtime":"2024-05-01T10:20:30Z"},)"
       R"({"name":"B.TXT","type":"file","path":"/src/sub/B.TXT","size":40,"mtime":"2022-01-01T00:00:00Z"}]})"},
      {"/v1/snapshot/ab12ab12/search?q=c%20d&curPage=",
       R"({"total":1,"pages":1,"entries":[)"
       R"({"name":"c d","type":"file","path":"/src/c d","size":7,"mtime":"1970-01-01T00:00:00Z"}]})"},
      {"/v1/snapshot/ab12ab12/search?q=zzz", R"({"total":0,"pages":1,"entries":[]})"},
      {"/v1/snapshot/ab12ab12/status", R"({"complete":true,"listing":false,"entries":5})"},
      {"/v1/snapshot/ef56ef56/status", R"({"complete":false,"listing":false,"entries":0})"},
  };
  for (const Case& c : cases) {
    HttpResponse r = Get(c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.body, kOk + c.data + "}") << c.target;
  }
  // Still the one run from the top of the test: asking for the status of ef56ef56, which was never
  // listed, does not start a listing.
  EXPECT_EQ(runs(), 1);
  EXPECT_EQ(folder_runs(), 0);
}

// Before the whole listing is there a folder is answered from its own
// listing, its subfolders' totals null; after, in full.
TEST_F(SnapshotHandlersTest, AFolderIsAnsweredBeforeTheListingThenInFull) {
  korva::Notification gate;
  // Has to come before the first request, since a run takes the gate pointer as it starts.
  HoldListings(&gate);
  constexpr char kOk[] = R"({"errcode":0,"errmsg":"success","data":)";
  // Stops short of "files" and "bytes", the only fields of sub that differ between the two
  // answers.
  const std::string sub_first = R"({"name":"sub","type":"dir","path":"/src/sub","size":0,)"
                                R"("mtime":"2023-01-01T00:00:00Z",)";
  const std::string files =
      R"({"name":"c d","type":"file","path":"/src/c d","size":7,"mtime":"1970-01-01T00:00:00Z","files":1,"bytes":7},)"
      R"({"name":"a.txt","type":"file","path":"/src/a.txt","size":3,"mtime":"2024-05-01T10:20:30Z","files":1,"bytes":3}]})";
  // Starts the whole listing, which blocks on the gate, and a folder listing, which does not.
  // Files have their totals already, each counting as itself; those of sub need the lines beneath
  // it.
  HttpResponse first = Get("/v1/snapshot/ab12ab12/folder?path=/src&sort=size");
  EXPECT_EQ(first.body,
            kOk +
                std::string(R"({"path":"/src","total":3,"pages":1,"complete":false,"entries":[)") +
                sub_first + R"("files":null,"bytes":null},)" + files + "}");
  // The whole run is stuck in its first Read, so it is under way with no entries yet.
  EXPECT_EQ(Get("/v1/snapshot/ab12ab12/status").body,
            kOk + std::string(R"({"complete":false,"listing":true,"entries":0})") + "}");
  gate.Notify();
  // Returns once the released listing is complete; without this wait the next request could still
  // get the partial answer.
  ASSERT_TRUE(listing_->Get("ab12ab12").ok());
  HttpResponse full = Get("/v1/snapshot/ab12ab12/folder?path=/src&sort=size");
  EXPECT_EQ(full.body,
            kOk + std::string(R"({"path":"/src","total":3,"pages":1,"complete":true,"entries":[)") +
                sub_first + R"("files":1,"bytes":40},)" + files + "}");
  // Both counts stay at one: the wait joined the held run, and the second answer came from its
  // result without another folder listing.
  EXPECT_EQ(runs(), 1);
  EXPECT_EQ(folder_runs(), 1);
}

}  // namespace
}  // namespace korva::testing

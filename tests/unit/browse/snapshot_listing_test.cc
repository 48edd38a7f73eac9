// The snapshot listing with a stand-in for restic that prints given lines.
#include "browse/snapshot_listing.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/mutex.h"

namespace korva::services {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

constexpr char kDescription[] =
    R"({"time":"2024-01-01T00:00:00Z","paths":["/src"],"id":"ab12ab12","struct_type":"snapshot"})";

std::string FileLine(int i, std::uint64_t size = 10) {
  return R"({"name":"f)" + std::to_string(i) + R"(","type":"file","path":"/src/f)" +
         std::to_string(i) + R"(","size":)" + std::to_string(size) + "}";
}

// The output a listing of `n` files prints.
std::vector<std::string> Files(int n) {
  std::vector<std::string> lines = {kDescription};
  for (int i = 0; i < n; ++i) lines.push_back(FileLine(i));
  return lines;
}

// What one run of the stand-in prints and how it ends.
struct Script {
  std::vector<std::string> lines;
  Status end;
  // When set, the run prints no more than `gate_after` lines before it is
  // notified.
  korva::Notification* gate = nullptr;
  // Thrown after the gate, as a failure to make the run's timer thread or
  // to find memory would be: by the start or by the first Read.
  enum Throw { kNever, kAtStart, kOnRead } throws = kNever;
  std::size_t gate_after = 0;
};

class FakeRun : public ListingRun {
 public:
  explicit FakeRun(Script s) : s_(std::move(s)) {}
  // Opens the gate, as a stopped restic ends its output.
  void Stop() override {
    if (s_.gate != nullptr) s_.gate->Notify();
  }
  std::string Read() override {
    if (s_.gate != nullptr && next_ >= s_.gate_after &&
        !s_.gate->WaitForNotificationWithTimeout(absl::Seconds(20))) {
      ADD_FAILURE() << "the gate was never opened";
    }
    if (s_.throws == Script::kOnRead) throw std::bad_alloc();
    if (next_ >= s_.lines.size()) return {};
    return s_.lines[next_++] + "\n";  // one line a read: the reader sees pieces
  }
  Status Wait() override { return s_.end; }

 private:
  Script s_;
  std::size_t next_ = 0;
};

// True for the call that lists one folder: two operands after "--".
bool FolderCall(const process::Options& o) {
  auto dashes = std::find(o.args.begin(), o.args.end(), "--");
  return dashes != o.args.end() && o.args.end() - dashes == 3;
}

// The stand-in for restic: scripts are used in turn (the last one again
// when they run out), those of folder listings apart; every start is
// recorded.
class FakeTool {
 public:
  ListingTool Tool() {
    ListingTool t;
    t.binary_path = [] { return Result<std::string>(std::string("/opt/restic")); };
    t.environ = [](const restic::Repo& r) {
      return std::vector<std::string>{"REPO=" + r.Endpoint, "PW=" + r.Password};
    };
    t.start = [this](const process::Options& o) -> Result<std::unique_ptr<ListingRun>> {
      Script s;
      {
        korva::MutexLock lock(&mu_);
        const bool folder = FolderCall(o);
        (folder ? folder_starts_ : starts_).push_back(o);
        if (start_error_) return *start_error_;
        std::vector<Script>& scripts = folder ? folder_scripts_ : scripts_;
        s = scripts.empty() ? Script{} : scripts.front();
        if (scripts.size() > 1) scripts.erase(scripts.begin());
      }
      if (s.throws == Script::kAtStart) {
        if (!s.gate->WaitForNotificationWithTimeout(absl::Seconds(20))) {
          ADD_FAILURE() << "the gate was never opened";
        }
        throw std::system_error(EAGAIN, std::generic_category(), "thread");
      }
      return std::unique_ptr<ListingRun>(std::make_unique<FakeRun>(std::move(s)));
    };
    return t;
  }
  void Then(Script s) {
    korva::MutexLock lock(&mu_);
    scripts_.push_back(std::move(s));
  }
  // A listing of one folder.
  void ThenFolder(Script s) {
    korva::MutexLock lock(&mu_);
    folder_scripts_.push_back(std::move(s));
  }
  void ForgetScripts() {
    korva::MutexLock lock(&mu_);
    scripts_.clear();
    folder_scripts_.clear();
  }
  void FailStart(Error e) {
    korva::MutexLock lock(&mu_);
    start_error_ = std::move(e);
  }

  // Whole listings (and plain ones) started.
  std::size_t runs() {
    korva::MutexLock lock(&mu_);
    return starts_.size();
  }
  std::size_t folder_runs() {
    korva::MutexLock lock(&mu_);
    return folder_starts_.size();
  }
  process::Options last_folder() {
    korva::MutexLock lock(&mu_);
    return folder_starts_.back();
  }
  process::Options last() {
    korva::MutexLock lock(&mu_);
    return starts_.back();
  }

 private:
  korva::Mutex mu_;
  std::vector<Script> scripts_ ABSL_GUARDED_BY(mu_);
  std::vector<process::Options> starts_ ABSL_GUARDED_BY(mu_);
  std::vector<Script> folder_scripts_ ABSL_GUARDED_BY(mu_);
  std::vector<process::Options> folder_starts_ ABSL_GUARDED_BY(mu_);
  std::optional<Error> start_error_ ABSL_GUARDED_BY(mu_);
};

class SnapshotListingTest : public ::testing::Test {
 protected:
  SnapshotListing& Make(std::size_t budget = kDefaultListingBudget) {
    SnapshotListingOptions o;
    o.repo = [this]() -> Result<config::RepoSection> {
      korva::MutexLock lock(&mu_);
      if (repo_error_) return *repo_error_;
      return repo_;
    };
    o.tuning = [] { return std::vector<std::string>{"--no-cache"}; };
    o.tool = tool_.Tool();
    o.budget_bytes = budget;
    o.max_running = max_running_;
    o.slot_wait = slot_wait_;
    o.searches = searches_;
    o.search_wait = 50ms;
    o.partial_wait = partial_wait_;
    listing_ = std::make_unique<SnapshotListing>(std::move(o));
    return *listing_;
  }
  void SetEndpoint(std::string e) {
    korva::MutexLock lock(&mu_);
    repo_.Endpoint = std::move(e);
  }
  void SetRepoError(std::optional<Error> e) {
    korva::MutexLock lock(&mu_);
    repo_error_ = std::move(e);
  }

  FakeTool tool_;
  std::shared_ptr<RunSlots> searches_ = std::make_shared<RunSlots>(2);
  std::size_t max_running_ = 2;
  std::chrono::milliseconds slot_wait_ = 20s;
  std::chrono::milliseconds partial_wait_ = 20s;
  korva::Mutex mu_;
  config::RepoSection repo_ ABSL_GUARDED_BY(mu_) = [] {
    config::RepoSection r;
    r.Endpoint = "s3:https://store/bucket/a";
    r.Password = "pw";
    r.SignatureType = "S3v4";
    return r;
  }();
  std::optional<Error> repo_error_ ABSL_GUARDED_BY(mu_);
  // A gate that outlives the listing: a listing still running when a test
  // ends is stopped by the listing's destructor, which opens its gate.
  korva::Notification& NewGate() { return gates_.emplace_back(); }
  std::deque<korva::Notification> gates_;
  std::unique_ptr<SnapshotListing> listing_;
};

TEST_F(SnapshotListingTest, PagesOfAHundredFromOneRunInTheToolsOrder) {
  tool_.Then({Files(250), OkStatus()});
  SnapshotListing& l = Make();

  Result<SnapshotPage> p1 = l.GetSnapshotFile("ab12ab12", 1);
  ASSERT_TRUE(p1.ok()) << p1.error().Errmsg;
  EXPECT_EQ(p1->total, 250);
  ASSERT_EQ(p1->files.size(), 100u);
  EXPECT_EQ(p1->files[0], (SnapshotFile{"f0", "file", "/src/f0", 10}));
  EXPECT_EQ(p1->files[99].Name, "f99");

  Result<SnapshotPage> p3 = l.GetSnapshotFile("ab12ab12", 3);
  ASSERT_TRUE(p3.ok());
  EXPECT_EQ(p3->total, 250);
  ASSERT_EQ(p3->files.size(), 50u);
  EXPECT_EQ(p3->files.front().Name, "f200");
  EXPECT_EQ(p3->files.back().Name, "f249");

  // Outside the pages: an empty list beside the total.
  for (std::int64_t page :
       {std::int64_t{0}, std::int64_t{-1}, std::int64_t{4}, std::int64_t{1} << 62}) {
    Result<SnapshotPage> p = l.GetSnapshotFile("ab12ab12", page);
    ASSERT_TRUE(p.ok());
    EXPECT_THAT(p->files, IsEmpty()) << page;
    EXPECT_EQ(p->total, 250);
  }
  EXPECT_EQ(tool_.runs(), 1u);

  // The call: restic with the tuning options, "--" and the id last; the
  // environment from the opened credentials; errors to the agent's stream.
  process::Options o = tool_.last();
  EXPECT_EQ(o.program, "/opt/restic");
  EXPECT_THAT(o.args, ElementsAre("ls", "--json", "--no-lock", "-o s3.list-objects-v1=true",
                                  "--no-cache", "--", "ab12ab12"));
  EXPECT_THAT(*o.env, ElementsAre("REPO=s3:https://store/bucket/a", "PW=pw"));
  EXPECT_EQ(o.stdout_mode, process::Stream::kPipe);
  EXPECT_EQ(o.stderr_mode, process::Stream::kInherit);
}

TEST_F(SnapshotListingTest, TheLinesShapeThePagesAndEntries) {
  // Exactly 100 entries and one line more: a second, empty page.
  ListingBuilder b;
  restic::LsReader reader([&b](const restic::LsEntry* e) { b.Add(e); });
  for (const std::string& line : Files(100)) reader.Feed(line + "\n");
  reader.Feed("trailing line\n");
  reader.Finish();
  std::shared_ptr<const Listing> listing = b.Finish();
  EXPECT_EQ(listing->total(), 100);
  EXPECT_EQ(listing->pages(), 2);
  EXPECT_EQ(listing->Page(1).size(), 100u);
  EXPECT_THAT(listing->Page(2), IsEmpty());

  // A directory after a file has no size, and its JSON no "size" key; a
  // name that isn't the path's tail and an unknown kind come back as given;
  // a line that can't be decoded costs only that line.
  tool_.Then(
      {{kDescription, FileLine(1, 5), "{\"name\":\"d\",\"type\":\"dir\",\"path\":\"/src/d\"}",
        "{\"name\":\"broken\",", "{\"name\":\"odd\",\"type\":\"whiteout\",\"path\":\"/x/y\"}",
        "{\"name\":\"q\",\"type\":\"fifo\",\"path\":\"/src/q\"}"},
       OkStatus()});
  Result<SnapshotPage> p = Make().GetSnapshotFile("cd34cd34", 1);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->total, 4);
  EXPECT_THAT(p->files, ElementsAre(SnapshotFile{"f1", "file", "/src/f1", 5},
                                    SnapshotFile{"d", "dir", "/src/d", 0},
                                    SnapshotFile{"odd", "whiteout", "/x/y", 0},
                                    SnapshotFile{"q", "fifo", "/src/q", 0}));
  EXPECT_EQ(boost::json::serialize(p->files[1].ToJson()),
            R"({"name":"d","type":"dir","path":"/src/d"})");
  EXPECT_EQ(boost::json::serialize(p->files[0].ToJson()),
            R"({"name":"f1","type":"file","path":"/src/f1","size":5})");
}

TEST_F(SnapshotListingTest, OnlyTheDescriptionLineGivesAnEmptyFirstPage) {
  tool_.Then({{kDescription}, OkStatus()});
  Result<SnapshotPage> p = Make().GetSnapshotFile("ab12ab12", 1);
  ASSERT_TRUE(p.ok());
  EXPECT_THAT(p->files, IsEmpty());
  EXPECT_EQ(p->total, 0);
}

TEST_F(SnapshotListingTest, FailuresLeaveTheCacheAsItWas) {
  SnapshotListing& l = Make();
  tool_.Then({Files(3), OkStatus()});                               // ab12ab12, kept
  tool_.Then({Files(5), Error(code::kInternal, "exit status 1")});  // cd34cd34 fails
  tool_.Then({{}, OkStatus()});                                     // cd34cd34 prints nothing
  tool_.Then({Files(2), OkStatus()});                               // cd34cd34 at last
  ASSERT_TRUE(l.GetSnapshotFile("ab12ab12", 1).ok());

  Result<SnapshotPage> failed = l.GetSnapshotFile("cd34cd34", 1);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), Error(code::kInternal, "exit status 1"));
  Result<SnapshotPage> empty = l.GetSnapshotFile("cd34cd34", 1);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), Error(code::kNotFound, "快照cd34cd34未找到"));
  EXPECT_EQ(tool_.runs(), 3u);

  // The earlier listing is still served from the cache; the failed one is
  // listed again.
  Result<SnapshotPage> kept = l.GetSnapshotFile("ab12ab12", 1);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->total, 3);
  EXPECT_EQ(tool_.runs(), 3u);
  Result<SnapshotPage> again = l.GetSnapshotFile("cd34cd34", 1);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->total, 2);
  EXPECT_EQ(tool_.runs(), 4u);

  tool_.FailStart(Error(code::kInternal, "/opt/restic: No such file or directory"));
  Result<SnapshotPage> unstarted = l.GetSnapshotFile("ef56ef56", 1);
  ASSERT_FALSE(unstarted.ok());
  EXPECT_EQ(unstarted.error().Errmsg, "/opt/restic: No such file or directory");
  EXPECT_EQ(l.CachedCount(), 2u);
}

TEST_F(SnapshotListingTest, IdsThatAreNoSnapshotIdsNeverReachRestic) {
  SnapshotListing& l = Make();
  // Prefixes shorter than a short id would let restic choose the snapshot.
  for (const std::string id :
       {"", "latest", "--help", "-o", "AB12AB12", "ab12ab12 cd", "ab12", "5a1e0c3", "../x"}) {
    Result<SnapshotPage> p = l.GetSnapshotFile(id, 1);
    ASSERT_FALSE(p.ok()) << id;
    EXPECT_EQ(p.error(), Error(code::kNotFound, "快照" + id + "未找到"));
  }
  EXPECT_EQ(tool_.runs(), 0u);
}

TEST_F(SnapshotListingTest, TheCacheBelongsToTheRepository) {
  tool_.Then({Files(3), OkStatus()});
  tool_.Then({Files(7), OkStatus()});
  SnapshotListing& l = Make();
  ASSERT_EQ(l.GetSnapshotFile("ab12ab12", 1)->total, 3);

  // The credentials are checked before a cached page is served.
  SetRepoError(Error(code::kInternal, "设备未初始化"));
  Result<SnapshotPage> refused = l.GetSnapshotFile("ab12ab12", 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), Error(code::kInternal, "设备未初始化"));
  SetRepoError(std::nullopt);

  // The same id in another repository is another listing.
  SetEndpoint("s3:https://store/bucket/b");
  ASSERT_EQ(l.GetSnapshotFile("ab12ab12", 1)->total, 7);
  SetEndpoint("s3:https://store/bucket/a");
  ASSERT_EQ(l.GetSnapshotFile("ab12ab12", 1)->total, 3);
  EXPECT_EQ(tool_.runs(), 2u);

  // Binding again forgets everything.
  l.Clear();
  EXPECT_EQ(l.CachedCount(), 0u);
  ASSERT_EQ(l.GetSnapshotFile("ab12ab12", 1)->total, 7);
  EXPECT_EQ(tool_.runs(), 3u);
}

TEST_F(SnapshotListingTest, RequestsForOneSnapshotShareOneRun) {
  korva::Notification& gate = NewGate();
  tool_.Then({Files(150), OkStatus(), &gate});
  SnapshotListing& l = Make();

  constexpr int kRequests = 4;
  std::vector<Result<SnapshotPage>> results(kRequests, Error(code::kInternal, "not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back(
        [&l, &results, i] { results[i] = l.GetSnapshotFile("ab12ab12", 1 + i % 2); });
  }
  // All of them wait for the one run the first request started.
  for (int i = 0; i < 2000 && tool_.runs() == 0; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);  // lets the others reach the wait
  gate.Notify();
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(tool_.runs(), 1u);
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(results[i].ok()) << i;
    EXPECT_EQ(results[i]->total, 150);
    EXPECT_EQ(results[i]->files.size(), i % 2 == 0 ? 100u : 50u);
  }
}

TEST_F(SnapshotListingTest, AListingRunningWhenTheHostIsBoundAgainIsNotKept) {
  korva::Notification& gate = NewGate();
  tool_.Then({Files(3), OkStatus(), &gate});
  tool_.Then({Files(4), OkStatus()});
  SnapshotListing& l = Make();
  Result<SnapshotPage> before(Error(code::kInternal, "not run"));
  std::thread t([&] { before = l.GetSnapshotFile("ab12ab12", 1); });
  for (int i = 0; i < 2000 && tool_.runs() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(tool_.runs(), 1u);
  l.Clear();
  // A request after the binding doesn't join the old listing.
  Result<SnapshotPage> after = l.GetSnapshotFile("ab12ab12", 1);
  gate.Notify();
  t.join();
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(before->total, 3);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->total, 4);
  EXPECT_EQ(tool_.runs(), 2u);
  EXPECT_EQ(l.CachedCount(), 1u);  // the new listing only
  ASSERT_EQ(l.GetSnapshotFile("ab12ab12", 1)->total, 4);
}

TEST_F(SnapshotListingTest, OnlyAFewListingsRunAtOnceAndTheOthersWaitTheirTurn) {
  korva::Notification& gate = NewGate();
  tool_.Then({Files(3), OkStatus(), &gate});
  SnapshotListing& l = Make();
  const std::vector<std::string> ids = {"0a0a0a0a", "1b1b1b1b", "2c2c2c2c", "3d3d3d3d"};
  std::vector<Result<SnapshotPage>> results(ids.size(), Error(code::kInternal, "not run"));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = l.GetSnapshotFile(ids[i], 1); });
  }
  for (int i = 0; i < 2000 && tool_.runs() < 2; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(100ms);  // lets the others reach their wait
  EXPECT_EQ(tool_.runs(), 2u);
  EXPECT_EQ(l.Running(), 2u);
  gate.Notify();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(tool_.runs(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_TRUE(results[i].ok()) << ids[i] << ": " << results[i].error().Errmsg;
    EXPECT_EQ(results[i]->total, 3);
  }
  EXPECT_EQ(l.Running(), 0u);
}

TEST_F(SnapshotListingTest, AListingThatWaitsTooLongForItsTurnFails) {
  max_running_ = 1;
  slot_wait_ = 50ms;
  korva::Notification& gate = NewGate();
  tool_.Then({Files(3), OkStatus(), &gate});
  SnapshotListing& l = Make();
  Result<SnapshotPage> first(Error(code::kInternal, "not run"));
  std::thread t([&] { first = l.GetSnapshotFile("0a0a0a0a", 1); });
  for (int i = 0; i < 2000 && tool_.runs() == 0; ++i) std::this_thread::sleep_for(5ms);
  Result<SnapshotPage> second = l.GetSnapshotFile("1b1b1b1b", 1);
  gate.Notify();
  t.join();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Errcode, ListingsBusy().Errcode);
  EXPECT_EQ(second.error().Errmsg, ListingsBusy().Errmsg);
  EXPECT_TRUE(first.ok());
  EXPECT_EQ(tool_.runs(), 1u);
  // Its turn comes once the first is done.
  EXPECT_TRUE(l.GetSnapshotFile("1b1b1b1b", 1).ok());
}

TEST_F(SnapshotListingTest, ARemovedSnapshotsListingIsNotServed) {
  korva::Notification& gate = NewGate();
  for (int i = 0; i < 3; ++i) tool_.Then({Files(3), OkStatus()});
  tool_.Then({Files(4), OkStatus(), &gate});
  tool_.Then({Files(5), OkStatus()});
  SnapshotListing& l = Make();
  ASSERT_TRUE(l.GetSnapshotFile("5a1e0c3d", 1).ok());
  ASSERT_TRUE(l.GetSnapshotFile("77777777", 1).ok());
  ASSERT_EQ(tool_.runs(), 2u);
  // Removed by its whole id; the cache knows it by its short one.
  l.Forget("5a1e0c3d" + std::string(56, '0'));
  EXPECT_EQ(l.CachedCount(), 1u);
  ASSERT_TRUE(l.GetSnapshotFile("77777777", 1).ok());
  EXPECT_EQ(tool_.runs(), 2u);  // the other one stays
  ASSERT_TRUE(l.GetSnapshotFile("5a1e0c3d", 1).ok());
  EXPECT_EQ(tool_.runs(), 3u);  // listed again

  // A listing running while its snapshot goes serves those who asked,
  // but isn't kept.
  Result<SnapshotPage> during(Error(code::kInternal, "not run"));
  std::thread t([&] { during = l.GetSnapshotFile("abcdef12", 1); });
  for (int i = 0; i < 2000 && tool_.runs() < 4; ++i) std::this_thread::sleep_for(5ms);
  l.Forget("abcdef12");
  gate.Notify();
  t.join();
  ASSERT_TRUE(during.ok());
  EXPECT_EQ(during->total, 4);
  ASSERT_TRUE(l.GetSnapshotFile("abcdef12", 1).ok());
  EXPECT_EQ(tool_.runs(), 5u);
}

TEST_F(SnapshotListingTest, TheLeastRecentlyUsedListingGoesWhenOverBudget) {
  tool_.Then({Files(200), OkStatus()});
  SnapshotListing& probe = Make();
  ASSERT_TRUE(probe.GetSnapshotFile("aaaaaaaa", 1).ok());
  const std::size_t one = probe.CachedBytes();
  ASSERT_GT(one, 200u * 20);

  // Room for two such listings, not three.
  SnapshotListing& l = Make(one * 2 + one / 2);
  const std::size_t before = tool_.runs();
  ASSERT_TRUE(l.GetSnapshotFile("aaaaaaaa", 1).ok());
  ASSERT_TRUE(l.GetSnapshotFile("bbbbbbbb", 1).ok());
  ASSERT_TRUE(l.GetSnapshotFile("aaaaaaaa", 2).ok());  // aa used last
  ASSERT_TRUE(l.GetSnapshotFile("cccccccc", 1).ok());  // bb goes
  EXPECT_EQ(l.CachedCount(), 2u);
  EXPECT_LE(l.CachedBytes(), one * 2 + one / 2);
  ASSERT_TRUE(l.GetSnapshotFile("aaaaaaaa", 1).ok());
  EXPECT_EQ(tool_.runs() - before, 3u);
  ASSERT_TRUE(l.GetSnapshotFile("bbbbbbbb", 1).ok());
  EXPECT_EQ(tool_.runs() - before, 4u);

  // A listing larger than the whole budget still serves its pages.
  SnapshotListing& tiny = Make(1);
  ASSERT_TRUE(tiny.GetSnapshotFile("aaaaaaaa", 1).ok());
  ASSERT_TRUE(tiny.GetSnapshotFile("aaaaaaaa", 2).ok());
  EXPECT_EQ(tiny.CachedCount(), 1u);
  EXPECT_EQ(tool_.runs() - before, 5u);
}

// The output of a listing of snapshot `id` (in full) with `n` files.
std::vector<std::string> FilesOf(const std::string& id, int n) {
  std::vector<std::string> lines = Files(n);
  lines[0] = R"({"time":"2024-01-01T00:00:00Z","id":")" + id + R"(","struct_type":"snapshot"})";
  return lines;
}

TEST_F(SnapshotListingTest, EverySpellingOfASnapshotSharesOneListing) {
  const std::string full = "ab12ab12" + std::string(56, 'c');
  tool_.Then({FilesOf(full, 3), OkStatus()});
  SnapshotListing& l = Make();
  ASSERT_TRUE(l.GetSnapshotFile("ab12ab12", 1).ok());
  const std::size_t one = l.CachedBytes();

  // Every longer spelling, the full id too, is served from the cache.
  for (std::size_t n = 9; n <= full.size(); ++n) {
    Result<SnapshotPage> p = l.GetSnapshotFile(full.substr(0, n), 1);
    ASSERT_TRUE(p.ok()) << n;
    EXPECT_EQ(p->total, 3);
    EXPECT_EQ(l.FullId(full.substr(0, n)), full);
  }
  EXPECT_EQ(tool_.runs(), 1u);
  EXPECT_EQ(l.CachedCount(), 1u);
  EXPECT_EQ(l.CachedBytes(), one);
  EXPECT_EQ(l.FullId("ab12ab12"), full);
  EXPECT_EQ(l.FullId("ab12ab13"), std::nullopt);  // not cached
  EXPECT_EQ(l.FullId("AB12AB12"), std::nullopt);  // no id

  // A spelling that begins two cached snapshots names neither: restic
  // answers it (here: another listing of the second).
  const std::string other = "ab12ab12" + std::string(56, 'd');
  tool_.ForgetScripts();
  tool_.Then({FilesOf(other, 4), OkStatus()});
  ASSERT_EQ(l.GetSnapshotFile(other.substr(0, 10), 1)->total, 4);
  EXPECT_EQ(tool_.runs(), 2u);
  EXPECT_EQ(l.FullId("ab12ab12"), std::nullopt);
  EXPECT_EQ(l.FullId("ab12ab12c"), full);
  ASSERT_EQ(l.GetSnapshotFile("ab12ab12", 1)->total, 4);
  EXPECT_EQ(tool_.runs(), 3u);
  EXPECT_EQ(l.CachedCount(), 2u);  // one copy of each

  // Forgotten by any spelling.
  l.Forget(full.substr(0, 20));
  EXPECT_EQ(l.CachedCount(), 1u);
  EXPECT_EQ(l.FullId(full.substr(0, 12)), std::nullopt);
  l.Forget("ab12ab12dd");
  EXPECT_EQ(l.CachedCount(), 0u);
  EXPECT_EQ(l.CachedBytes(), 0u);
}

TEST_F(SnapshotListingTest, TwoSpellingsListedTogetherAreKeptOnce) {
  const std::string full = "ab12ab12" + std::string(56, 'c');
  korva::Notification& gate = NewGate();
  tool_.Then({FilesOf(full, 3), OkStatus(), &gate});
  tool_.Then({FilesOf(full, 3), OkStatus(), &gate});
  SnapshotListing& l = Make();
  std::vector<Result<SnapshotPage>> results(2, Error(code::kInternal, "not run"));
  std::thread a([&] { results[0] = l.GetSnapshotFile("ab12ab12", 1); });
  std::thread b([&] { results[1] = l.GetSnapshotFile("ab12ab12cc", 1); });
  for (int i = 0; i < 2000 && tool_.runs() < 2; ++i) std::this_thread::sleep_for(5ms);
  gate.Notify();
  a.join();
  b.join();
  for (const Result<SnapshotPage>& r : results) {
    ASSERT_TRUE(r.ok()) << r.error().Errmsg;
    EXPECT_EQ(r->total, 3);
  }
  EXPECT_EQ(tool_.runs(), 2u);
  EXPECT_EQ(l.CachedCount(), 1u);
  ASSERT_TRUE(l.GetSnapshotFile(full, 1).ok());
  EXPECT_EQ(tool_.runs(), 2u);
}

// However the run that lists a snapshot ends, those waiting for it are told.
TEST_F(SnapshotListingTest, ARunThatThrowsWakesThoseWaitingWithAnError) {
  for (const Script::Throw where : {Script::kAtStart, Script::kOnRead}) {
    SCOPED_TRACE(where == Script::kAtStart ? "throws at the start" : "throws while reading");
    korva::Notification& gate = NewGate();
    tool_.ForgetScripts();
    tool_.Then({Files(3), OkStatus(), &gate, where});
    tool_.Then({Files(3), OkStatus()});
    SnapshotListing& l = Make();
    const std::size_t before = tool_.runs();

    korva::Notification first_done, second_done;
    bool first_threw = false;
    Result<SnapshotPage> first_result(Error(code::kInternal, "not run"));
    Result<SnapshotPage> second(Error(code::kInternal, "not run"));
    std::thread first([&] {
      try {
        first_result = l.GetSnapshotFile("ab12ab12", 1);
      } catch (const std::exception&) {
        first_threw = true;
      }
      first_done.Notify();
    });
    for (int i = 0; i < 2000 && tool_.runs() == before; ++i) std::this_thread::sleep_for(5ms);
    std::thread waiter([&] {
      second = l.GetSnapshotFile("ab12ab12", 1);
      second_done.Notify();
    });
    std::this_thread::sleep_for(50ms);  // lets it reach its wait
    gate.Notify();
    // Without the landing the waiter never returns: a crash beats a hang.
    if (!second_done.WaitForNotificationWithTimeout(absl::Seconds(20)) ||
        !first_done.WaitForNotificationWithTimeout(absl::Seconds(20))) {
      GTEST_LOG_(FATAL) << "a request for the snapshot never returned";
    }
    first.join();
    waiter.join();
    // The listing runs on a thread of its own: its exception reaches no
    // request, each is told the listing failed.
    EXPECT_FALSE(first_threw);
    ASSERT_FALSE(first_result.ok());
    EXPECT_EQ(first_result.error().Errcode, code::kInternal);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().Errcode, code::kInternal);
    EXPECT_EQ(tool_.runs() - before, 1u);  // the waiter shared the run
    EXPECT_EQ(l.CachedCount(), 0u);
    EXPECT_EQ(l.Running(), 0u);
    // The snapshot can be listed again.
    Result<SnapshotPage> again = l.GetSnapshotFile("ab12ab12", 1);
    ASSERT_TRUE(again.ok()) << again.error().Errmsg;
    EXPECT_EQ(again->total, 3);
  }
}

TEST_F(SnapshotListingTest, OnlyAFewSearchesRunAtOnce) {
  tool_.Then({Files(150), OkStatus()});
  SnapshotListing& l = Make();
  auto search = [&l] { return l.Search("ab12ab12", SearchPattern("f1?"), 1); };
  Result<SearchPage> free = search();
  ASSERT_TRUE(free.ok()) << free.error().Errmsg;
  EXPECT_EQ(free->total, 60);  // f10-f19 and f100-f149
  EXPECT_EQ(searches_->Taken(), 0u);

  // Both places taken (by searches elsewhere): this one waits a little,
  // then is told the agent is busy.
  std::optional<RunSlots::Lease> a = searches_->Take(1s), b = searches_->Take(1s);
  ASSERT_TRUE(a && b);
  Result<SearchPage> busy = search();
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error(), ListingsBusy());
  // Its listing was read all the same; a place is all it lacked.
  a.reset();
  EXPECT_TRUE(search().ok());
  EXPECT_EQ(tool_.runs(), 1u);
  // A snapshot that can't be listed fails as the listing does.
  EXPECT_EQ(l.Search("nothex!!", SearchPattern("f"), 1).error(), SnapshotNotFound("nothex!!"));
}

// The JSON gives U+FFFD for bytes that are not UTF-8; the plain listing of
// the same snapshot, by its full id, gives the bytes.
TEST_F(SnapshotListingTest, NamesThatAreNotUtf8AreReadAgainFromThePlainListing) {
  const std::string full = "ab12ab12" + std::string(56, 'c');
  std::vector<std::string> json = FilesOf(full, 1);
  json.push_back(R"({"name":"b\ufffd","type":"file","path":"/src/b\ufffd","size":4})");
  tool_.Then({json, OkStatus()});
  tool_.Then({{"snapshot ab12ab12 of [/src]:", "/src/f0", "/src/b\xff"}, OkStatus()});
  tool_.Then({FilesOf(full, 2), OkStatus()});  // a listing without such names
  SnapshotListing& l = Make();

  Result<std::shared_ptr<const Listing>> listing = l.Get("ab12ab12");
  ASSERT_TRUE(listing.ok()) << listing.error().Errmsg;
  ASSERT_EQ(tool_.runs(), 2u);
  EXPECT_THAT(tool_.last().args, ElementsAre("ls", "--no-lock", "-o s3.list-objects-v1=true",
                                             "--no-cache", "--", full));
  std::optional<SnapshotFile> f = (*listing)->Find("/src/b\xff");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Path, "/src/b\xEF\xBF\xBD");
  EXPECT_EQ(f->RawPath, "/src/b\xff");

  l.Clear();
  ASSERT_TRUE(l.Get("ab12ab12").ok());
  EXPECT_EQ(tool_.runs(), 3u);  // one run only
}

// A snapshot's whole listing: /src holds two folders and two files.
std::vector<std::string> Tree() {
  return {kDescription,
          R"({"name":"src","type":"dir","path":"/src"})",
          R"({"name":"big","type":"dir","path":"/src/big"})",
          R"({"name":"f","type":"file","path":"/src/big/f","size":1000})",
          R"({"name":"a","type":"dir","path":"/src/a"})",
          R"({"name":"g","type":"file","path":"/src/a/g","size":5})",
          R"({"name":"z.txt","type":"file","path":"/src/z.txt","size":50})",
          R"({"name":"m.txt","type":"file","path":"/src/m.txt","size":70})"};
}

// What restic prints for the folder /src alone: its own line, then its
// children.
std::vector<std::string> TreeSrc() {
  const std::vector<std::string> all = Tree();
  return {all[0], all[1], all[2], all[4], all[6], all[7]};
}

std::vector<std::string> Names(const FolderPage& p) {
  std::vector<std::string> out;
  for (const FolderEntry& e : p.entries) out.push_back(e.file.Name);
  return out;
}

// Waits (bounded) until `n` folder listings have started.
void AwaitFolderRuns(FakeTool& tool, std::size_t n) {
  for (int i = 0; i < 2000 && tool.folder_runs() < n; ++i) std::this_thread::sleep_for(5ms);
}

TEST_F(SnapshotListingTest, AFolderIsAnsweredAtOnceThenFromTheWholeListing) {
  korva::Notification& gate = NewGate();
  // The whole listing stops after its first three entries until the gate
  // opens.
  tool_.Then({Tree(), OkStatus(), &gate, Script::kNever, 4});
  tool_.ThenFolder({TreeSrc(), OkStatus()});
  SnapshotListing& l = Make();
  EXPECT_EQ(l.Progress("ab12ab12")->listing, false);

  Result<FolderPage> first = l.Folder("ab12ab12", "/src", FolderSort::kSize, 1);
  ASSERT_TRUE(first.ok()) << first.error().Errmsg;
  EXPECT_FALSE(first->complete);
  EXPECT_EQ(first->total, 4);
  // Folders by name, their totals unknown; files by size.
  EXPECT_THAT(Names(*first), ElementsAre("a", "big", "m.txt", "z.txt"));
  EXPECT_FALSE(first->entries[0].counted);
  EXPECT_FALSE(first->entries[1].counted);
  EXPECT_TRUE(first->entries[2].counted);
  EXPECT_EQ(first->entries[2].bytes, 70u);
  EXPECT_THAT(tool_.last_folder().args,
              ElementsAre("ls", "--json", "--no-lock", "-o s3.list-objects-v1=true", "--no-cache",
                          "--", "ab12ab12", "/src"));

  // The whole listing runs beside it; the counter shows how far it is.
  for (int i = 0; i < 2000 && l.Progress("ab12ab12")->entries < 3; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  Result<ListingProgress> running = l.Progress("ab12ab12");
  ASSERT_TRUE(running.ok());
  EXPECT_TRUE(running->listing);
  EXPECT_FALSE(running->complete);
  EXPECT_EQ(running->entries, 3);
  EXPECT_EQ(tool_.runs(), 1u);

  gate.Notify();
  ASSERT_TRUE(l.Get("ab12ab12").ok());
  Result<ListingProgress> done = l.Progress("ab12ab12");
  ASSERT_TRUE(done.ok());
  EXPECT_TRUE(done->complete);
  EXPECT_FALSE(done->listing);
  EXPECT_EQ(done->entries, 7);
  Result<FolderPage> full = l.Folder("ab12ab12", "/src", FolderSort::kSize, 1);
  ASSERT_TRUE(full.ok());
  EXPECT_TRUE(full->complete);
  EXPECT_THAT(Names(*full), ElementsAre("big", "a", "m.txt", "z.txt"));
  EXPECT_TRUE(full->entries[0].counted);
  EXPECT_EQ(full->entries[0].bytes, 1000u);
  EXPECT_EQ(tool_.runs(), 1u);
  EXPECT_EQ(tool_.folder_runs(), 1u);
  EXPECT_EQ(l.Folder("ab12ab12", "/nothing", FolderSort::kName, 1).error(), SnapshotPathNotFound());
  EXPECT_EQ(l.Progress("latest").error(), SnapshotNotFound("latest"));
}

// A folder listing that can't answer leaves the answer to the whole one.
TEST_F(SnapshotListingTest, AFolderListingThatCantAnswerWaitsForTheWholeListing) {
  struct Case {
    const char* name;
    std::string path;
    Script folder;
    bool found;
  } cases[] = {
      {"restic fails", "/src", {TreeSrc(), Error(code::kInternal, "exit status 1")}, true},
      {"no folder there", "/src", {{kDescription}, OkStatus()}, true},
      {"entries without the folder's line", "/src", {{kDescription, Tree()[7]}, OkStatus()}, true},
      {"a file there", "/src/m.txt", {{kDescription, Tree()[7]}, OkStatus()}, false},
      {"a name that is not UTF-8",
       "/src",
       {{kDescription, Tree()[1], R"({"name":"b\ufffd","type":"file","path":"/src/b\ufffd"})"},
        OkStatus()},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    korva::Notification& gate = NewGate();
    tool_.ForgetScripts();
    tool_.Then({Tree(), OkStatus(), &gate});
    tool_.ThenFolder(c.folder);
    SnapshotListing& l = Make();
    const std::size_t before = tool_.folder_runs();
    korva::Notification answered;
    Result<FolderPage> answer(Error(code::kInternal, "not run"));
    std::thread t([&] {
      answer = l.Folder("ab12ab12", c.path, FolderSort::kName, 1);
      answered.Notify();
    });
    AwaitFolderRuns(tool_, before + 1);
    EXPECT_FALSE(answered.WaitForNotificationWithTimeout(absl::Milliseconds(100)))
        << "answered before the whole listing";
    gate.Notify();
    t.join();
    if (c.found) {
      ASSERT_TRUE(answer.ok()) << answer.error().Errmsg;
      EXPECT_TRUE(answer->complete);
      EXPECT_THAT(Names(*answer), ElementsAre("a", "big", "m.txt", "z.txt"));
    } else {
      EXPECT_EQ(answer.error(), SnapshotPathNotFound());
    }
  }
}

TEST_F(SnapshotListingTest, AtMostTwoFolderListingsRunPerSnapshot) {
  korva::Notification& whole_gate = NewGate();
  korva::Notification& folder_gate = NewGate();
  tool_.Then({Tree(), OkStatus(), &whole_gate});
  tool_.ThenFolder({TreeSrc(), OkStatus(), &folder_gate});
  SnapshotListing& l = Make();
  std::vector<Result<FolderPage>> answers(3, Error(code::kInternal, "not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back(
        [&, i] { answers[i] = l.Folder("ab12ab12", "/src", FolderSort::kName, 1); });
  }
  AwaitFolderRuns(tool_, 2);
  std::this_thread::sleep_for(100ms);  // lets the third reach its wait
  EXPECT_EQ(tool_.folder_runs(), 2u);
  // The whole listing lands first: the third answers from it, with no run
  // of its own, and so do the two whose runs end after it.
  whole_gate.Notify();
  ASSERT_TRUE(l.Get("ab12ab12").ok());
  folder_gate.Notify();
  for (std::thread& t : threads) t.join();
  for (const Result<FolderPage>& a : answers) {
    ASSERT_TRUE(a.ok()) << a.error().Errmsg;
    EXPECT_TRUE(a->complete);
  }
  EXPECT_EQ(tool_.folder_runs(), 2u);
  EXPECT_EQ(tool_.runs(), 1u);

  // With the whole listing held, a third waits its turn and then runs.
  korva::Notification& gate2 = NewGate();
  korva::Notification& folder_gate2 = NewGate();
  tool_.ForgetScripts();
  tool_.Then({Tree(), OkStatus(), &gate2});
  tool_.ThenFolder({TreeSrc(), OkStatus(), &folder_gate2});
  SnapshotListing& m = Make();
  threads.clear();
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back(
        [&, i] { answers[i] = m.Folder("ab12ab12", "/src", FolderSort::kName, 1); });
  }
  AwaitFolderRuns(tool_, 4);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(tool_.folder_runs(), 4u);
  folder_gate2.Notify();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(tool_.folder_runs(), 5u);
  for (const Result<FolderPage>& a : answers) {
    ASSERT_TRUE(a.ok()) << a.error().Errmsg;
    EXPECT_FALSE(a->complete);
  }
  gate2.Notify();
}

TEST_F(SnapshotListingTest, TheDestructorStopsTheListingsStillRunning) {
  korva::Notification& gate = NewGate();  // opened by the run's Stop only
  tool_.Then({Tree(), OkStatus(), &gate, Script::kNever, 2});
  tool_.ThenFolder({TreeSrc(), OkStatus()});
  SnapshotListing& l = Make();
  Result<FolderPage> first = l.Folder("ab12ab12", "/src", FolderSort::kName, 1);
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->complete);
  for (int i = 0; i < 2000 && l.Progress("ab12ab12")->entries < 1; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  listing_.reset();  // returns once the listing's thread has ended
  EXPECT_TRUE(gate.HasBeenNotified());
}

TEST(ListingToolTest, OnlyAListingThatFallsSilentIsStopped) {
  struct Case {
    const char* name;
    std::string script;  // real children, as restic would run
    std::string printed;
    std::optional<std::string> error;
  } cases[] = {
      // Four times the stall period of work, printing all along.
      {"prints all along", "for i in $(seq 40); do echo '{}'; sleep 0.03; done",
       [] {
         std::string all;
         for (int i = 0; i < 40; ++i) all += "{}\n";
         return all;
       }(),
       std::nullopt},
      // A line, then a hang, as a stuck restic does.
      {"falls silent", "echo '{}'; trap '' INT; exec sleep 30", "{}\n",
       "restic stalled: no progress for 300ms, stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListingTool tool = ResticListingTool(300ms, 50ms);
    process::Options o;
    o.program = "/bin/sh";
    o.args = {"-c", c.script};
    o.stdout_mode = process::Stream::kPipe;
    Result<std::unique_ptr<ListingRun>> run = tool.start(o);
    ASSERT_TRUE(run.ok()) << run.error().Errmsg;
    std::string all;
    for (std::string chunk = (*run)->Read(); !chunk.empty(); chunk = (*run)->Read()) all += chunk;
    EXPECT_EQ(all, c.printed);
    Status ended = (*run)->Wait();
    EXPECT_EQ(ended.ok(), !c.error);
    if (c.error && !ended.ok()) {
      EXPECT_EQ(ended.error().Errmsg, *c.error);
    }
  }
}

TEST(ListingTest, EntriesAreCompact) {
  ListingBuilder b;
  restic::LsReader reader([&b](const restic::LsEntry* e) { b.Add(e); });
  constexpr int kEntries = 10000;
  std::size_t path_bytes = 0;
  for (int i = 0; i < kEntries; ++i) {
    const std::string path = "/data/dir" + std::to_string(i / 100) + "/file" + std::to_string(i);
    path_bytes += path.size();
    reader.Feed(R"({"name":"file)" + std::to_string(i) + R"(","type":"file","path":")" + path +
                R"(","size":1234})"
                "\n");
  }
  reader.Finish();
  std::shared_ptr<const Listing> l = b.Finish();
  ASSERT_EQ(l->total(), kEntries);
  // The path once, a fixed record and an index slot per entry; the name
  // isn't stored again. The 101 folders without a line of their own ("/data"
  // and its "dirN") cost a record, their path and a folder record each.
  EXPECT_LE(l->MemoryBytes(), path_bytes + kEntries * (24 + 4) + 101 * (24 + 4 + 28 + 12) + 1024);
  EXPECT_EQ(l->Page(100).back(), (SnapshotFile{"file9999", "file", "/data/dir99/file9999", 1234}));
}

}  // namespace
}  // namespace korva::services

// The versions of a path with stand-ins for the API server's task pages
// and for restic's search.
#include "browse/versions.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/mutex.h"
#include "support/eventually.h"

namespace korva::services {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// A full snapshot id made of one repeated hex digit.
std::string Id(char digit) { return std::string(64, digit); }

TaskResult Task(std::int64_t id, std::string hash, int minute) {
  TaskResult t;
  t.TaskID = id;
  t.JobID = 7;
  t.SnapshotHash = std::move(hash);
  t.CreatedAt.instant = absl::FromUnixSeconds(1700000000 + 60 * minute);
  return t;
}

// One match of restic's output, with the members it prints around it.
std::string Match(const std::string& path, std::uint64_t size, const std::string& mtime) {
  return R"({"path":")" + path + R"(","permissions":"-rw-r--r--","type":"file","mode":420,)" +
         R"("mtime":")" + mtime + R"(","uid":0,"size":)" + std::to_string(size) + "}";
}
std::string SnapshotObject(const std::string& id, const std::vector<std::string>& matches) {
  std::string m;
  for (const std::string& s : matches) m += (m.empty() ? "" : ",") + s;
  return R"({"matches":[)" + m + R"(],"hits":1,"snapshot":")" + id + R"("})";
}

// What one search prints and how it ends.
struct Script {
  std::string output;
  Status end;
  korva::Notification* gate = nullptr;  // set: nothing before it opens
  std::string errors;                   // its standard error
};

Script Prints(std::string output, Status end = OkStatus(), korva::Notification* gate = nullptr) {
  Script s;
  s.output = std::move(output);
  s.end = std::move(end);
  s.gate = gate;
  return s;
}

class FakeRun : public ListingRun {
 public:
  explicit FakeRun(Script s) : s_(std::move(s)) {}
  std::string Read() override {
    if (s_.gate != nullptr && !s_.gate->WaitForNotificationWithTimeout(absl::Seconds(20))) {
      ADD_FAILURE() << "the gate was never opened";
    }
    // A few bytes at a time: the reader sees pieces.
    std::string piece = s_.output.substr(next_, 5);
    next_ += piece.size();
    return piece;
  }
  Status Wait() override { return s_.end; }
  // Half of standard error at the first call, the rest at the next.
  std::string TakeErrors() override {
    const std::size_t n = taken_errors_ ? s_.errors.size() : s_.errors.size() / 2;
    taken_errors_ = true;
    std::string piece = s_.errors.substr(0, n);
    s_.errors.erase(0, n);
    return piece;
  }

 private:
  Script s_;
  std::size_t next_ = 0;
  bool taken_errors_ = false;
};

class VersionsTest : public ::testing::Test {
 protected:
  FileVersions& Make(std::size_t max_running = 2, std::chrono::milliseconds slot_wait = 20s,
                     std::uint64_t max_entries_beneath = 500000) {
    FileVersionsOptions o;
    o.max_entries_beneath = max_entries_beneath;
    o.repo = [] {
      config::RepoSection r;
      r.Endpoint = "s3.example/bucket";
      r.Password = "pw";
      return Result<config::RepoSection>(r);
    };
    o.tuning = [] { return std::vector<std::string>{"--no-cache"}; };
    o.tool.binary_path = [] { return Result<std::string>(std::string("/opt/restic")); };
    o.tool.environ = [](const restic::Repo& r) {
      return std::vector<std::string>{"REPO=" + r.Endpoint};
    };
    o.tool.start = [this](const process::Options& opt) -> Result<std::unique_ptr<ListingRun>> {
      korva::MutexLock lock(&mu_);
      starts_.push_back(opt.args);
      Script s = scripts_.empty() ? Prints("[]") : scripts_.front();
      if (!scripts_.empty()) scripts_.erase(scripts_.begin());
      return std::unique_ptr<ListingRun>(std::make_unique<FakeRun>(std::move(s)));
    };
    o.max_running = max_running;
    o.slot_wait = slot_wait;
    versions_ = std::make_unique<FileVersions>(std::move(o));
    return *versions_;
  }

  // The API server's pages of `tasks_`, in the order given.
  TaskPages Pages() {
    return [this](std::int64_t job, std::int64_t page,
                  std::int64_t per_page) -> Result<List<TaskResult>> {
      korva::MutexLock lock(&mu_);
      EXPECT_EQ(job, 7);
      if (tasks_error_) return *tasks_error_;
      ++pages_read_;
      List<TaskResult> l;
      l.TotalCount = static_cast<std::int64_t>(tasks_.size());
      for (std::size_t i = (page - 1) * per_page; i < tasks_.size() && l.Data.size() < 100u; ++i) {
        l.Data.push_back(tasks_[i]);
      }
      return l;
    };
  }

  void Then(Script s) {
    korva::MutexLock lock(&mu_);
    scripts_.push_back(std::move(s));
  }
  void SetTasks(std::vector<TaskResult> t) {
    korva::MutexLock lock(&mu_);
    tasks_ = std::move(t);
  }
  std::vector<std::vector<std::string>> starts() {
    korva::MutexLock lock(&mu_);
    return starts_;
  }
  // The snapshots a search was asked about.
  static std::vector<std::string> Searched(const std::vector<std::string>& args) {
    std::vector<std::string> ids;
    for (const std::string& a : args) {
      if (a.starts_with("--snapshot=")) ids.push_back(a.substr(11));
    }
    return ids;
  }

  korva::Mutex mu_;
  std::vector<TaskResult> tasks_ ABSL_GUARDED_BY(mu_);
  std::optional<Error> tasks_error_ ABSL_GUARDED_BY(mu_);
  int pages_read_ ABSL_GUARDED_BY(mu_) = 0;
  std::vector<Script> scripts_ ABSL_GUARDED_BY(mu_);
  std::vector<std::vector<std::string>> starts_ ABSL_GUARDED_BY(mu_);
  std::unique_ptr<FileVersions> versions_;
};

constexpr char kPath[] = "/data/r[1]*.txt";
constexpr char kOld[] = "2024-01-01T00:00:00Z";
constexpr char kNew[] = "2024-02-01T10:00:00.5+08:00";

// 130 tasks over two pages, out of time order: five with a snapshot of the
// path (two naming it by a short id, two sharing one), others without one,
// with no snapshot id, or with a snapshot that lacks the path.
std::vector<TaskResult> ManyTasks() {
  std::vector<TaskResult> t;
  for (int i = 0; i < 120; ++i) t.push_back(Task(1000 + i, "", i));
  t.push_back(Task(1, Id('a').substr(0, 8), 10));  // oldest with the path
  t.push_back(Task(2, Id('b'), 20));
  t.push_back(Task(3, Id('c'), 30));  // lacks the path
  t.push_back(Task(4, Id('d'), 40));
  t.push_back(Task(5, Id('d'), 41));  // the same snapshot again
  t.push_back(Task(6, "ABCDEF012", 50));
  t.push_back(Task(7, "abc", 51));
  t.push_back(Task(8, "--snapshot=x", 52));
  t.push_back(Task(9, Id('e').substr(0, 12), 5));  // older than them all
  std::swap(t[0], t[125]);                         // task 6 on the first page
  return t;
}

std::string ManyOutput() {
  return "[" + SnapshotObject(Id('a'), {Match(kPath, 10, kOld)}) + "," +
         SnapshotObject(Id('b'), {Match(kPath, 10, kOld)}) + "," + SnapshotObject(Id('c'), {}) +
         "," + SnapshotObject(Id('d'), {Match(kPath, 12, kNew)}) + "," +
         SnapshotObject(Id('e'), {Match("/data/r[1]*.txt.bak", 1, kOld), Match(kPath, 3, kOld)}) +
         "]\n";
}

TEST_F(VersionsTest, NewestFirstWithChanges) {
  FileVersions& v = Make();
  SetTasks(ManyTasks());
  Then(Prints(ManyOutput()));
  Result<PathVersions> got = v.Versions(Pages(), 7, "/data/./x/../r[1]*.txt");
  ASSERT_TRUE(got.ok()) << got.error().Errmsg;
  EXPECT_EQ(got->Path, kPath);

  struct Want {
    std::int64_t task;
    std::uint64_t size;
    bool changed;
  };
  const std::vector<Want> want = {
      {5, 12, false}, {4, 12, true}, {2, 10, false}, {1, 10, true}, {9, 3, true}};
  ASSERT_EQ(got->Versions.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got->Versions[i].TaskID, want[i].task) << i;
    EXPECT_EQ(got->Versions[i].Size, want[i].size) << i;
    EXPECT_EQ(got->Versions[i].Changed, want[i].changed) << i;
  }
  EXPECT_EQ(got->Versions[3].SnapshotHash, Id('a').substr(0, 8));
  EXPECT_EQ(got->Versions[0].Mtime, *Time::ParseRfc3339(kNew));

  // One search, over each snapshot id once, the path as a pattern after "--".
  ASSERT_EQ(starts().size(), 1u);
  const std::vector<std::string> args = starts()[0];
  EXPECT_THAT(Searched(args),
              ::testing::UnorderedElementsAre(Id('a').substr(0, 8), Id('b'), Id('c'), Id('d'),
                                              Id('e').substr(0, 12)));
  EXPECT_THAT(std::vector<std::string>(args.end() - 2, args.end()),
              ElementsAre("--", R"(/data/r\[1\]\*.txt)"));

  // Times in UTC whatever zone restic wrote them in; unknown ones are the
  // epoch.
  EXPECT_EQ(
      boost::json::serialize(got->Versions[0].ToJson()),
      R"({"task_id":5,"snapshot_hash":")" + Id('d') +
          R"(","time":"2023-11-14T22:54:20Z","size":12,"mtime":"2024-02-01T02:00:00.5Z","changed":false})");
  FileVersion unknown;
  unknown.TaskID = 3;
  EXPECT_EQ(
      boost::json::serialize(unknown.ToJson()),
      R"({"task_id":3,"snapshot_hash":"","time":"1970-01-01T00:00:00Z","size":0,"mtime":"1970-01-01T00:00:00Z","changed":false})");
}

// `n` runs a minute apart (or all at once) with task ids 1..n, the even
// ones with a snapshot of their own (or none), oldest first or newest
// first.
std::vector<TaskResult> Job(int n, bool newest_first, bool same_time = false,
                            bool snapshots = true) {
  std::vector<TaskResult> t;
  for (int i = 1; i <= n; ++i) {
    char hash[16];
    std::snprintf(hash, sizeof hash, "%08x", i);
    t.push_back(Task(i, snapshots && i % 2 == 0 ? hash : "", same_time ? 0 : i));
  }
  if (newest_first) std::reverse(t.begin(), t.end());
  return t;
}

// The snapshots of the `count` newest runs that have one, newest first.
std::vector<std::string> NewestSnapshots(std::vector<TaskResult> t, std::size_t count) {
  std::sort(t.begin(), t.end(), [](const TaskResult& a, const TaskResult& b) {
    return std::tie(a.CreatedAt.instant, a.TaskID) > std::tie(b.CreatedAt.instant, b.TaskID);
  });
  std::vector<std::string> out;
  for (const TaskResult& r : t) {
    if (!r.SnapshotHash.empty() && out.size() < count) out.push_back(r.SnapshotHash);
  }
  return out;
}

// The API server promises no order of a job's task pages: the newest runs
// are read from whichever end holds them, in a few calls however old the
// job is.
TEST_F(VersionsTest, TheNewestRunsInAFewCalls) {
  for (bool newest_first : {false, true}) {
    SCOPED_TRACE(newest_first ? "newest first" : "oldest first");
    SetTasks(Job(5100, newest_first));
    {
      korva::MutexLock lock(&mu_);
      pages_read_ = 0;
      starts_.clear();
    }
    FileVersions& v = Make();
    ASSERT_FALSE(v.Versions(Pages(), 7, kPath).ok());
    ASSERT_EQ(starts().size(), 1u);
    EXPECT_THAT(Searched(starts()[0]),
                ::testing::UnorderedElementsAreArray(NewestSnapshots(Job(5100, false), 200)));
    korva::MutexLock lock(&mu_);
    EXPECT_LE(pages_read_, 5);
  }
}

TEST_F(VersionsTest, TaskPageEdges) {
  struct Case {
    std::string name;
    std::vector<TaskResult> tasks;
    int total_extra = 0;       // the total claims this many runs more
    bool ignore_page = false;  // every page is the first
    int calls;
    std::size_t searched;  // the newest ones with a snapshot
  } cases[] = {
      {"no run", {}, 0, false, 1, 0},
      {"one run", Job(2, false), 0, false, 1, 1},
      {"one full page", Job(100, true), 0, false, 1, 50},
      {"a page and one run", Job(101, false), 0, false, 2, 50},
      {"a page and one run, newest first", Job(101, true), 0, false, 2, 50},
      // Times alike: the task ids tell the order.
      {"same times", Job(5100, false, /*same_time=*/true), 0, false, 5, 200},
      {"same times, newest first", Job(5100, true, true), 0, false, 5, 200},
      // No run left a snapshot: a bounded number of pages.
      {"no snapshots", Job(5100, false, false, /*snapshots=*/false), 0, false, 50, 0},
      // The ends don't tell the order: read from the first page, bounded.
      {"the same page each time", Job(5100, true), 0, true, 50, 50},
      {"the last page is empty", Job(300, false), 200, false, 5, 150},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    TaskPages pages = [&](std::int64_t, std::int64_t page,
                          std::int64_t per_page) -> Result<List<TaskResult>> {
      ++calls;
      if (c.ignore_page) page = 1;
      List<TaskResult> l;
      l.TotalCount = static_cast<std::int64_t>(c.tasks.size()) + c.total_extra;
      for (std::size_t i = (page - 1) * per_page; i < c.tasks.size() && l.Data.size() < 100u; ++i) {
        l.Data.push_back(c.tasks[i]);
      }
      return l;
    };
    {
      korva::MutexLock lock(&mu_);
      starts_.clear();
    }
    FileVersions& v = Make();
    ASSERT_FALSE(v.Versions(pages, 7, kPath).ok());
    EXPECT_EQ(calls, c.calls);
    if (c.searched == 0) {
      EXPECT_TRUE(starts().empty());
      continue;
    }
    ASSERT_EQ(starts().size(), 1u);
    if (c.ignore_page) {
      EXPECT_EQ(Searched(starts()[0]).size(), c.searched);
    } else {
      EXPECT_THAT(Searched(starts()[0]),
                  ::testing::UnorderedElementsAreArray(NewestSnapshots(c.tasks, c.searched)));
    }
  }
}

TEST_F(VersionsTest, AnswersAreCachedBySnapshot) {
  FileVersions& v = Make();
  SetTasks({Task(1, Id('a'), 1), Task(2, Id('b'), 2)});
  Then(Prints("[" + SnapshotObject(Id('a'), {Match(kPath, 1, kOld)}) + "]"));
  ASSERT_TRUE(v.Versions(Pages(), 7, kPath).ok());
  ASSERT_TRUE(v.Versions(Pages(), 7, kPath).ok());
  EXPECT_EQ(starts().size(), 1u);  // the second answer is the cache's
  EXPECT_EQ(v.CachedCount(), 2u);  // a snapshot without the path is an answer too

  // A new run: only its snapshot is searched.
  SetTasks({Task(1, Id('a'), 1), Task(2, Id('b'), 2), Task(3, Id('c'), 3)});
  Then(Prints("[" + SnapshotObject(Id('c'), {Match(kPath, 2, kNew)}) + "]"));
  Result<PathVersions> got = v.Versions(Pages(), 7, kPath);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(starts().size(), 2u);
  EXPECT_THAT(Searched(starts()[1]), ElementsAre(Id('c')));
  EXPECT_EQ(got->Versions.size(), 2u);

  // A removed snapshot (by a prefix of its id) is searched again.
  v.Forget(Id('c').substr(0, 8));
  Then(Prints("[]"));
  got = v.Versions(Pages(), 7, kPath);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(starts().size(), 3u);
  EXPECT_THAT(Searched(starts()[2]), ElementsAre(Id('c')));
  EXPECT_EQ(got->Versions.size(), 1u);

  // A failed search keeps nothing; Clear() forgets everything.
  v.Clear();
  Then(Prints("", Error(code::kInternal, "exit status 1")));
  got = v.Versions(Pages(), 7, kPath);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), Error(code::kInternal, "exit status 1"));
  EXPECT_EQ(v.CachedCount(), 0u);
  Then(Prints("[]"));
  ASSERT_FALSE(v.Versions(Pages(), 7, kPath).ok());
  EXPECT_THAT(Searched(starts().back()),
              ::testing::UnorderedElementsAre(Id('a'), Id('b'), Id('c')));
}

// restic names a snapshot it couldn't load on standard error and goes on:
// such a snapshot is unknown, counted in the answer and not cached. A
// snapshot id it doesn't know is a snapshot removed: nothing there.
TEST_F(VersionsTest, AnUnloadedSnapshotIsUnknownAndNotCached) {
  FileVersions& v = Make();
  SetTasks({Task(1, Id('a'), 1), Task(2, Id('b'), 2), Task(3, Id('c').substr(0, 8), 3),
            Task(4, Id('c').substr(0, 8), 4)});
  Script s = Prints("[" + SnapshotObject(Id('a'), {Match(kPath, 1, kOld)}) + "]");
  s.errors = "Ignoring \"" + Id('b') + "\": no matching ID found for prefix \"" + Id('b') +
             "\"\nIgnoring \"" + Id('c') +
             "\", could not load snapshot: load <snapshot/cccccccccc>: invalid data returned\n";
  Then(s);
  Result<PathVersions> got = v.Versions(Pages(), 7, kPath);
  ASSERT_TRUE(got.ok()) << got.error().Errmsg;
  ASSERT_EQ(got->Versions.size(), 1u);
  EXPECT_EQ(got->Unreadable, 2u);  // two runs of that snapshot
  EXPECT_EQ(boost::json::value_to<std::size_t>(got->ToJson().at("unreadable")), 2u);
  EXPECT_EQ(v.CachedCount(), 2u);

  // Asked again, only that snapshot is searched; now restic reads it.
  Then(Prints("[" + SnapshotObject(Id('c'), {Match(kPath, 2, kNew)}) + "]"));
  got = v.Versions(Pages(), 7, kPath);
  ASSERT_TRUE(got.ok()) << got.error().Errmsg;
  ASSERT_EQ(starts().size(), 2u);
  EXPECT_THAT(Searched(starts()[1]), ElementsAre(Id('c').substr(0, 8)));
  EXPECT_EQ(got->Versions.size(), 3u);
  EXPECT_EQ(got->Unreadable, 0u);

  // Where none that was read holds the path, it isn't "not found".
  SetTasks({Task(1, Id('a'), 1), Task(5, Id('e'), 5)});
  s = Prints("[]");
  s.errors = "Ignoring \"" + Id('e') +
             "\", could not load snapshot: ciphertext verification failed";
  Then(s);
  got = v.Versions(Pages(), 7, "/other");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), SnapshotsUnreadable(1)) << got.error().Errmsg;
}

TEST_F(VersionsTest, OneSearchAtATimeTheOtherIsBusy) {
  FileVersions& v = Make(/*max_running=*/1, /*slot_wait=*/50ms);
  SetTasks({Task(1, Id('a'), 1)});
  korva::Notification gate;
  Then(Prints("[" + SnapshotObject(Id('a'), {Match(kPath, 1, kOld)}) + "]", OkStatus(), &gate));
  std::optional<Result<PathVersions>> first;
  std::thread t([&] { first = v.Versions(Pages(), 7, kPath); });
  ASSERT_TRUE(testing::Eventually([&] { return v.Running() == 1; }));
  Result<PathVersions> second = v.Versions(Pages(), 7, "/other");
  gate.Notify();
  t.join();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), ListingsBusy());
  ASSERT_TRUE(first && first->ok());
  EXPECT_EQ(v.Running(), 0u);
  EXPECT_EQ(starts().size(), 1u);
}

TEST_F(VersionsTest, TooMuchBeneathADirectoryStopsTheSearch) {
  FileVersions& v = Make(2, 20s, /*max_entries_beneath=*/2);
  SetTasks({Task(1, Id('a'), 1), Task(2, Id('b'), 2)});
  std::vector<std::string> dir = {Match("/d", 0, kOld)};
  for (int i = 0; i < 3; ++i) dir.push_back(Match("/d/" + std::to_string(i), 1, kOld));
  Then(Prints("[" + SnapshotObject(Id('a'), dir) + "," + SnapshotObject(Id('b'), dir) + "]"));
  Result<PathVersions> got = v.Versions(Pages(), 7, "/d");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), TooManyEntries("/d"));
  EXPECT_EQ(v.CachedCount(), 0u);

  // Fewer beneath it: the directory's versions.
  Then(Prints("[" + SnapshotObject(Id('a'), {dir[0], dir[1]}) + "]"));
  got = v.Versions(Pages(), 7, "/d");
  ASSERT_TRUE(got.ok()) << got.error().Errmsg;
  EXPECT_EQ(got->Versions.size(), 1u);
}

TEST_F(VersionsTest, Failures) {
  const Error api(code::kInternal, "api server down");
  struct Case {
    std::string path;
    std::optional<Error> tasks_error;
    std::string output;
    Error want;
    std::size_t runs;
  } cases[] = {
      {"data/r.txt", std::nullopt, "[]", Error(code::kBadRequest, "参数错误"), 0},
      {"", std::nullopt, "[]", Error(code::kBadRequest, "参数错误"), 0},
      {std::string("/data/r\0.txt", 12), std::nullopt, "[]", Error(code::kBadRequest, "参数错误"),
       0},
      {"/", std::nullopt, "[]", PathNotFound("/"), 0},
      {"/data/x/", std::nullopt, "[]", PathNotFound("/data/x"), 1},
      {kPath, api, "[]", api, 0},
      {kPath, std::nullopt, "Fatal: oops\n", Error(code::kInternal, "restic find: "), 1},
  };
  for (const Case& c : cases) {
    FileVersions& v = Make();
    {
      korva::MutexLock lock(&mu_);
      starts_.clear();
      tasks_error_ = c.tasks_error;
    }
    SetTasks({Task(1, Id('a'), 1)});
    Then(Prints(c.output));
    Result<PathVersions> got = v.Versions(Pages(), 7, c.path);
    ASSERT_FALSE(got.ok()) << c.path;
    EXPECT_EQ(got.error().Errcode, c.want.Errcode) << c.path;
    EXPECT_EQ(got.error().Errmsg.substr(0, c.want.Errmsg.size()), c.want.Errmsg) << c.path;
    EXPECT_EQ(starts().size(), c.runs) << c.path;
    korva::MutexLock lock(&mu_);
    scripts_.clear();
  }
}

}  // namespace
}  // namespace korva::services

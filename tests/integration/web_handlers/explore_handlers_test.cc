// The explorer's routes in the running console over a stand-in directory
// reader: which paths are taken, the answer written while it is sent, and
// the bound on listings at once.
#include <ctime>
#include <future>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "absl/base/thread_annotations.h"
#include "browse/explore.h"
#include "common/json.h"
#include "common/mutex.h"
#include "console_fixture.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "web/handlers/explore_handlers.h"
#include "web/handlers/routes.h"

namespace korva::testing {
namespace {

namespace bj = boost::json;
using Entries = std::vector<std::pair<std::string, bool>>;

// Answers `entries` for every directory and notes the directories read.
// A directory named in `hold` is read only once `release` is called.
class StandInDisk {
 public:
  explicit StandInDisk(Entries entries, std::string hold = {})
      : entries_(std::move(entries)), hold_(std::move(hold)) {}

  services::DirReader Reader() {
    return [this](const std::string& dir, services::DirListing& out) {
      korva::MutexLock lock(&mu_);
      read_.push_back(dir);
      if (dir == hold_) mu_.Await(korva::Condition(&released_));
      for (const auto& [name, is_dir] : entries_) out.Add(name, is_dir);
      return 0;
    };
  }
  std::vector<std::string> read() {
    korva::MutexLock lock(&mu_);
    return read_;
  }
  void Release() {
    korva::MutexLock lock(&mu_);
    released_ = true;
  }

 private:
  const Entries entries_;
  const std::string hold_;
  korva::Mutex mu_;
  std::vector<std::string> read_ ABSL_GUARDED_BY(mu_);
  bool released_ ABSL_GUARDED_BY(mu_) = false;
};

class ExploreHandlersTest : public ::testing::Test {
 protected:
  void Start(services::DirReader reader, services::ExploreLimits limits = {}) {
    console_.reset();
    explore_ = std::make_unique<services::ExploreServiceImpl>(std::move(reader), limits);
    web::ConsoleOptions o;
    o.routes = web::handlers::ConsoleRoutes(
        {.explore = web::handlers::ExploreDeps{explore_.get(), nullptr}});
    console_ = std::make_unique<TestConsole>(std::move(o));
  }

  HttpResponse Get(const std::string& target) {
    return SignedFetch(console_->port(), "GET", target);
  }

  std::unique_ptr<services::ExploreServiceImpl> explore_;
  std::unique_ptr<TestConsole> console_;
};

TEST_F(ExploreHandlersTest, OnlyAbsolutePathsWithoutNul) {
  StandInDisk disk({{"a", true}});
  Start(disk.Reader());
  constexpr char kRefused[] = R"({"errcode":100400,"errmsg":"参数错误"})";
  struct Case {
    const char* query;
    const char* read;  // the directory listed; null: refused
  } cases[] = {
      {"", "/"},
      {"?dir=", "/"},
      {"?dir=/home/../etc//", "/etc"},
      {"?dir=%2F..%2F", "/"},
      {"?dir=etc", nullptr},
      {"?dir=a/../..", nullptr},
      {"?dir=.", nullptr},
      {"?dir=~/x", nullptr},
      {"?dir=/etc%00/passwd", nullptr},
      {"?dir=/tmp/a%00", nullptr},
      {"?dir=%00", nullptr},
  };
  for (const char* route : {"/v1/explore", "/v1/explore2"}) {
    for (const Case& c : cases) {
      const std::size_t before = disk.read().size();
      HttpResponse r = Get(route + std::string(c.query));
      if (c.read == nullptr) {
        EXPECT_EQ(r.status, 400) << route << c.query;
        EXPECT_EQ(r.body, kRefused) << route << c.query;
        EXPECT_EQ(disk.read().size(), before) << route << c.query;
      } else {
        EXPECT_EQ(r.status, 200) << route << c.query << " " << r.body;
        ASSERT_EQ(disk.read().size(), before + 1) << route << c.query;
        EXPECT_EQ(disk.read().back(), c.read) << route << c.query;
      }
    }
  }
}

// The answer is made while it is sent: it must be the envelope, byte for
// byte, that the entries' records make, whatever the names hold.
TEST_F(ExploreHandlersTest, LargeListingAnswersTheWholeEnvelope) {
  Entries entries;
  const std::string odd[] = {"quote\"d", "back\\slash",       "tab\there", "nl\nx",
                             "\x01\x1f", "\xc3\xa9t\xc3\xa9", "\xff\xfe",  std::string(255, 'n'),
                             "</script>"};
  for (int i = 0; i < 20000; ++i) {
    std::string name = "d" + std::to_string(i);
    if (i % 7 == 0) name += odd[static_cast<std::size_t>(i / 7) % std::size(odd)];
    entries.emplace_back(std::move(name), i % 3 != 0);
  }
  StandInDisk disk(entries);
  Start(disk.Reader());

  for (const std::string dir : {"/", "/srv/many"}) {
    Result<std::vector<FileInfo>> all = explore_->Explore(dir);
    ASSERT_TRUE(all.ok());
    bj::array dirs;
    for (const FileInfo& f : *all) {
      if (f.IsDir) dirs.push_back(json::ToJson(f));
    }
    struct Case {
      std::string route;
      std::string want;
    } cases[] = {
        {"/v1/explore", Response::Success(json::ToJsonArray(*all)).Body()},
        {"/v1/explore2", Response::Success(std::move(dirs)).Body()},
    };
    for (const Case& c : cases) {
      HttpResponse r = Get(c.route + "?dir=" + dir);
      EXPECT_EQ(r.status, 200) << c.route << dir;
      EXPECT_EQ(r.Header("Content-Length"), std::to_string(c.want.size())) << c.route << dir;
      EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
      // Compared whole: a mismatch would print megabytes.
      EXPECT_TRUE(r.body == c.want)
          << c.route << dir << ": " << r.body.size() << " bytes, want " << c.want.size();
    }
  }

  // An empty directory.
  StandInDisk empty({});
  Start(empty.Reader());
  for (const char* route : {"/v1/explore", "/v1/explore2"}) {
    EXPECT_EQ(Get(route).body, R"({"errcode":0,"errmsg":"success","data":[]})");
  }
}

TEST_F(ExploreHandlersTest, ListingsAtOnceAreBounded) {
  StandInDisk disk({{"a", true}}, /*hold=*/"/slow");
  Start(disk.Reader(), {.at_once = 1, .wait = std::chrono::milliseconds(200)});
  auto slow = std::async(std::launch::async, [this] { return Get("/v1/explore?dir=/slow"); });
  ASSERT_TRUE(Eventually([&] { return disk.read().size() == 1; }));

  // The one slot is taken: another request waits its while, then is
  // refused without reading anything.
  HttpResponse busy = Get("/v1/explore2?dir=/other");
  EXPECT_EQ(busy.status, 500);
  EXPECT_EQ(busy.body, R"({"errcode":100500,"errmsg":"系统繁忙请稍后再试"})");
  EXPECT_EQ(disk.read().size(), 1u);

  disk.Release();
  EXPECT_EQ(slow.get().status, 200);
  // Once answered, the slot is free again.
  HttpResponse after = Get("/v1/explore2?dir=/other");
  EXPECT_EQ(after.status, 200) << after.body;
}

}  // namespace
}  // namespace korva::testing

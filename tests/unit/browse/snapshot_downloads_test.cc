// Downloads over a stand-in restic: a fake child whose standard output is a
// pipe the test writes.
#include "browse/download.h"

#include <fcntl.h>
#include <locale.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "absl/strings/escaping.h"
#include "activity/repo_activity.h"
#include "common/mutex.h"
#include "support/eventually.h"
#include "support/fake_process.h"
#include "support/temp_dir.h"

namespace korva::services {
namespace {

using ::testing::ElementsAre;
using testing::Eventually;
using testing::FakeChild;
using testing::FakeLauncher;
using testing::FakeScript;
using namespace std::chrono_literals;

constexpr char kId[] = "6c17fbfd";
constexpr char kRepo[] = "/repo";

// The downloads with a fake restic; `writer(i)` is the other end of the
// i-th child's standard output.
class DownloadsTest : public ::testing::Test {
 protected:
  ~DownloadsTest() override {
    launcher_->KillAll();
    downloads_.reset();
    korva::MutexLock lock(&mu_);
    for (int fd : writers_) {
      if (fd >= 0) ::close(fd);
    }
  }

  void Make(std::size_t max_running = 4, std::chrono::milliseconds stall = {},
            process::ThreadStarter threads = {}) {
    launcher_->Script("dump", FakeScript::Runs());
    SnapshotDownloadsOptions o;
    o.repo = [] {
      config::RepoSection r;
      r.Endpoint = kRepo;
      return Result<config::RepoSection>(r);
    };
    o.tuning = [] { return std::vector<std::string>{"--no-cache"}; };
    o.repos = &activity_;
    o.tool.binary_path = [] { return Result<std::string>("/usr/bin/restic"); };
    o.tool.environ = [](const restic::Repo&) { return std::vector<std::string>{}; };
    o.tool.start = [this](const process::Options& opts) -> Result<DumpChild> {
      Result<std::unique_ptr<process::Handle>> h = launcher_->Start(opts);
      if (!h.ok()) return h.error();
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return FromError("pipe");
      korva::MutexLock lock(&mu_);
      writers_.push_back(fds[1]);
      return DumpChild{std::move(*h), fds[0]};
    };
    o.stall = stall;
    o.kill_grace = 20ms;
    o.max_running = max_running;
    o.threads = std::move(threads);
    downloads_ = std::make_unique<SnapshotDownloads>(std::move(o));
  }

  std::unique_ptr<DumpStream> MustStart(const std::string& path = "/a", bool folder = false) {
    Result<std::unique_ptr<DumpStream>> s = downloads_->Start(kId, path, folder);
    EXPECT_TRUE(s.ok()) << s.error().Errmsg;
    return s.ok() ? std::move(*s) : nullptr;
  }

  void Write(std::size_t i, const std::string& bytes) {
    int fd;
    {
      korva::MutexLock lock(&mu_);
      fd = writers_.at(i);
    }
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void CloseWriter(std::size_t i) {
    korva::MutexLock lock(&mu_);
    ::close(writers_.at(i));
    writers_.at(i) = -1;
  }
  std::shared_ptr<FakeChild> Child() { return launcher_->WaitForChild("dump", 10s); }

  // Everything the stream gives until it ends, waiting as the console does.
  static std::string Drain(DumpStream& s) {
    std::string out;
    for (;;) {
      const std::size_t before = out.size();
      if (!s.Next(out)) return out;
      if (out.size() != before) continue;
      std::atomic<bool> woken{false};
      if (s.Waiting([&woken] { woken = true; })) {
        if (!Eventually([&] { return woken.load(); }, 30s)) return out + "<never woken>";
      }
    }
  }

  std::shared_ptr<FakeLauncher> launcher_ = std::make_shared<FakeLauncher>();
  RepoActivity activity_;
  korva::Mutex mu_;
  std::vector<int> writers_;
  std::unique_ptr<SnapshotDownloads> downloads_;
};

TEST_F(DownloadsTest, GivesWhatResticWritesAndTellsWhetherItEndedWell) {
  struct Case {
    const char* name;
    process::ExitStatus exit;
    bool failed;
  } cases[] = {
      {"exits 0", {0, 0}, false},
      {"exits 1", {1, 0}, true},
      {"killed", {-1, SIGKILL}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    launcher_ = std::make_shared<FakeLauncher>();
    writers_.clear();
    Make();
    std::unique_ptr<DumpStream> s = MustStart("/docs/a.bin");
    ASSERT_TRUE(s);
    std::shared_ptr<FakeChild> child = Child();
    ASSERT_TRUE(child);
    EXPECT_THAT(child->options().args,
                ElementsAre("dump", "--no-lock", "-o s3.list-objects-v1=true", "--no-cache", "--",
                            kId, "/docs/a.bin"));
    EXPECT_TRUE(activity_.Busy(kRepo));

    std::string nothing;
    EXPECT_TRUE(s->Next(nothing));  // nothing ready yet: no wait
    EXPECT_EQ(nothing, "");
    std::thread restic([&] {
      Write(0, "first ");
      Write(0, "second");
      CloseWriter(0);
      child->End(c.exit);
    });
    EXPECT_EQ(Drain(*s), "first second");
    restic.join();
    EXPECT_EQ(s->Failed(), c.failed);
    EXPECT_FALSE(s->Waiting([] {}));  // ended: nothing to wait for
    EXPECT_TRUE(Eventually([&] { return downloads_->Running() == 0; }, 30s));
    EXPECT_FALSE(activity_.Busy(kRepo));
    s.reset();
    downloads_.reset();
  }
}

TEST_F(DownloadsTest, AtMostMaxRunningAndAStreamThatGoesStopsRestic) {
  Make(/*max_running=*/1);
  std::unique_ptr<DumpStream> first = MustStart();
  ASSERT_TRUE(first);
  std::shared_ptr<FakeChild> child = Child();
  ASSERT_TRUE(child);

  Result<std::unique_ptr<DumpStream>> second = downloads_->Start(kId, "/b", false);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Errcode, code::kInternal);
  EXPECT_EQ(second.error().Errmsg, "系统繁忙请稍后再试");
  EXPECT_EQ(launcher_->Starts().size(), 1u);

  // The client went away: restic, which doesn't stop on an interrupt, is
  // killed after the grace period; its place and registration go.
  first.reset();
  ASSERT_TRUE(Eventually([&] { return child->ended(); }, 30s));
  EXPECT_GE(child->interrupts(), 1);
  EXPECT_TRUE(child->killed());
  EXPECT_TRUE(Eventually([&] { return downloads_->Running() == 0; }, 30s));
  EXPECT_FALSE(activity_.Busy(kRepo));
  EXPECT_TRUE(MustStart("/c"));

  // An id that is not one never reaches restic.
  Result<std::unique_ptr<DumpStream>> bad = downloads_->Start("--help", "/a", false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Errcode, code::kNotFound);
  EXPECT_EQ(launcher_->Starts().size(), 2u);
}

TEST_F(DownloadsTest, ASilentResticStallsButASlowClientDoesNot) {
  // The period leaves a loaded machine room to run the reader, which
  // counts restic's wait for the client a few times per period.
  Make(4, /*stall=*/400ms);
  // A client that reads nothing for several stall periods while restic
  // has written more than the download holds: restic waits for the
  // client, which is no stall.
  std::unique_ptr<DumpStream> slow = MustStart("/big");
  ASSERT_TRUE(slow);
  std::shared_ptr<FakeChild> slow_child = Child();
  ASSERT_TRUE(slow_child);
  const std::string big(3 << 20, 'x');
  std::thread restic([&] {
    Write(0, big);
    // Ends as a process does: gone by the time its output closes.
    slow_child->End({0, 0});
    CloseWriter(0);
  });
  std::this_thread::sleep_for(1600ms);
  EXPECT_FALSE(slow_child->killed());
  EXPECT_EQ(Drain(*slow).size(), big.size());
  restic.join();
  EXPECT_FALSE(slow->Failed());

  // restic that prints nothing is stopped and the download fails.
  std::unique_ptr<DumpStream> silent = MustStart("/silent");
  ASSERT_TRUE(silent);
  EXPECT_EQ(Drain(*silent), "");
  EXPECT_TRUE(silent->Failed());
}

// What the console may still answer before its head: restic's first bytes
// or its good end let the download go on; a failure before any byte is
// the answer.
TEST_F(DownloadsTest, AwaitFirstGivesTheFailureBeforeAnyByte) {
  const std::string no_path = "cannot dump file: path \"/a\" not found in snapshot\n";
  const std::string no_key = "unable to open repo\nFatal: wrong password or no key found\n\n";
  struct Case {
    const char* name;
    bool folder;
    std::string out;  // what restic writes
    std::string err;  // and says
    process::ExitStatus exit;
    std::int64_t errcode;  // 0: OK
    std::string errmsg;
  } cases[] = {
      {"bytes, then a failure", false, "abc", "Fatal: broke\n", {1, 0}, 0, ""},
      {"an empty file", false, "", "", {0, 0}, 0, ""},
      {"no such file", false, "", no_path, {1, 0}, code::kNotFound, "文件不存在"},
      {"no such folder", true, "", no_path, {1, 0}, code::kNotFound, "文件不存在"},
      {"another failure",
       false,
       "",
       no_key,
       {1, 0},
       code::kInternal,
       "restic dump: Fatal: wrong password or no key found"},
      {"killed, silent",
       false,
       "",
       "",
       {-1, SIGKILL},
       code::kInternal,
       "restic dump: signal: killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    launcher_ = std::make_shared<FakeLauncher>();
    writers_.clear();
    Make();
    launcher_->Script("dump", FakeScript::Runs("", c.err));
    std::unique_ptr<DumpStream> s = MustStart("/a", c.folder);
    ASSERT_TRUE(s);
    std::shared_ptr<FakeChild> child = Child();
    ASSERT_TRUE(child);
    if (!c.out.empty()) {
      Write(0, c.out);
      // Bytes came: the head may go while restic still runs.
      EXPECT_TRUE(s->AwaitFirst().ok());
    }
    CloseWriter(0);
    child->End(c.exit);
    Status first = s->AwaitFirst();
    if (c.errcode == 0) {
      EXPECT_TRUE(first.ok()) << first.error().Errmsg;
    } else {
      ASSERT_FALSE(first.ok());
      EXPECT_EQ(first.error().Errcode, c.errcode);
      EXPECT_EQ(first.error().Errmsg, c.errmsg);
    }
    EXPECT_EQ(Drain(*s), c.out);
    s.reset();
    downloads_.reset();
  }
}

// Near the thread limit a download that can't have its reader or its
// stall timer fails alone, restic killed and its place given back; one
// whose stop can't be timed kills restic at once.
TEST_F(DownloadsTest, ADownloadWithoutItsThreadsFailsAlone) {
  for (int fails_at : {1, 2}) {  // the stall timer's thread, the reader's
    SCOPED_TRACE(fails_at);
    launcher_ = std::make_shared<FakeLauncher>();
    writers_.clear();
    auto made = std::make_shared<std::atomic<int>>(0);
    Make(1, /*stall=*/std::chrono::minutes(10), [made, fails_at](std::function<void()> body) {
      if (++*made == fails_at) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      return std::thread(std::move(body));
    });
    Result<std::unique_ptr<DumpStream>> s = downloads_->Start(kId, "/a", false);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Errcode, code::kInternal);
    EXPECT_THAT(s.error().Errmsg, ::testing::HasSubstr("no thread"));
    std::shared_ptr<FakeChild> child = Child();
    ASSERT_TRUE(child);
    EXPECT_TRUE(Eventually([&] { return child->killed(); }, 30s));
    EXPECT_FALSE(activity_.Busy(kRepo));
    EXPECT_EQ(downloads_->Running(), 0u);
    downloads_.reset();
  }

  // No stall limit: the stop needs a thread of its own to time it.
  launcher_ = std::make_shared<FakeLauncher>();
  writers_.clear();
  auto made = std::make_shared<std::atomic<int>>(0);
  Make(1, {}, [made](std::function<void()> body) {
    if (++*made > 1) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::thread(std::move(body));
  });
  std::unique_ptr<DumpStream> s = MustStart("/a");
  ASSERT_TRUE(s);
  std::shared_ptr<FakeChild> child = Child();
  ASSERT_TRUE(child);
  s.reset();  // the client went away
  EXPECT_TRUE(Eventually([&] { return child->killed(); }, 30s));
  EXPECT_EQ(child->interrupts(), 0);
  EXPECT_TRUE(Eventually([&] { return downloads_->Running() == 0; }, 30s));
  EXPECT_FALSE(activity_.Busy(kRepo));
}

// A tar as restic writes it: each entry a name and its bytes ("/" at the
// end: a folder).
std::string Tar(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_none(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* o, const void* b, size_t n) -> la_ssize_t {
        static_cast<std::string*>(o)->append(static_cast<const char*>(b), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& [name, bytes] : entries) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_copy_pathname(e, name.c_str());
    const bool dir = name.back() == '/';
    archive_entry_set_filetype(e, dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e, dir ? 0755 : 0644);
    archive_entry_set_size(e, dir ? 0 : static_cast<la_int64_t>(bytes.size()));
    archive_write_header(a, e);
    if (!dir) archive_write_data(a, bytes.data(), bytes.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A zip's entries: name to bytes; "<bad zip>" when it can't be read whole.
std::map<std::string, std::string> Unzip(const std::string& zip) {
  // Names marked as UTF-8 are read as such under a UTF-8 locale, as an
  // unpacking program's; the others are taken as bytes.
  const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (utf8 == nullptr) return {{"<no UTF-8 locale>", ""}};
  const locale_t before = ::uselocale(utf8);
  struct Restore {
    locale_t before, utf8;
    ~Restore() {
      ::uselocale(before);
      ::freelocale(utf8);
    }
  } restore{before, utf8};
  std::map<std::string, std::string> got;
  struct archive* a = archive_read_new();
  archive_read_support_format_zip_seekable(a);
  if (archive_read_open_memory(a, zip.data(), zip.size()) != ARCHIVE_OK) return {{"<bad zip>", ""}};
  struct archive_entry* e;
  int r;
  // A name that isn't the locale's is a warning: its bytes are kept.
  while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
    const char* name = archive_entry_pathname(e);
    std::string& bytes = got[name != nullptr ? name : "<no name>"];
    char buf[4096];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0)
      bytes.append(buf, static_cast<std::size_t>(n));
    if (n < 0) got["<bad zip>"] = archive_error_string(a);
  }
  if (r != ARCHIVE_EOF) got["<bad zip>"] = archive_error_string(a);
  archive_read_free(a);
  return got;
}

// Whether the zip's first entry named `name` is marked as UTF-8 (bit 11 of
// its local header's flags).
bool MarkedUtf8(const std::string& zip, const std::string& name) {
  const std::size_t at = zip.find(name);
  if (at == std::string::npos || at < 30 || zip.compare(at - 30, 4, "PK\x03\x04") != 0) {
    ADD_FAILURE() << name << ": no local header";
    return false;
  }
  return (static_cast<unsigned char>(zip[at - 30 + 7]) & 0x08) != 0;
}

// A folder comes as a zip whose entries start at the folder's own name (the
// whole snapshot's at the top, without the leading slash); names keep
// their bytes, UTF-8 or not.
TEST_F(DownloadsTest, AFolderComesAsAZipFromItsOwnName) {
  const std::string big(300 * 1024, 'z');  // more than one piece
  const std::string tar = Tar({{"srv/data/reports/", ""},
                               {"srv/data/reports/a.txt", "alpha"},
                               {"srv/data/reports/sub/", ""},
                               {"srv/data/reports/sub/big.bin", big},
                               {"srv/data/reports/名 \"q\".txt", "utf-8"},
                               {"srv/data/reports/bad\xff\xfe.txt", "bytes"}});
  struct Case {
    const char* path;
    std::map<std::string, std::string> zip;
  } cases[] = {
      {"/srv/data/reports",
       {{"reports/", ""},
        {"reports/a.txt", "alpha"},
        {"reports/sub/", ""},
        {"reports/sub/big.bin", big},
        {"reports/名 \"q\".txt", "utf-8"},
        {"reports/bad\xff\xfe.txt", "bytes"}}},
      {"/",
       {{"srv/data/reports/", ""},
        {"srv/data/reports/a.txt", "alpha"},
        {"srv/data/reports/sub/", ""},
        {"srv/data/reports/sub/big.bin", big},
        {"srv/data/reports/名 \"q\".txt", "utf-8"},
        {"srv/data/reports/bad\xff\xfe.txt", "bytes"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    launcher_ = std::make_shared<FakeLauncher>();
    writers_.clear();
    Make();
    std::unique_ptr<DumpStream> s = MustStart(c.path, /*folder=*/true);
    ASSERT_TRUE(s);
    std::shared_ptr<FakeChild> child = Child();
    ASSERT_TRUE(child);
    EXPECT_THAT(child->options().args,
                ElementsAre("dump", "--no-lock", "-o s3.list-objects-v1=true", "--archive=tar",
                            "--no-cache", "--", kId, c.path));
    std::thread restic([&] {
      Write(0, tar);
      CloseWriter(0);
      child->End({0, 0});
    });
    const std::string zip = Drain(*s);
    restic.join();
    EXPECT_FALSE(s->Failed());
    const std::map<std::string, std::string> got = Unzip(zip);
    EXPECT_TRUE(got == c.zip) << [&] {
      std::string names;
      for (const auto& [name, bytes] : got) names += absl::CEscape(name) + " ";
      return names;
    }();
    // UTF-8 names are marked so; other bytes are not passed off as UTF-8.
    const std::string top = c.path == std::string("/") ? "srv/data/reports/" : "reports/";
    EXPECT_TRUE(MarkedUtf8(zip, top + "名 \"q\".txt"));
    EXPECT_FALSE(MarkedUtf8(zip, top + "bad\xff\xfe.txt"));
    s.reset();
    downloads_.reset();
  }
}

// A restic that fails after its tar, or part-way, leaves the zip without
// its directory: the download failed, never a zip that looks whole.
TEST_F(DownloadsTest, AFolderWhoseResticFailsIsNoWholeZip) {
  const std::string tar = Tar({{"d/a.txt", std::string(200 * 1024, 'a')}});
  for (std::size_t cut : {tar.size(), tar.size() / 2}) {
    SCOPED_TRACE(cut);
    launcher_ = std::make_shared<FakeLauncher>();
    writers_.clear();
    Make();
    std::unique_ptr<DumpStream> s = MustStart("/d", /*folder=*/true);
    ASSERT_TRUE(s);
    std::shared_ptr<FakeChild> child = Child();
    ASSERT_TRUE(child);
    std::thread restic([&] {
      Write(0, tar.substr(0, cut));
      CloseWriter(0);
      child->End({1, 0});
    });
    const std::string zip = Drain(*s);
    restic.join();
    EXPECT_TRUE(s->Failed());
    EXPECT_EQ(zip.find("PK\x05\x06"), std::string::npos) << "the zip's directory went out";
    s.reset();
    downloads_.reset();
  }
}

}  // namespace
}  // namespace korva::services

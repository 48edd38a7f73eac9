// Listings kept on disk: their files, what is refused, the bound, and the
// snapshot listing and the runs listed ahead that use them.
#include "browse/listing_store.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "browse/listing_ahead.h"
#include "common/mutex.h"

namespace korva::services {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// The two addresses differ only in their last letter, so a test can keep the same snapshot id
// under both and tell whether the repository is part of what identifies a file.
constexpr char kRepo[] = "s3:https://store/bucket/a";
constexpr char kOtherRepo[] = "s3:https://store/bucket/b";

// A full id is 64 characters. Repeating one character means any prefix of Id('a') fits that id and
// can't fit Id('b'), so the shortened spellings used below are unambiguous.
std::string Id(char digit) { return std::string(64, digit); }

// restic's output for a snapshot: folders with and without lines of their
// own, a name apart from its path, a kind this code doesn't know.
std::vector<std::string> Output(const std::string& id, int files = 120) {
  // This line comes first because it carries the snapshot's id, which Build later takes from the
  // reader.
  std::vector<std::string> lines = {R"({"struct_type":"snapshot","id":")" + id +
                                    R"(","paths":["/src"]})"};
  // Only /src gets a line of its own. The folders d0 to d6 appear solely inside file paths, so the
  // listing has to derive them.
  lines.push_back(R"({"name":"src","type":"dir","path":"/src","mtime":"2024-01-01T00:00:00Z"})");
  // Folder, size and day all follow from i: for i = 10 the path is /src/d3/f10, the size 101 and
  // the day 2024-02-02. The remainder by 9 keeps the day a single digit, which the "2024-02-0"
  // prefix needs.
  for (int i = 0; i < files; ++i) {
    const std::string dir = "/src/d" + std::to_string(i % 7);
    lines.push_back(R"({"name":"f)" + std::to_string(i) + R"(","type":"file","path":")" + dir +
                    "/f" + std::to_string(i) + R"(","size":)" + std::to_string(i * 10 + 1) +
                    R"(,"mtime":"2024-02-0)" + std::to_string(1 + i % 9) + R"(T10:00:00Z"})");
  }
  lines.push_back(R"({"name":"other name","type":"symlink","path":"/src/link"})");
  // The name of this unknown type is stored in the kept file too; the case "an entry beyond the
  // text store" counts its length to find an offset, so changing it here means changing it there.
  lines.push_back(R"({"name":"w","type":"whiteout","path":"/src/w"})");
  return lines;
}

// Runs the lines through the real reader and builder, so tests compare against what a restic run
// would give. The builder is declared before the reader because the reader's callback refers to
// it, and the id can only be set once the reader has seen the snapshot line.
std::shared_ptr<const Listing> Build(const std::string& id, int files = 120) {
  ListingBuilder b;
  restic::LsReader reader([&b](const restic::LsEntry* e) { b.Add(e); });
  for (const std::string& line : Output(id, files)) reader.Feed(line + "\n");
  reader.Finish();
  b.SetSnapshotId(reader.snapshot_id());
  return b.Finish();
}

// Everything a console can ask of a listing.
void ExpectSame(const Listing& a, const Listing& b) {
  // Totals and page counts are asserted first because the loop below uses a's page count to ask
  // both listings. A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_EQ(a.total(), b.total());
  ASSERT_EQ(a.pages(), b.pages());
  EXPECT_EQ(a.snapshot_id(), b.snapshot_id());
  for (std::int64_t p = 1; p <= a.pages(); ++p) EXPECT_EQ(a.Page(p), b.Page(p)) << p;
  std::vector<std::string> folders = {"/", "/src"};
  for (int d = 0; d < 7; ++d) folders.push_back("/src/d" + std::to_string(d));
  for (const std::string& f : folders) {
    for (FolderSort s : {FolderSort::kName, FolderSort::kSize, FolderSort::kTime}) {
      std::optional<FolderPage> x = a.Folder(f, s, 1), y = b.Folder(f, s, 1);
      // Both folders must exist and have equally many entries before the loop indexes into them;
      // otherwise it would read past the shorter one.
      ASSERT_TRUE(x && y) << f;
      ASSERT_EQ(x->total, y->total) << f;
      ASSERT_EQ(x->entries.size(), y->entries.size()) << f;
      for (std::size_t i = 0; i < x->entries.size(); ++i) {
        EXPECT_EQ(x->entries[i].file, y->entries[i].file);
        EXPECT_EQ(x->entries[i].files, y->entries[i].files);
        EXPECT_EQ(x->entries[i].bytes, y->entries[i].bytes);
      }
    }
  }
  EXPECT_EQ(a.Search(SearchPattern("f1*"), 1).entries, b.Search(SearchPattern("f1*"), 1).entries);
}

// Binary mode keeps the bytes exact. A file that can't be opened gives an empty string, not an
// error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the content in place, behind the store's back. The stream closes on return, so the
// bytes are in the file before a following Open looks for it.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // A directory iterator gives names in no fixed order, while ElementsAre compares position by
  // position.
  std::sort(names.begin(), names.end());
  return names;
}

class ListingStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/listing-store-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Only the name is set here. The folder itself comes from opening a store, which is why tests
    // call Open before they write files into it or list it.
    dir_ = root_ + "/listings";
  }
  void TearDown() override {
    // The store goes before its folder, so that it isn't still working on files while they are
    // removed.
    store_.reset();
    fs::remove_all(root_);
  }

  // Stands for a restart: the files stay, everything held in memory goes. A reference returned by
  // an earlier call is dead afterwards, so take paths from the old store before calling again.
  ListingStore& Open(std::uint64_t budget = kDefaultListingDiskBudget,
                     std::function<bool(int, std::string_view)> write = files::WriteAll) {
    // Without this reset the assignment below would construct the new store while the old one
    // still existed, and two stores would share one folder for a moment.
    store_.reset();
    store_ = std::make_unique<ListingStore>(
        ListingStoreOptions{.dir = dir_, .budget_bytes = budget, .write = std::move(write)});
    return *store_;
  }

  std::string root_, dir_;
  std::unique_ptr<ListingStore> store_;
};

TEST_F(ListingStoreTest, AListingKeptIsReadBackWholeAfterARestartByAnySpellingOfItsId) {
  const std::shared_ptr<const Listing> listing = Build(Id('a'));
  ListingStore& store = Open();
  store.Keep(kRepo, listing);
  // Keep hands the listing to a background write and returns; Flush waits for that write. Counts
  // and files are only settled after it.
  store.Flush();
  ASSERT_EQ(store.Files(), 1u);

  // The folder and the file are the host's own: for root only.
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions along with setuid, setgid and
  // sticky, so an extra special bit would fail the test as well.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(store.PathOf(kRepo, Id('a')).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), store.Bytes());

  ListingStore& again = Open();
  EXPECT_EQ(again.Files(), 1u);
  EXPECT_TRUE(again.Has(kRepo, Id('a').substr(0, 8)));
  std::shared_ptr<const Listing> back = again.Load(kRepo, Id('a').substr(0, 8));
  ASSERT_NE(back, nullptr);
  ExpectSame(*listing, *back);
  // Resident: no more than the listing made by restic's output.
  EXPECT_LE(back->MemoryBytes(), listing->MemoryBytes());

  // Another repository's snapshot of the same id is another listing.
  EXPECT_FALSE(again.Has(kOtherRepo, Id('a')));
  EXPECT_EQ(again.Load(kOtherRepo, Id('a')), nullptr);
  EXPECT_EQ(again.Files(), 1u);
}

TEST_F(ListingStoreTest, AFileThatIsNotWholeOrNotOfTheSnapshotIsDeletedAndNeverServed) {
  const std::shared_ptr<const Listing> listing = Build(Id('a'));
  const std::string good = ListingStore::Encode(kRepo, *listing);
  const std::size_t header = sizeof(ListingFileHeader);
  // Changes one header field and then reseals the bytes, so that the refusal has to come from
  // checking the field itself. The flipped cases are left unsealed on purpose.
  auto resealed = [](std::string bytes, std::function<void(ListingFileHeader&)> change) {
    ListingFileHeader h;
    std::memcpy(&h, bytes.data(), sizeof(h));
    change(h);
    std::memcpy(bytes.data(), &h, sizeof(h));
    ListingStore::Reseal(bytes);
    return bytes;
  };
  auto flipped = [&good](std::size_t at) {
    std::string bytes = good;
    // An exclusive or with a nonzero value changes the byte whatever it held, so a flipped case
    // can't end up equal to the good bytes.
    bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
    return bytes;
  };
  struct Case {
    const char* what;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"cut in the header", good.substr(0, header / 2)},
      {"cut in the body", good.substr(0, good.size() / 2)},
      {"one byte short", good.substr(0, good.size() - 1)},
      {"one byte more", good + "x"},
      {"a byte flipped in the entries", flipped(header + 64 + 200)},
      {"a byte flipped in the packed text", flipped(good.size() - 20)},
      {"a byte flipped in the header", flipped(offsetof(ListingFileHeader, pages))},
      {"another format version",
       resealed(good, [](ListingFileHeader& h) { h.version = kListingFileVersion + 1; })},
      {"another entry count",
       resealed(good, [](ListingFileHeader& h) { h.entries -= 1; })},
      {"another entry and child count", resealed(good,
                                                 [](ListingFileHeader& h) {
                                                   // An entry takes 24 bytes and a child 4, so the body
                                                   // size drops by 28 and the header agrees with
                                                   // itself. What remains wrong is that the file still
                                                   // holds 28 bytes more than the header accounts for.
                                                   h.entries -= 1;
                                                   h.children -= 1;
                                                   h.body_bytes -= 24 + 4;
                                                 })},
      {"another snapshot", ListingStore::Encode(kRepo, *Build(Id('b')))},
      {"another repository", ListingStore::Encode(kOtherRepo, *listing)},
      {"an entry beyond the text store", [&] {
         std::string bytes = good;
         // The first entry's offset (after the id and the one kind's name).
         const std::size_t at = header + 64 + 4 + std::strlen("whiteout") + 8;
         // About two billion, far beyond the text of this small listing. It is copied with memcpy
         // since the position needn't be aligned for a 32-bit value.
         const std::uint32_t far = 0x7fffffff;
         std::memcpy(bytes.data() + at, &far, sizeof(far));
         ListingStore::Reseal(bytes);
         return bytes;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The first store provides the folder and the file's path; the second one, opened after the
    // write, finds the file as it would at a start.
    ListingStore& store = Open();
    const std::string path = store.PathOf(kRepo, Id('a'));
    WriteFile(path, c.bytes);
    ListingStore& restarted = Open();
    // Has is true in each case, even for the empty file: starting up doesn't judge the content.
    // Load does, and it also deletes the file and takes it out of the counts.
    ASSERT_TRUE(restarted.Has(kRepo, Id('a')));
    EXPECT_EQ(restarted.Load(kRepo, Id('a')), nullptr);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(restarted.Files(), 0u);
    EXPECT_EQ(restarted.Bytes(), 0u);
  }
  // The good bytes themselves are served: the table changes one thing each.
  ListingStore& store = Open();
  WriteFile(store.PathOf(kRepo, Id('a')), good);
  ListingStore& restarted = Open();
  ASSERT_NE(restarted.Load(kRepo, Id('a')), nullptr);
}

TEST_F(ListingStoreTest, TheLeastRecentlyUsedGoFirstAlsoAfterARestart) {
  const auto a = Build(Id('a')), b = Build(Id('b')), c = Build(Id('c'));
  // The three listings differ only in the repeated character of their ids, so their files are
  // equally large and one size serves for all the sums below.
  const std::uint64_t one = ListingStore::Encode(kRepo, *a).size();
  // With files of 4000 bytes the bound would be 10000: two take 8000 and fit, a third makes 12000
  // and pushes one out.
  ListingStore& store = Open(2 * one + one / 2);  // room for two
  store.Keep(kRepo, a);
  store.Flush();
  store.Keep(kRepo, b);
  store.Flush();
  ASSERT_NE(store.Load(kRepo, Id('a')), nullptr);  // a used after b
  store.Keep(kRepo, c);
  store.Flush();
  EXPECT_TRUE(store.Has(kRepo, Id('a')));
  EXPECT_FALSE(store.Has(kRepo, Id('b')));
  EXPECT_TRUE(store.Has(kRepo, Id('c')));
  EXPECT_FALSE(fs::exists(store.PathOf(kRepo, Id('b'))));
  EXPECT_EQ(store.Bytes(), 2 * one);

  // After a restart the modification times tell the order; a smaller
  // bound drops the older.
  const timespec older[2] = {{1000, 0}, {1000, 0}}, newer[2] = {{2000, 0}, {2000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, store.PathOf(kRepo, Id('c')).c_str(), older, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, store.PathOf(kRepo, Id('a')).c_str(), newer, 0), 0);
  ListingStore& smaller = Open(one + one / 2);
  EXPECT_TRUE(smaller.Has(kRepo, Id('a')));
  EXPECT_FALSE(smaller.Has(kRepo, Id('c')));
  EXPECT_THAT(Names(dir_), ElementsAre(fs::path(smaller.PathOf(kRepo, Id('a'))).filename()));

  // A listing larger than the whole bound is not kept.
  ListingStore& tiny = Open(one / 2);
  EXPECT_EQ(tiny.Files(), 0u);
  tiny.Keep(kRepo, b);
  tiny.Flush();
  EXPECT_EQ(tiny.Files(), 0u);
  EXPECT_THAT(Names(dir_), IsEmpty());
}

TEST_F(ListingStoreTest, ForgetDeletesASnapshotsFilesAndClearDeletesAll) {
  ListingStore& store = Open();
  // Three pairs of repository and id make three files. Forget takes only an id, so it removes the
  // two kept for Id('a') and leaves the one for Id('b').
  store.Keep(kRepo, Build(Id('a')));
  store.Keep(kOtherRepo, Build(Id('a')));
  store.Keep(kRepo, Build(Id('b')));
  store.Flush();
  ASSERT_EQ(store.Files(), 3u);

  store.Forget(Id('a').substr(0, 10));  // in every repository, by a spelling
  EXPECT_EQ(store.Files(), 1u);
  EXPECT_THAT(Names(dir_), ElementsAre(fs::path(store.PathOf(kRepo, Id('b'))).filename()));

  store.Clear();
  EXPECT_EQ(store.Files(), 0u);
  EXPECT_EQ(store.Bytes(), 0u);
  EXPECT_THAT(Names(dir_), IsEmpty());
}

TEST_F(ListingStoreTest, AWriteThatFailsLeavesNoFileBehind) {
  int calls = 0;
  ListingStore& store = Open(kDefaultListingDiskBudget, [&calls](int fd, std::string_view b) {
    // The disk fills up after the header.
    if (++calls > 1) {
      errno = ENOSPC;
      return false;
    }
    return files::WriteAll(fd, b);
  });
  store.Keep(kRepo, Build(Id('a')));
  store.Flush();
  EXPECT_GT(calls, 1);
  EXPECT_EQ(store.Files(), 0u);
  EXPECT_FALSE(store.Has(kRepo, Id('a')));
  EXPECT_THAT(Names(dir_), IsEmpty());
}

TEST_F(ListingStoreTest, ASnapshotForgottenOrAClearWhileItsFileIsWrittenLeavesNoFile) {
  for (const bool clear : {false, true}) {
    SCOPED_TRACE(clear ? "clear" : "forget");
    // Made anew in each round, since a notification can be given only once.
    korva::Notification writing, forgotten;
    ListingStore& store = Open(kDefaultListingDiskBudget, [&](int fd, std::string_view b) {
      // Writing one file takes several calls, hence the check before notifying. Calls after the
      // first pass the wait below at once, because forgotten stays notified.
      if (!writing.HasBeenNotified()) writing.Notify();
      EXPECT_TRUE(forgotten.WaitForNotificationWithTimeout(absl::Seconds(20)));
      return files::WriteAll(fd, b);
    });
    store.Keep(kRepo, Build(Id('a')));
    // From here the writer is known to be held inside its write, so the Forget or Clear below
    // falls in the middle of it and not before or after.
    ASSERT_TRUE(writing.WaitForNotificationWithTimeout(absl::Seconds(20)));
    if (clear) {
      store.Clear();
    } else {
      store.Forget(Id('a'));
    }
    forgotten.Notify();
    store.Flush();
    EXPECT_EQ(store.Files(), 0u);
    EXPECT_THAT(Names(dir_), IsEmpty());
    // The write callback refers to this round's notifications, so the store has to go before they
    // do.
    store_.reset();
  }
}

TEST_F(ListingStoreTest, TemporaryFilesOfAnInterruptedWriteGoAtTheNextStart) {
  Open();
  WriteFile(dir_ + "/.tmp-abc123", "half a listing");
  WriteFile(dir_ + "/notes.txt", "not ours");
  // The start deletes the file with the .tmp- prefix but leaves a file it doesn't recognise, and
  // counts neither.
  ListingStore& store = Open();
  EXPECT_EQ(store.Files(), 0u);
  EXPECT_THAT(Names(dir_), ElementsAre("notes.txt"));
}

// ------------------------------------------- with the snapshot listing

// A restic that prints a given snapshot's listing, or fails.
class Tool {
 public:
  // The start function keeps a pointer to this Tool, so the Tool has to outlive each run started
  // through it. No process is launched; the path is just a value to return.
  ListingTool Make() {
    ListingTool t;
    t.binary_path = [] { return Result<std::string>(std::string("/opt/restic")); };
    t.environ = [](const restic::Repo&) { return std::vector<std::string>{}; };
    t.start = [this](const process::Options& o) -> Result<std::unique_ptr<ListingRun>> {
      // Counted before the gate and the failure, so a run that fails still shows up in runs_.
      runs_++;
      // The pointer is copied once, so a test may clear gate_ while this run waits. started_ can
      // be notified only once, which allows one gated run per Tool.
      if (korva::Notification* gate = gate_; gate != nullptr) {
        started_.Notify();
        EXPECT_TRUE(gate->WaitForNotificationWithTimeout(absl::Seconds(20)));
      }
      if (fail_) return Error(code::kInternal, "exit status 1");
      // The last argument is the snapshot as it was asked for. Its first character is enough to
      // rebuild the full id, so "aaaaaaaa" gives 64 times a.
      return std::unique_ptr<ListingRun>(std::make_unique<Run>(Output(Id(o.args.back()[0]))));
    };
    return t;
  }
  std::atomic<int> runs_{0};
  std::atomic<bool> fail_{false};
  korva::Notification* gate_ = nullptr;
  korva::Notification started_;

 private:
  class Run : public ListingRun {
   public:
    explicit Run(std::vector<std::string> lines) : lines_(std::move(lines)) {}
    // Hands out one line per call; an empty string marks the end.
    std::string Read() override { return next_ < lines_.size() ? lines_[next_++] + "\n" : ""; }
    Status Wait() override { return OkStatus(); }

   private:
    std::vector<std::string> lines_;
    std::size_t next_ = 0;
  };
};

class KeptListingTest : public ListingStoreTest {
 protected:
  SnapshotListing& MakeListing(Tool& tool, std::size_t max_running = 2) {
    listing_.reset();
    SnapshotListingOptions o;
    o.repo = [] {
      config::RepoSection r;
      r.Endpoint = kRepo;
      return Result<config::RepoSection>(r);
    };
    o.tool = tool.Make();
    // Borrows the store opened last. Call Open before this, and make a new listing after each
    // further Open.
    o.kept = store_.get();
    o.max_running = max_running;
    o.slot_wait = 50ms;
    listing_ = std::make_unique<SnapshotListing>(std::move(o));
    return *listing_;
  }
  void TearDown() override {
    // The listing points to the store, so it goes first; the base class then drops the store and
    // the folder.
    listing_.reset();
    ListingStoreTest::TearDown();
  }
  std::unique_ptr<SnapshotListing> listing_;
};

TEST_F(KeptListingTest, AfterARestartASnapshotListedBeforeAnswersWithResticFailing) {
  Tool works;
  Open();
  ASSERT_TRUE(MakeListing(works).Get(Id('a')).ok());
  store_->Flush();
  ASSERT_EQ(store_->Files(), 1u);

  Tool fails;
  fails.fail_ = true;
  Open();
  Result<std::shared_ptr<const services::Listing>> back = MakeListing(fails).Get(Id('a').substr(0, 8));
  ASSERT_TRUE(back.ok()) << back.error().Errmsg;
  // No run at all, so the answer came from the kept file and not from a retry.
  EXPECT_EQ(fails.runs_, 0);
  ExpectSame(*Build(Id('a')), **back);
  EXPECT_EQ(listing_->FullId(Id('a').substr(0, 8)), Id('a'));

  // A damaged file: restic runs again (and fails here), nothing is served.
  listing_.reset();
  std::string bytes = ReadFile(store_->PathOf(kRepo, Id('a')));
  // Flips one bit in the middle and leaves the length alone, so only a check of the content can
  // notice it.
  bytes[bytes.size() / 2] ^= 1;
  WriteFile(store_->PathOf(kRepo, Id('a')), bytes);
  Open();
  EXPECT_FALSE(MakeListing(fails).Get(Id('a')).ok());
  EXPECT_EQ(fails.runs_, 1);
  EXPECT_EQ(store_->Files(), 0u);
  // And a restic that works again keeps it anew.
  ASSERT_TRUE(MakeListing(works).Get(Id('a')).ok());
  store_->Flush();
  EXPECT_EQ(store_->Files(), 1u);
}

TEST_F(KeptListingTest, ARemovedSnapshotAndAnotherBindingTakeTheirFilesAlong) {
  Tool works;
  Open();
  SnapshotListing& l = MakeListing(works);
  ASSERT_TRUE(l.Get(Id('a')).ok());
  ASSERT_TRUE(l.Get(Id('b')).ok());
  store_->Flush();
  ASSERT_EQ(store_->Files(), 2u);
  l.Forget(Id('a').substr(0, 8));
  EXPECT_FALSE(store_->Has(kRepo, Id('a')));
  EXPECT_TRUE(store_->Has(kRepo, Id('b')));
  l.Clear();
  EXPECT_EQ(store_->Files(), 0u);
  EXPECT_THAT(Names(dir_), IsEmpty());
}

TEST_F(KeptListingTest, PrefetchListsOnlyWhatIsNeitherCachedNorKeptInAPlaceOfItsOwn) {
  Tool works;
  Open();
  // The one console place is taken by a listing that waits.
  korva::Notification gate;
  works.gate_ = &gate;
  SnapshotListing& l = MakeListing(works, /*max_running=*/1);
  std::thread console([&l] { EXPECT_TRUE(l.Get(Id('c')).ok()); });
  ASSERT_TRUE(works.started_.WaitForNotificationWithTimeout(absl::Seconds(20)));
  // The waiting run holds its own copy of the pointer and stays blocked, while the run for Id('a')
  // passes freely and doesn't notify started_ a second time.
  works.gate_ = nullptr;
  // ... the run listed ahead doesn't wait for it.
  EXPECT_TRUE(l.Prefetch(Id('a')).ok());
  gate.Notify();
  console.join();
  EXPECT_EQ(works.runs_, 2);
  store_->Flush();
  EXPECT_TRUE(store_->Has(kRepo, Id('a')));

  // Cached: nothing to do.
  EXPECT_TRUE(l.Prefetch(Id('a')).ok());
  EXPECT_EQ(works.runs_, 2);
  // Kept on disk only (a restart): nothing read, nothing run.
  Open();
  SnapshotListing& restarted = MakeListing(works);
  EXPECT_TRUE(restarted.Prefetch(Id('a').substr(0, 12)).ok());
  EXPECT_EQ(works.runs_, 2);
  // An empty cache shows that Prefetch settled for knowing the file exists and didn't load it.
  EXPECT_EQ(restarted.CachedCount(), 0u);
}

// ------------------------------------------------------ listed ahead

TEST(ListingAheadTest, TheNewestRunFirstAndAReplacedRunNever) {
  korva::Notification first_started, go;
  korva::Mutex mu;
  std::vector<std::string> order;
  ListingAhead ahead({.list =
                          [&](const std::string& id) {
                            {
                              // The inner scope releases the lock before the wait below, so it
                              // isn't held for as long as the first run is blocked.
                              korva::MutexLock lock(&mu);
                              order.push_back(id);
                            }
                            if (!first_started.HasBeenNotified()) {
                              first_started.Notify();
                              EXPECT_TRUE(go.WaitForNotificationWithTimeout(absl::Seconds(20)));
                            }
                            return OkStatus();
                          },
                      .lowest_priority = false});
  ahead.Queue(1, "s1");
  ASSERT_TRUE(first_started.WaitForNotificationWithTimeout(absl::Seconds(20)));
  // While s1 is listed: job 1 runs twice, job 2 once in between.
  ahead.Queue(1, "s2");
  ahead.Queue(2, "s3");
  ahead.Queue(1, "s4");
  // s1 is already running and no longer counts. s4 has taken the place of s2, as both belong to
  // job 1, which leaves s3 and s4; the newer s4 then goes first.
  EXPECT_EQ(ahead.Queued(), 2u);
  go.Notify();
  ahead.Flush();
  korva::MutexLock lock(&mu);
  EXPECT_THAT(order, ElementsAre("s1", "s4", "s3"));
}

TEST(ListingAheadTest, ListsAtTheLowestPriorityWhichItsProcessesInherit) {
  // The starting values differ from the expected ones, so a function that never ran can't pass the
  // checks.
  std::atomic<int> nice{0}, io_class{-1};
  std::atomic<int> child_nice{0};
  ListingAhead ahead({.list = [&](const std::string&) {
    // On Linux the nice value belongs to a thread, so the worker asks by its own thread id and not
    // by the process id.
    nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    // The C library has no wrapper for this call. The 1 selects a lookup by process and the 0
    // means the calling thread.
    const long prio = ::syscall(SYS_ioprio_get, 1, 0);
    // The class sits above the lowest 13 bits: 24576 shifted right by 13 gives 3.
    io_class = prio < 0 ? -1 : static_cast<int>(prio >> 13);
    // A process started from here: its nice value in /proc/self/stat.
    FILE* p = ::popen("cut -d' ' -f19 /proc/self/stat", "r");
    if (p != nullptr) {
      int n = 0;
      if (std::fscanf(p, "%d", &n) == 1) child_nice = n;
      ::pclose(p);
    }
    return OkStatus();
  }});
  ahead.Queue(7, "s1");
  ahead.Flush();
  EXPECT_EQ(nice, 19);
  EXPECT_EQ(io_class, 3);  // idle
  EXPECT_EQ(child_nice, 19);
}

}  // namespace
}  // namespace korva::services

// Reading and checking upgrade packages: what is accepted, in which form the
// entries reach the sink, and every damage or refused entry that must stop
// the reading (including those libarchive alone lets through).
#include "package/package_check.h"

#include <gtest/gtest.h>

#include "support/upgrade_package.h"

namespace korva::package {
namespace {

using korva::testing::Dir;
using korva::testing::File;
using korva::testing::Gzip;
using korva::testing::HardLink;
using korva::testing::MakePackage;
using korva::testing::PackageEntry;
using korva::testing::Special;
using korva::testing::Symlink;

// Records what the reader hands over.
class RecordingSink : public EntrySink {
 public:
  // An empty string tells the reader to go on; any other text would stop it, as
  // SinkStopsTheReading shows.
  std::string Directory(const std::string& name) override {
    log += "dir " + name + "\n";
    return {};
  }
  // The line stays open here and FileEnd closes it, so a missing or misplaced end shows in the
  // log. An empty file gets two spaces before "(0)", one from each call.
  std::string FileBegin(const std::string& name) override {
    log += "file " + name + " ";
    return {};
  }
  // The offset is ignored and pieces are simply appended, so a large file may arrive in any number
  // of calls, but a lost, repeated or swapped piece can change the log.
  std::string FileData(int64_t, const void* data, size_t size) override {
    log.append(static_cast<const char*>(data), size);
    return {};
  }
  std::string FileEnd(int64_t size) override {
    log += " (" + std::to_string(size) + ")\n";
    return {};
  }
  std::string log;
};

// An empty optional means the whole package was accepted.
std::optional<PackageFailure> Read(const std::string& bytes, EntrySink& sink) {
  return ReadPackage(bytes.data(), bytes.size(), sink);
}

// The names cover what has to be normalised: "./" yields no call at all, "./conf/" becomes conf
// and "lib//x.txt" becomes lib/x.txt. The sizes cover a short, a large and an empty file.
const std::vector<PackageEntry> kGood = {
    Dir("./"),
    Dir("./conf/"),
    File("./conf/extra.ini", "a=1"),
    File("korvanest", std::string(70000, 'k')),
    File("lib//x.txt", ""),
};

// The tar archive of kGood in gzip members that end at `cuts`.
std::string Members(std::vector<size_t> cuts) {
  // The cuts must ascend and stay within the archive, since each one is the end of a member and
  // the start of the next. The archive size is added as the last cut, so {700, 40000} gives the
  // members 0 to 700, 700 to 40000 and 40000 to the end.
  const std::string tar = MakePackage(kGood, false);
  std::string out;
  size_t from = 0;
  cuts.push_back(tar.size());
  for (size_t cut : cuts) {
    out += Gzip(tar.substr(from, cut - from));
    from = cut;
  }
  return out;
}

TEST(PackageCheckTest, ReadsEveryEntryInOrderWithNormalisedNames) {
  // One gzip member, or several (RFC 1952): a member may end anywhere, even
  // inside a tar block.
  const std::pair<const char*, std::string> packages[] = {
      {"one member", MakePackage(kGood)},
      {"two members", Members({1024})},
      {"three members, cut inside blocks", Members({700, 40000})},
  };
  for (const auto& [what, bytes] : packages) {
    RecordingSink sink;
    std::optional<PackageFailure> f = Read(bytes, sink);
    ASSERT_FALSE(f) << what << ": " << f->message;
    EXPECT_EQ(sink.log, "dir conf\nfile conf/extra.ini a=1 (3)\nfile korvanest " +
                            std::string(70000, 'k') + " (70000)\nfile lib/x.txt  (0)\n")
        << what;
  }
}

TEST(PackageCheckTest, RefusesDamagedPackages) {
  const std::string good = MakePackage(kGood);
  std::string bad_crc = good;
  // A gzip member ends in eight bytes, the CRC-32 and then the length, four bytes each. Size minus
  // 8 is therefore the first byte of the CRC and size minus 1 the last byte of the length; the
  // compressed data stays intact in both cases.
  bad_crc[bad_crc.size() - 8] ^= 1;
  std::string bad_length = good;
  bad_length[bad_length.size() - 1] ^= 1;
  // Each member's trailer counts, not only the last one's.
  const std::string first = Gzip(MakePackage(kGood, false).substr(0, 1024));
  std::string bad_first_crc = first;
  bad_first_crc[bad_first_crc.size() - 8] ^= 1;
  // Members({1024}) starts with the same member as `first`, so dropping that many bytes leaves the
  // second member alone, ready to follow a damaged first one.
  const std::string rest = Members({1024}).substr(first.size());
  struct Case {
    const char* what;
    std::string bytes;
    // kGzip is expected when the compressed wrapping is at fault, kTar when it unpacks well but
    // the archive inside is incomplete, unreadable or holds no file.
    PackageFailure::Kind kind;
  } cases[] = {
      {"empty", "", PackageFailure::kGzip},
      {"plain tar, not gzip", MakePackage(kGood, false), PackageFailure::kGzip},
      {"gzip check value wrong", bad_crc, PackageFailure::kGzip},
      {"gzip length wrong", bad_length, PackageFailure::kGzip},
      {"bytes after the gzip stream", good + "trailing", PackageFailure::kGzip},
      {"first member's check value wrong", bad_first_crc + rest, PackageFailure::kGzip},
      {"first member cut off", first.substr(0, first.size() - 4) + rest, PackageFailure::kGzip},
      {"gzip trailer missing", good.substr(0, good.size() - 8), PackageFailure::kGzip},
      {"cut in the middle", good.substr(0, good.size() / 2), PackageFailure::kGzip},
      {"tar cut between entries", MakePackage(kGood, true, false), PackageFailure::kTar},
      {"not a tar archive", Gzip(std::string(4096, 'x')), PackageFailure::kTar},
      {"no file", MakePackage({Dir("conf/")}), PackageFailure::kTar},
  };
  for (const Case& c : cases) {
    DiscardSink sink;
    std::optional<PackageFailure> f = Read(c.bytes, sink);
    // The failure is dereferenced next, so a package accepted by mistake has to end the test here.
    ASSERT_TRUE(f) << c.what;
    EXPECT_EQ(f->kind, c.kind) << c.what << ": " << f->message;
  }
}

// Any ".." part is refused, even where the path would stay inside the package: "conf/../" only
// leads back to the top.
TEST(PackageCheckTest, RefusesEntriesOfUnsafeNamesAndKinds) {
  struct Case {
    PackageEntry entry;
    const char* why;
  } cases[] = {
      {File("/etc/passwd", "x"), "absolute name"},
      {File("../x", "x"), "name holds \"..\""},
      {File("a/../../x", "x"), "name holds \"..\""},
      {Dir("conf/../"), "name holds \"..\""},
      {Symlink("link", "/etc/passwd"), "symbolic link"},
      {HardLink("hard", "korvanest"), "hard link"},
      {Special("fifo", AE_IFIFO), "FIFO"},
      {Special("null", AE_IFCHR), "device"},
  };
  for (const Case& c : cases) {
    RecordingSink sink;
    // A good file goes first, so the refusal must come from the second entry, and the hard link
    // names a target that is really in the package.
    std::optional<PackageFailure> f = Read(MakePackage({File("korvanest", "k"), c.entry}), sink);
    ASSERT_TRUE(f) << c.entry.name;
    EXPECT_EQ(f->kind, PackageFailure::kRefused) << c.entry.name;
    EXPECT_EQ(f->message, c.why) << c.entry.name;
    // The failure carries the name as the package spells it, not a normalised form.
    EXPECT_EQ(f->entry, c.entry.name);
  }
}

TEST(PackageCheckTest, SinkStopsTheReading) {
  // The override is private here, yet the reader can still call it, because access is checked
  // against EntrySink, the type it calls through.
  class Refusing : public DiscardSink {
    std::string FileBegin(const std::string& name) override { return "no room for " + name; }
  } sink;
  std::optional<PackageFailure> f = Read(MakePackage(kGood), sink);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, PackageFailure::kSink);
  // The sink's text comes back unchanged. conf/extra.ini is the first file in kGood, after two
  // directories that DiscardSink lets pass, and its name is already normalised.
  EXPECT_EQ(f->message, "no room for conf/extra.ini");
}

}  // namespace
}  // namespace korva::package

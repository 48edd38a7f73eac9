// Reading and checking upgrade packages: what is accepted, in which form the
// entries reach the sink, and every damage or refused entry that must stop
// the reading (including those libarchive alone lets through).
#include "upgrader/package_check.h"

#include <gtest/gtest.h>

#include "support/upgrade_package.h"

namespace korvuprade {
namespace {

using korva::testing::Dir;
using korva::testing::File;
using korva::testing::Gzip;
using korva::testing::HardLink;
using korva::testing::Special;
using korva::testing::Symlink;
using korva::testing::MakePackage;
using korva::testing::PackageEntry;

// Records what the reader hands over.
class RecordingSink : public EntrySink {
 public:
  // An empty string tells the reader to go on; any text returned from a sink call is taken as an
  // error. The name is logged exactly as received, so the log shows whether the reader normalised
  // it.
  std::string Directory(const std::string& name) override {
    log += "dir " + name + "\n";
    return {};
  }
  std::string FileBegin(const std::string& name) override {
    log += "file " + name + " ";
    return {};
  }
  // The offset is ignored and pieces are appended in call order. The log therefore does not depend
  // on how the reader splits a file, but pieces handed over out of order would show.
  std::string FileData(int64_t, const void* data, size_t size) override {
    log.append(static_cast<const char*>(data), size);
    return {};
  }
  // The reader's own size is logged next to the bytes, so a total that disagrees with the data
  // shows up.
  std::string FileEnd(int64_t size) override {
    log += " (" + std::to_string(size) + ")\n";
    return {};
  }
  std::string log;
};

// No value means the whole package was accepted; otherwise the result holds the kind, the message
// and, for a refused entry, its name.
std::optional<PackageFailure> Read(const std::string& bytes, EntrySink& sink) {
  return ReadPackage(bytes.data(), bytes.size(), sink);
}

// Covers the root itself, names with "./" and a doubled slash, a file above 64 KiB, and an empty
// file whose directory has no entry of its own.
const std::vector<PackageEntry> kGood = {
    Dir("./"),
    Dir("./conf/"),
    File("./conf/extra.ini", "a=1"),
    File("korvanest", std::string(70000, 'k')),
    File("lib//x.txt", ""),
};

TEST(PackageCheckTest, ReadsEveryEntryInOrderWithNormalisedNames) {
  RecordingSink sink;
  std::optional<PackageFailure> f = Read(MakePackage(kGood), sink);
  ASSERT_FALSE(f) << f->message;
  // The root "./" leaves no line and no "dir lib" is made up for lib/x.txt. The empty file still
  // gets its begin and end calls, hence the two spaces: one from FileBegin, one from FileEnd.
  EXPECT_EQ(sink.log, "dir conf\nfile conf/extra.ini a=1 (3)\nfile korvanest " + std::string(70000, 'k') +
                          " (70000)\nfile lib/x.txt  (0)\n");
}

TEST(PackageCheckTest, RefusesDamagedPackages) {
  const std::string good = MakePackage(kGood);
  std::string bad_crc = good;
  // A gzip stream ends in 8 bytes, the CRC-32 and then the length, both little-endian. This flips
  // a bit in the lowest CRC byte; below, the last byte is the top one of the length, which goes
  // wrong by 2^24. The compressed data stays intact in both.
  bad_crc[bad_crc.size() - 8] ^= 1;
  std::string bad_length = good;
  bad_length[bad_length.size() - 1] ^= 1;
  // Damage to the gzip wrapping must be reported as kGzip. kTar is for a sound gzip stream whose
  // contents are not a complete tar archive, as in the last two rows.
  struct Case {
    const char* what;
    std::string bytes;
    PackageFailure::Kind kind;
  } cases[] = {
      {"empty", "", PackageFailure::kGzip},
      {"plain tar, not gzip", MakePackage(kGood, false), PackageFailure::kGzip},
      {"gzip check value wrong", bad_crc, PackageFailure::kGzip},
      {"gzip length wrong", bad_length, PackageFailure::kGzip},
      {"bytes after the gzip stream", good + "trailing", PackageFailure::kGzip},
      {"gzip trailer missing", good.substr(0, good.size() - 8), PackageFailure::kGzip},
      {"cut in the middle", good.substr(0, good.size() / 2), PackageFailure::kGzip},
      {"tar cut between entries", MakePackage(kGood, true, false), PackageFailure::kTar},
      {"not a tar archive", Gzip(std::string(4096, 'x')), PackageFailure::kTar},
  };
  for (const Case& c : cases) {
    DiscardSink sink;
    std::optional<PackageFailure> f = Read(c.bytes, sink);
    ASSERT_TRUE(f) << c.what;
    EXPECT_EQ(f->kind, c.kind) << c.what << ": " << f->message;
  }
}

TEST(PackageCheckTest, RefusesEntriesOfUnsafeNamesAndKinds) {
  // Any ".." part is refused, even in "conf/../", which would resolve to the harmless root. Links
  // are refused whatever they point to.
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
    // A good file goes first, so the refusal has to come in the middle of a package. It also gives
    // the hard link a target that is really there, and the link is refused all the same.
    std::optional<PackageFailure> f = Read(MakePackage({File("korvanest", "k"), c.entry}), sink);
    ASSERT_TRUE(f) << c.entry.name;
    EXPECT_EQ(f->kind, PackageFailure::kRefused) << c.entry.name;
    EXPECT_EQ(f->message, c.why) << c.entry.name;
    // The entry is reported as the archive spells it, not normalised: "conf/../" keeps its
    // trailing slash.
    EXPECT_EQ(f->entry, c.entry.name);
  }
}

TEST(PackageCheckTest, SinkStopsTheReading) {
  class Refusing : public DiscardSink {
    std::string FileBegin(const std::string& name) override { return "no room for " + name; }
  } sink;
  std::optional<PackageFailure> f = Read(MakePackage(kGood), sink);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, PackageFailure::kSink);
  // The two directories before it are accepted, and conf/extra.ini is the first file. Its name in
  // the message shows that reading ended there and that the sink's text is passed on unchanged.
  EXPECT_EQ(f->message, "no room for conf/extra.ini");
}

TEST(PackageCheckTest, Crc32MatchesTheGzipCheckValue) {
  // This is the published check value of the CRC-32 that gzip uses.
  EXPECT_EQ(Crc32(0, "123456789", 9), 0xCBF43926u);
  // Continued over pieces of every length around the 8-byte steps.
  std::string data(100, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  uint32_t whole = Crc32(0, data.data(), data.size());
  // The cuts are 0, 13, 26 and so on to 91. Modulo 8 they leave 0, 5, 2, 7, 4, 1, 6 and 3, so each
  // remainder occurs once. The cut at 0 also checks that an empty piece leaves the value alone.
  for (size_t cut = 0; cut <= data.size(); cut += 13) {
    EXPECT_EQ(Crc32(Crc32(0, data.data(), cut), data.data() + cut, data.size() - cut), whole);
  }
}

}  // namespace
}  // namespace korvuprade

// The pure checks of a client update: version order and the package check
// that runs before the hand-over.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/tar_package.h"
#include "support/temp_dir.h"
#include "update/upgrade_package.h"
#include "update/versions.h"

namespace korva::services {
namespace {

using testing::Gzip;
using testing::MakePackage;
using testing::MakeTar;
using testing::TarEntry;

// Checks two functions of an update that need no service: CompareVersions, which orders two
// version strings or returns nothing when one can't be read, and the package check, which accepts
// or refuses a gzipped tar. Both tests run through tables. Each package goes through
// CheckUpgradePackageBytes and, written to a file, through CheckUpgradePackage, and a refusal must
// carry the same message both ways.
TEST(CompareVersionsTest, OrdersReleasesAndPreReleases) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> want;
  };
  const Case cases[] = {
      {"v1.5.0", "v1.5.0", 0},
      {"1.5", "v1.5.0", 0},
      {"v1.5.1", "v1.5.0", 1},
      {"v1.10.0", "v1.5.0", 1},  // numbers, not text
      {"v1.4.9", "v1.5.0", -1},
      {"v1.6.0-beta", "v1.5.0", 1},
      {"v1.5.0-beta", "v1.5.0", -1},  // a pre-release is below its release
      {"v1.5.0-beta.2", "v1.5.0-beta.10", -1},
      {"v1.5.0-1", "v1.5.0-alpha", -1},
      {"v1.5.0-alpha", "v1.5.0-alpha.1", -1},
      {"v1.5.0+linux", "v1.5.0", 0},
      {"V2.0", "v1.99.99", 1},
      {"v100000000000000000000.0", "v99999999999999999999.9", 1},  // beyond 64 bits
      {"", "v1.5.0", std::nullopt},
      {"latest", "v1.5.0", std::nullopt},
      {"v1..5", "v1.5.0", std::nullopt},
      {"v1.5.x", "v1.5.0", std::nullopt},
      {"v1.5.0-", "v1.5.0", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Swapping the arguments must turn the sign around, so each ordered row tests both directions.
    if (c.want) {
      EXPECT_EQ(CompareVersions(c.b, c.a), -*c.want) << c.b << " vs " << c.a;
    }
  }
}

// from_end counts from 1 for the last byte; 0 would point past the end. The XOR always changes the
// byte, since 0x5a isn't zero.
std::string Flip(std::string bytes, size_t from_end) {
  bytes[bytes.size() - from_end] ^= 0x5a;
  return bytes;
}

TEST(CheckUpgradePackageTest, AcceptsOnlyWholePackagesOfPlainEntries) {
  const TarEntry agent = TarEntry::File("korvanest", std::string(3000, 'k'), 0755);
  // Holds names that look suspicious but are allowed: a leading ./ and two dots inside a file
  // name. Only a whole path component of two dots leads out of the directory.
  const std::string good_tar =
      MakeTar({TarEntry::Dir("conf/"), TarEntry::File("conf/extra.ini", "[x]\n"),
               TarEntry::File("./static/a..b.js", "js"), agent});
  // A tar of one 512-byte file, cut right after it: libarchive reads that
  // as a whole archive.
  const std::string one = MakeTar({TarEntry::File("a", std::string(512, 'a'))});
  struct Case {
    const char* name;
    std::string package;
    const char* refusal;  // nullptr: accepted
  };
  // A gzip stream ends with a 4-byte checksum and a 4-byte length, so flipping the 8th byte from
  // the end damages the first and the 2nd the latter. Two members in a row form one valid stream,
  // so reading must go on after the first. The tar cut at 1024 keeps its 512-byte header and 512
  // bytes of data but loses the zero blocks that close an archive.
  const std::vector<Case> cases = {
      {"good", Gzip(good_tar), nullptr},
      {"two gzip members", Gzip(good_tar.substr(0, 1024)) + Gzip(good_tar.substr(1024)), nullptr},
      {"absolute name", MakePackage({TarEntry::File("/etc/cron.d/x", "x")}), "absolute"},
      {"dot-dot", MakePackage({TarEntry::File("../x", "x")}), ".."},
      {"dot-dot inside", MakePackage({TarEntry::File("a/../../x", "x")}), ".."},
      {"symbolic link", MakePackage({agent, TarEntry::Link("static", TarEntry::kSymlink, "/etc")}),
       "symbolic link"},
      {"hard link", MakePackage({agent, TarEntry::Link("x", TarEntry::kHardlink, "/etc/passwd")}),
       "hard link"},
      {"fifo", MakePackage({agent, TarEntry::Special("p", TarEntry::kFifo)}), "FIFO"},
      {"device", MakePackage({agent, TarEntry::Special("d", TarEntry::kDevice)}), "device"},
      {"no file", MakePackage({TarEntry::Dir("conf/")}), "no file"},
      {"gzip cut short", Gzip(good_tar).substr(0, Gzip(good_tar).size() - 100), "gzip"},
      {"gzip checksum wrong", Flip(Gzip(good_tar), 8), "gzip"},
      {"gzip length wrong", Flip(Gzip(good_tar), 2), "gzip"},
      {"tar cut at a member boundary", Gzip(one.substr(0, 1024)), "truncated"},
      {"garbage after the gzip", Gzip(good_tar) + "garbage!", "gzip"},
      {"plain tar", good_tar, "gzip"},
      {"empty", "", "gzip"},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status from_memory = CheckUpgradePackageBytes(c.package);
    Status from_file = CheckUpgradePackage(dir.Write(std::string("p-") + c.name, c.package));
    if (c.refusal == nullptr) {
      EXPECT_TRUE(from_memory.ok()) << from_memory.error().Errmsg;
      EXPECT_TRUE(from_file.ok()) << from_file.error().Errmsg;
      continue;
    }
    ASSERT_FALSE(from_memory.ok());
    ASSERT_FALSE(from_file.ok());
    EXPECT_EQ(from_memory.error().Errcode, code::kBadRequest);
    EXPECT_NE(from_memory.error().Errmsg.find(c.refusal), std::string::npos)
        << from_memory.error().Errmsg;
    EXPECT_EQ(from_file.error().Errmsg, from_memory.error().Errmsg);
  }
  // A file that can't be opened is a failure too, not an empty package that passes.
  EXPECT_FALSE(CheckUpgradePackage(dir.Join("missing")).ok());
}

}  // namespace
}  // namespace korva::services

/*
 * Checks how the operating system is identified, using a sample os-release file, a missing one and
 * a table of ids. GetPlatformInfo takes the path as an argument, so the result doesn't depend on
 * the machine's own file.
 */
#include <gtest/gtest.h>

#include "common/platform.h"
#include "support/temp_dir.h"

namespace korva {
namespace {

TEST(PlatformTest, ReadsOsRelease) {
  testing::TempDir tmp;
  // Covers values with and without quotes, a comment line and a key that isn't used. The family
  // comes from ID_LIKE here, not from ID.
  std::string path = tmp.Write("os-release",
                               "PRETTY_NAME=\"Ubuntu 22.04.3 LTS\"\n# comment\n"
                               "ID=ubuntu\nID_LIKE=debian\nVERSION_ID=\"22.04\"\n");
  PlatformInfo info = GetPlatformInfo(path);
  EXPECT_EQ(info.OsPlatform, "ubuntu");
  EXPECT_EQ(info.OsFamily, "debian");
  EXPECT_EQ(info.OsVersion, "22.04");
  // The sample file holds no host name, so it comes from the machine and its value can't be fixed.
  EXPECT_FALSE(info.Hostname.empty());
}

TEST(PlatformTest, UnreadablePlatformIsUnknownEverywhere) {
  PlatformInfo info = GetPlatformInfo("/nonexistent/os-release");
  // The host name isn't read from this file, yet it is unknown as well: one failed read spoils the
  // whole record.
  EXPECT_EQ(info.Hostname, "unknown");
  EXPECT_EQ(info.OsPlatform, "unknown");
  EXPECT_EQ(info.OsFamily, "unknown");
  EXPECT_EQ(info.OsVersion, "unknown");
}

TEST(PlatformTest, Families) {
  // Some ids have a family even with an empty ID_LIKE, such as rocky with rhel. An unknown id
  // takes it from the list, so "ubuntu debian" gives debian, and with no list the id is its own
  // family.
  struct Case {
    const char *id, *like, *family;
  } cases[] = {
      {"debian", "", "debian"}, {"ubuntu", "debian", "debian"}, {"centos", "rhel fedora", "rhel"},
      {"rocky", "", "rhel"},    {"fedora", "", "fedora"},       {"opensuse-leap", "suse", "suse"},
      {"arch", "", "arch"},     {"alpine", "", "alpine"},       {"myos", "ubuntu debian", "debian"},
      {"myos", "", "myos"}};
  for (const Case& c : cases) EXPECT_EQ(PlatformFamily(c.id, c.like), c.family) << c.id;
}

}  // namespace
}  // namespace korva

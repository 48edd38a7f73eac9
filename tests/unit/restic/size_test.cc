/*
 * Checks the two size conversions: reading restic's binary sizes into bytes, and writing a byte
 * count with decimal units. Reading can fail and returns a Result, while writing gives text for
 * any count.
 */
#include "restic/size.h"

#include <gtest/gtest.h>

namespace korva::restic {
namespace {

// The number and unit are split at single blanks after trimming, so a second blank makes the unit
// empty. Words after the unit are ignored.
TEST(ByteSize, Table) {
  struct Case {
    std::string text;
    std::int64_t want;
    bool ok;
  } cases[] = {
      {"1.5 KiB", 1536, true},
      {"0.5 MiB", 524288, true},
      {"   12 B  ", 12, true},
      {"1.002 GiB", 1075889307, true},  // truncated toward zero
      {"2 TiB", 2199023255552, true},
      {"0 B", 0, true},
      {"+3 B", 3, true},
      {"1e3 B", 1000, true},
      {"1.5 KiB and more", 1536, true},
      {"3 PiB", 0, false},
      {"12 kB", 0, false},
      {"12", 0, false},      // no unit
      {"12  B", 0, false},   // two blanks: the unit is empty
      {"\t12 B", 0, false},  // only blanks are trimmed
      {"twelve B", 0, false},
      {"1.5x KiB", 0, false},
      {"", 0, false},
      {"+-1 B", 0, false},
      {"nan B", 0, false},
      {"1e30 TiB", 0, false},  // past the 64-bit range
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    Result<std::int64_t> got = byteSize(c.text);
    // Stops here on a mismatch, so *got isn't read from a failed result.
    ASSERT_EQ(got.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.error().Errmsg, "bad format data size");
    }
  }
}

// Below 10 of a larger unit one decimal is shown, otherwise none. The unit is chosen before
// rounding: 999999 is 999.999 kB and prints as "1000 kB".
TEST(HumanateBytes, DecimalUnits) {
  const std::vector<std::string> units = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  struct Case {
    std::uint64_t size;
    std::string want;
  } cases[] = {
      {0, "0 B"},
      {7, "7 B"},
      {10, "10 B"},
      {999, "999 B"},
      {1000, "1.0 kB"},
      {1500, "1.5 kB"},
      {999999, "1000 kB"},
      {1000000, "1.0 MB"},
      {1234567, "1.2 MB"},
      {82854982, "83 MB"},
      {18446744073709551615ull, "18 EB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(humanateBytes(c.size, units, 1000), c.want) << c.size;
  }
  // Past the last unit: written in the last one.
  EXPECT_EQ(humanateBytes(5000000, {"B", "kB"}, 1000), "5000 kB");
}

}  // namespace
}  // namespace korva::restic

#include "common/utf8.h"

#include <gtest/gtest.h>

namespace korva::utf8 {
namespace {

TEST(Utf8, ExactBytesArePercentEncoded) {
  EXPECT_EQ(PercentBytes("/srv/bad\xff\xfe 100%.txt"), "/srv/bad%FF%FE%20100%25.txt");
  EXPECT_EQ(PercentBytes("/a-b_c.d~e/f"), "/a-b_c.d~e/f");
}

// restic's JSON writes each byte that isn't part of valid UTF-8 as U+FFFD,
// as Go's decoder tells them apart.
TEST(Utf8, EachInvalidByteIsOneReplacementAsResticPrintsIt) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes, printed;
  } cases[] = {
      {"/srv/a b.txt", "/srv/a b.txt"},
      {"/\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\xEF\xBF\xBD",
       "/\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\xEF\xBF\xBD"},
      {"/srv/bad\xFF\xFE.txt", "/srv/bad" + r + r + ".txt"},
      {"a\x80"
       "b",
       "a" + r + "b"},
      {"\xE2\x82", r + r},                       // cut short
      {"\xE2\x82\xAC\xE2", "\xE2\x82\xAC" + r},  // a whole one, then a lone lead
      {"\xC0\x80", r + r},                       // overlong
      {"\xE0\x80\xAF", r + r + r},               // overlong
      {"\xED\xA0\x80", r + r + r},               // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},       // past U+10FFFF
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"\xC2", r},
      {"\xC2\x41", r + "A"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Display(c.bytes), c.printed) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(Valid(c.bytes), c.bytes == c.printed) << ::testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace korva::utf8

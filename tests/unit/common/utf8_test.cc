#include "common/utf8.h"

#include <gtest/gtest.h>

namespace korva::utf8 {
namespace {

TEST(Utf8, InvalidBytesAreShownAsReplacementsAndCarriedEncoded) {
  struct Case {
    std::string text;
    bool valid;
    std::string display;
  } cases[] = {
      {"plain/ascii.txt", true, "plain/ascii.txt"},
      {"中文 ü €", true, "中文 ü €"},
      {"\xf0\x9f\x98\x80", true, "\xf0\x9f\x98\x80"},
      {"bad\xff\xfe.txt", false, "bad\uFFFD\uFFFD.txt"},
      {"\xc0\xaf", false, "\uFFFD\uFFFD"},          // overlong "/"
      {"\xed\xa0\x80", false, "\uFFFD\uFFFD\uFFFD"},  // a surrogate
      {"\xf4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
      {"cut\xe4\xb8", false, "cut\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Valid(c.text), c.valid) << c.text;
    EXPECT_EQ(Display(c.text), c.display) << c.text;
  }
  EXPECT_EQ(PercentBytes("/srv/bad\xff\xfe 100%.txt"), "/srv/bad%FF%FE%20100%25.txt");
}

}  // namespace
}  // namespace korva::utf8

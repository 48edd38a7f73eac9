/*
 * Checks the path from a failure to what the client receives, and the helpers for paged lists.
 * FromError makes an Error from text or from another Error, and Response turns that into a JSON
 * body and an HTTP status. Whether an Error came straight from plain text changes the code in the
 * answer, though not the result of comparing errors. The paging tests turn request text into an
 * offset and a limit, then convert the items of a page while keeping its total.
 */
#include <gtest/gtest.h>

#include "common/error.h"
#include "common/response.h"

namespace korva {
namespace {

TEST(ErrorTest, FromErrorKeepsErrorsAndWrapsText) {
  Error notfound(code::kNotFound, "任务不存在");
  EXPECT_EQ(FromError(notfound), notfound);
  Error boom = FromError("boom");
  EXPECT_EQ(boom.VisualScope, 1);
  EXPECT_EQ(boom.Errcode, 100500);
  EXPECT_EQ(boom.message(), "boom");
  EXPECT_TRUE(boom.IsServer());
  // Server errors are 100500 to 100599 with both ends included; the values just outside are tried
  // here.
  EXPECT_FALSE(Error(100499, "x").IsServer());
  EXPECT_TRUE(Error(100599, "x").IsServer());
  EXPECT_FALSE(Error(100600, "x").IsServer());
}

TEST(ResponseTest, HttpStatusForCodes) {
  // Success, 100410 and 100411 answer 200, and just four codes have a 4xx status of their own. The
  // others tried here fall back to 500: 100402 does not become 402, and neither -1 nor 42 is
  // passed through.
  struct Case {
    std::int64_t code;
    int status;
  } cases[] = {{0, 200},      {200, 200},    {100410, 200}, {100411, 200}, {100400, 400},
               {100401, 401}, {100403, 403}, {100404, 404}, {100402, 500}, {100499, 500},
               {100500, 500}, {100550, 500}, {-1, 500},     {42, 500}};
  for (const Case& c : cases) {
    EXPECT_EQ(Response::HttpStatusForCode(c.code), c.status) << c.code;
  }
}

TEST(ResponseTest, EnvelopeWritesDataAndCountOnlyWhenPresent) {
  EXPECT_EQ(Response::Success().Body(), R"({"errcode":0,"errmsg":"success"})");
  // A JSON null counts as data that is present, so the key is written; leaving the argument out,
  // as above, drops the key.
  EXPECT_EQ(Response::Success(boost::json::value(nullptr), 3).Body(),
            R"({"errcode":0,"errmsg":"success","data":null,"total_count":3})");
  Response plain = Response::FromPlainError("disk on fire");
  EXPECT_EQ(plain.Errcode, 100550);
  EXPECT_EQ(plain.HttpStatus(), 500);
  Response coded = Response::FromError(Error(100401, "Unauthorized"));
  EXPECT_EQ(coded.Body(), R"({"errcode":100401,"errmsg":"Unauthorized"})");
  EXPECT_EQ(coded.HttpStatus(), 401);
}

// A failure without a code of its own (a run's exit status) reaches the
// console as such; one a layer converted on purpose keeps 100500.
TEST(ResponseTest, PlainErrorsAnswerTheirOwnCode) {
  const Error plain = FromError("exit status 1");
  // Comparison does not see that the error came from plain text, so equal errors can still answer
  // with different codes below.
  EXPECT_EQ(plain, Error(code::kInternal, "exit status 1"));
  EXPECT_EQ(Response::FromError(plain).Body(), R"({"errcode":100550,"errmsg":"exit status 1"})");
  // Copying must keep the mark of a plain error, or the code would turn into 100500 on the way up.
  Status passed = plain;  // handed on as it is
  EXPECT_EQ(Response::FromError(passed.error()).Errcode, 100550);
  // Converting an Error again counts as a deliberate choice: the text stays and the answer becomes
  // 100500.
  EXPECT_EQ(Response::FromError(FromError(plain)).Body(),
            R"({"errcode":100500,"errmsg":"exit status 1"})");
  EXPECT_EQ(Response::FromError(Error(code::kInternal, "设备未初始化")).Errcode, 100500);
}

TEST(PagiNatorTest, Defaults) {
  // The offset is (page - 1) * per_page, so page 3 of 10 starts at 20. A page below 1 becomes 1,
  // and an empty or zero page size becomes 20, but -1 is kept and passed on as the limit.
  struct Case {
    const char *page, *per_page;
    std::int64_t want_page, want_per_page, offset, limit;
  } cases[] = {
      {"", "", 1, 20, 0, 20},
      {"3", "10", 3, 10, 20, 10},
      {"0", "-1", 1, -1, 0, -1},
      {"-5", "5", 1, 5, 0, 5},
      {"2", "0", 2, 20, 20, 20},
      // Past every list, without overflowing.
      {"9223372036854775807", "20", INT64_MAX, 20, INT64_MAX, 20},
      {"2", "9223372036854775807", 2, INT64_MAX, INT64_MAX, INT64_MAX},
  };
  for (const Case& c : cases) {
    Result<PagiNator> p = PagiNator::FromText(c.page, c.per_page);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->Page, c.want_page);
    EXPECT_EQ(p->PerPage, c.want_per_page);
    // For the largest page, (INT64_MAX - 1) * 20 doesn't fit in 64 bits and the offset stops at
    // INT64_MAX. Page 2 of INT64_MAX items gives exactly that value.
    EXPECT_EQ(p->Offset, c.offset) << c.page << "/" << c.per_page;
    EXPECT_EQ(p->Limit, c.limit);
  }
  // Numbers too large for 64 bits are refused like other bad text, not cut down to the maximum.
  for (const char* bad : {"abc", "1.5", "9999999999999999999999"}) {
    Result<PagiNator> p = PagiNator::FromText(bad, "");
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error(), Error(100400, "分页参数错误"));
  }
}

TEST(ListTest, MapAndTranslate) {
  std::vector<int> empty;
  auto mapped = Map(empty, [](int v) { return std::to_string(v); });
  // The element type comes from what the function returns, so it is right even when there is
  // nothing to convert.
  static_assert(std::is_same_v<decltype(mapped), std::vector<std::string>>);
  EXPECT_TRUE(mapped.empty());

  // The total counts the whole list, not this page, so 7 beside three items is valid and must
  // survive Translate.
  List<int> page{7, {1, 2, 3}};
  List<std::string> out = page.Translate([](int v) { return std::string(v, 'x'); });
  EXPECT_EQ(out.TotalCount, 7);
  EXPECT_EQ(out.Data, (std::vector<std::string>{"x", "xx", "xxx"}));
}

}  // namespace
}  // namespace korva

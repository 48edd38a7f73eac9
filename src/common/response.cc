/*
 * Builds the JSON envelope and HTTP status of an answer, and turns a request's paging texts into
 * an offset and a limit. FromText only parses; defaults and bounds are left to Make.
 */
#include "common/response.h"

#include <charconv>
#include <limits>

#include <boost/json/serialize.hpp>
#include <glog/logging.h>

namespace korva {

boost::json::object Response::ToJson() const {
  boost::json::object o;
  o["errcode"] = Errcode;
  o["errmsg"] = Errmsg;
  if (Data) o["data"] = *Data;
  if (TotalCount != 0) o["total_count"] = TotalCount;
  return o;
}

std::string Response::Body() const { return boost::json::serialize(ToJson()); }

int Response::HttpStatusForCode(std::int64_t code) {
  switch (code) {
    case 0:
    case 200:
    // These two codes go out with HTTP 200, so a client has to read errcode to notice them.
    case 100410:
    case 100411:
      return 200;
    case 100400:
      return 400;
    case 100401:
      return 401;
    case 100403:
      return 403;
    case 100404:
      return 404;
    default:
      return 500;
  }
}

PagiNator PagiNator::Make(std::int64_t page, std::int64_t per_page) {
  PagiNator p{page, per_page, 0, 0};
  if (p.Page <= 0) p.Page = 1;
  if (p.PerPage == 0) p.PerPage = 20;
  // Checked before the multiplication, so a negative count never yields a negative offset.
  // Otherwise page 3 with 20 per page gives Offset 40 and Limit 20.
  if (p.PerPage < 0) {
    p.Offset = 0;
    p.Limit = -1;
  } else {
    // A page far past any list must not overflow: it starts past the end.
    if (__builtin_mul_overflow(p.PerPage, p.Page - 1, &p.Offset)) {
      p.Offset = std::numeric_limits<std::int64_t>::max();
    }
    p.Limit = p.PerPage;
  }
  return p;
}

namespace {
bool ParseInt(std::string_view text, std::int64_t* out) {
  *out = 0;
  if (text.empty()) return true;
  // from_chars takes a leading '-' but no '+'.
  if (text.front() == '+') text.remove_prefix(1);
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  // The whole text must be used up: "12a" fails, as does a number beyond 64 bits.
  return ec == std::errc() && ptr == text.data() + text.size();
}
}  // namespace

Result<PagiNator> PagiNator::FromText(std::string_view page, std::string_view per_page) {
  std::int64_t p = 0, pp = 0;
  if (!ParseInt(page, &p) || !ParseInt(per_page, &pp)) {
    LOG(ERROR) << "paginator binding error: page \"" << page << "\", per_page \"" << per_page
               << "\": not an integer";
    return Error(code::kBadRequest, "分页参数错误");
  }
  return Make(p, pp);
}

}  // namespace korva

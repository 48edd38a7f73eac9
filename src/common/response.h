// The web console's answer envelope and the paging helpers of list requests.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/json/value.hpp>

#include "common/error.h"

namespace korva {

struct Response {
  std::int64_t Errcode = 0;
  std::string Errmsg;
  std::optional<boost::json::value> Data;
  std::int64_t TotalCount = 0;

  static Response Success(std::optional<boost::json::value> data = {}, std::int64_t total = 0) {
    return Response{0, "success", std::move(data), total};
  }
  // From an `Error`: its code and message; a plain one as FromPlainError.
  static Response FromError(const Error& err) {
    if (err.Plain) return FromPlainError(err.Errmsg);
    return Response{err.Errcode, err.Errmsg, std::nullopt, 0};
  }
  // From a failure that carries no code.
  static Response FromPlainError(std::string_view text) {
    return Response{code::kEnvelope, std::string(text), std::nullopt, 0};
  }

  // "errcode" and "errmsg" always, "data" when present, "total_count" when
  // not 0.
  boost::json::object ToJson() const;
  std::string Body() const;
  int HttpStatus() const { return HttpStatusForCode(Errcode); }

  static int HttpStatusForCode(std::int64_t code);
};

// Paging parameters of list requests.
struct PagiNator {
  std::int64_t Page = 0;
  std::int64_t PerPage = 0;
  std::int64_t Offset = 0;
  std::int64_t Limit = 0;

  // Applies the defaults: page below 1 is 1, 0 per page is 20, a negative
  // count per page means no limit.
  static PagiNator Make(std::int64_t page, std::int64_t per_page);
  // From the request's texts (absent or empty means 0); a text that is not
  // an integer is (1, 100400, "分页参数错误").
  static Result<PagiNator> FromText(std::string_view page, std::string_view per_page);
};

// A page of records.
template <class T>
struct List {
  std::int64_t TotalCount = 0;
  std::vector<T> Data;

  template <class F>
  auto Translate(F&& mapper) const {
    using U = std::invoke_result_t<F, const T&>;
    List<U> out;
    out.TotalCount = TotalCount;
    out.Data.reserve(Data.size());
    for (const T& t : Data) out.Data.push_back(mapper(t));
    return out;
  }
};

template <class T, class F>
auto Map(const std::vector<T>& inputs, F&& mapper) {
  std::vector<std::invoke_result_t<F, const T&>> out;
  out.reserve(inputs.size());
  for (const T& t : inputs) out.push_back(mapper(t));
  return out;
}

template <class T, class F>
void Foreach(const std::vector<T>& inputs, F&& action) {
  for (const T& t : inputs) action(t);
}

}  // namespace korva

// What the console's handlers share: their error answers, reading a
// decimal from a path or query, and binding a handler to its collaborators.
#pragma once

#include <charconv>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "common/error.h"
#include "common/response.h"
#include "web/context.h"
#include "web/router.h"

namespace korva::web::handlers {

inline constexpr char kBadParameter[] = "参数错误";

// The error's own envelope.
inline void Answer(Context& c, const Error& err) { OutToHttp(Response::FromError(err), c); }
// 100400 "参数错误".
inline void BadParameter(Context& c) { Answer(c, Error(code::kBadRequest, kBadParameter)); }

// A base-10 integer: an optional sign, then digits, nothing else ("+-1"
// is none). Answers std::errc{} with `*out` set, invalid_argument, or
// result_out_of_range for digits beyond 64 bits.
inline std::errc ParseDecimal(std::string_view text, std::int64_t* out) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // from_chars takes a '-' of its own; a second sign is not a number.
  if (digits.empty() || (digits.size() != text.size() && digits.front() == '-')) {
    return std::errc::invalid_argument;
  }
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *out);
  if (end != digits.data() + digits.size()) return std::errc::invalid_argument;
  return ec;
}

// The handler as the console calls it, with `deps` bound.
template <class Deps>
HandlerFunc WithDeps(void (*handler)(Context&, const Deps&), const Deps& deps) {
  return [deps, handler](Context& c) { handler(c, deps); };
}

}  // namespace korva::web::handlers

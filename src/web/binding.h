// Reading a request's parameters into a record.
//
// A record lists its fields once with `Fields` (see common/json.h); the same
// names are used for the query string, forms and JSON bodies. GET requests
// are read from the query string; other requests from the body by its
// content type: a JSON body by JSON names (without regard to case), a
// URL-encoded or multipart form (together with the query string) by form
// names. Required fields must be present and not zero or empty.
//
//   LoginRequest req;
//   if (!Bind(c, req, BindMode::kStrict, {"username", "password"}).ok()) ...
//
// Strict binding fixes the reply status at 400 and stops the chain on
// failure (an envelope written afterwards still goes out, with status 400);
// lenient binding only returns the failure.
#pragma once

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/response.h"
#include "web/context.h"

namespace korva::web {

enum class BindMode { kStrict, kLenient };

// What a request carries for binding.
struct BindInput {
  bool is_json = false;
  boost::json::value json;     // when is_json
  std::vector<KeyValue> form;  // otherwise: body form first, then the query
};
Result<BindInput> ReadBindInput(const Request& req);

// Reads fields from form values (the first value of each name).
class FormReader {
 public:
  explicit FormReader(const std::vector<KeyValue>& form) : form_(form) {}

  void operator()(std::string_view key, std::int64_t& v);
  void operator()(std::string_view key, bool& v);
  void operator()(std::string_view key, std::string& v);
  void operator()(std::string_view key, Time& v);
  void operator()(std::string_view key, std::vector<std::string>& v);
  void operator()(std::string_view key, boost::json::value& v);
  template <class R>
  requires requires(R& r, FormReader& rd) { R::Fields(r, rd); }
  void operator()(std::string_view, R&) {}  // nested records have no form
  void omit_zero(std::string_view key, std::int64_t& v) { (*this)(key, v); }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  const std::string* First(std::string_view key) const;
  void Fail(std::string_view key, std::string_view why);

  const std::vector<KeyValue>& form_;
  std::string error_;
};

// Finds the first required field that is zero or empty.
class RequiredCheck {
 public:
  explicit RequiredCheck(std::initializer_list<std::string_view> required) : required_(required) {}

  template <class T>
  void operator()(std::string_view key, const T& v) {
    if (!missing_.empty() || !IsRequired(key)) return;
    if (IsZero(v)) missing_ = std::string(key);
  }
  template <class T>
  void omit_zero(std::string_view key, const T& v) {
    (*this)(key, v);
  }

  const std::string& missing() const { return missing_; }

 private:
  bool IsRequired(std::string_view key) const {
    return std::find(required_.begin(), required_.end(), key) != required_.end();
  }
  static bool IsZero(std::int64_t v) { return v == 0; }
  static bool IsZero(bool v) { return !v; }
  static bool IsZero(const std::string& v) { return v.empty(); }
  static bool IsZero(const Time& v) { return v.IsZero(); }
  static bool IsZero(const std::vector<std::string>& v) { return v.empty(); }
  static bool IsZero(const boost::json::value& v) { return v.is_null(); }
  template <class R>
  static bool IsZero(const R&) {
    return false;
  }

  std::vector<std::string_view> required_;
  std::string missing_;
};

// Applies the strictness to a binding's outcome.
Status FinishBind(Context& c, BindMode mode, Status outcome);

template <class R>
Status Bind(Context& c, R& out, BindMode mode,
            std::initializer_list<std::string_view> required = {}) {
  Status outcome = [&]() -> Status {
    Result<BindInput> in = ReadBindInput(c.request());
    if (!in.ok()) return in.error();
    if (in->is_json) {
      if (Status s = json::ReadInto(in->json, out); !s.ok()) {
        return Error(code::kBadRequest, s.error().Errmsg);
      }
    } else {
      FormReader rd(in->form);
      R::Fields(out, rd);
      if (!rd.ok()) return Error(code::kBadRequest, rd.error());
    }
    RequiredCheck check(required);
    R::Fields(static_cast<const R&>(out), check);
    if (!check.missing().empty()) {
      return Error(code::kBadRequest, "field \"" + check.missing() + "\" is required");
    }
    return OkStatus();
  }();
  return FinishBind(c, mode, std::move(outcome));
}

// The paging parameters "page" and "per_page" of a list request, with the
// defaults applied; (1, 100400, "分页参数错误") when they aren't integers.
Result<PagiNator> BindPaging(Context& c);

}  // namespace korva::web

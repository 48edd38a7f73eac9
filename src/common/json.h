// Reading and writing records as JSON.
//
// A record describes its members once, in order, with a static template
//
//   template <class Self, class V> static void Fields(Self& s, V& v) {
//     v("id", s.ID);
//     v.omit_zero("user_id", s.UserID);   // left out when zero
//   }
//
// and the same description drives `ToJson` and `FromJson`. A record nested
// in another is described by calling its `Fields` from the outer one
// (flattening) or by passing it to `v` as a member (nesting).
//
// Reading follows the rules the API server relies on: keys match without
// regard to case, unknown keys are ignored, absent keys and null leave the
// field at its value, and a member of the wrong type is an error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "common/error.h"
#include "common/time.h"

namespace korva::json {

namespace bj = boost::json;

// Exact key first, otherwise the last key that matches ignoring ASCII case.
const bj::value* Find(const bj::object& obj, std::string_view key);

class Writer {
 public:
  explicit Writer(bj::object& out) : out_(out) {}

  void operator()(std::string_view key, std::int64_t v) { out_[key] = v; }
  void operator()(std::string_view key, bool v) { out_[key] = v; }
  void operator()(std::string_view key, const std::string& v) { out_[key] = v; }
  void operator()(std::string_view key, const Time& v) { out_[key] = v.ToRfc3339(); }
  void operator()(std::string_view key, const std::vector<std::string>& v);
  void operator()(std::string_view key, const bj::value& v) { out_[key] = v; }
  template <class R>
  requires requires(const R& r, Writer& w) { R::Fields(r, w); }
  void operator()(std::string_view key, const R& r) {
    bj::object nested;
    Writer w(nested);
    R::Fields(r, w);
    out_[key] = std::move(nested);
  }

  void omit_zero(std::string_view key, std::int64_t v) {
    if (v != 0) (*this)(key, v);
  }

 private:
  bj::object& out_;
};

class Reader {
 public:
  explicit Reader(const bj::object& in) : in_(in) {}

  void operator()(std::string_view key, std::int64_t& v);
  void operator()(std::string_view key, bool& v);
  void operator()(std::string_view key, std::string& v);
  void operator()(std::string_view key, Time& v);
  void operator()(std::string_view key, std::vector<std::string>& v);
  void operator()(std::string_view key, bj::value& v);
  template <class R>
  requires requires(R& r, Reader& rd) { R::Fields(r, rd); }
  void operator()(std::string_view key, R& r) {
    const bj::value* m = Find(in_, key);
    if (m == nullptr || m->is_null()) return;
    if (!m->is_object()) return Fail(key, "an object");
    Reader nested(m->get_object());
    R::Fields(r, nested);
    if (!nested.ok()) error_ = nested.error_;
  }

  void omit_zero(std::string_view key, std::int64_t& v) { (*this)(key, v); }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  void Fail(std::string_view key, std::string_view expected);

  const bj::object& in_;
  std::string error_;
};

template <class R>
bj::object ToJsonObject(const R& r) {
  bj::object out;
  Writer w(out);
  R::Fields(r, w);
  return out;
}

template <class R>
bj::value ToJson(const R& r) {
  return ToJsonObject(r);
}

template <class R>
std::string Serialize(const R& r) {
  return bj::serialize(ToJsonObject(r));
}

// Fills `out` from `v`; on failure returns the reason.
template <class R>
Status ReadInto(const bj::value& v, R& out) {
  if (v.is_null()) return OkStatus();
  if (!v.is_object()) return Error(code::kDecode, "json: expected an object");
  Reader rd(v.get_object());
  R::Fields(out, rd);
  if (!rd.ok()) return Error(code::kDecode, rd.error());
  return OkStatus();
}

template <class R>
Result<R> FromJson(const bj::value& v) {
  R out{};
  if (Status s = ReadInto(v, out); !s.ok()) return s.error();
  return out;
}

// Parses text as one JSON value; the error text says where it failed.
Result<bj::value> ParseValue(std::string_view text);

template <class R>
Result<R> Parse(std::string_view text) {
  Result<bj::value> v = ParseValue(text);
  if (!v.ok()) return v.error();
  return FromJson<R>(*v);
}

template <class R>
bj::array ToJsonArray(const std::vector<R>& items) {
  bj::array out;
  out.reserve(items.size());
  for (const R& r : items) out.push_back(ToJson(r));
  return out;
}

}  // namespace korva::json

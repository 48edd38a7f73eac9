/*
 * Looks up members of JSON objects and copies them into typed fields, and turns text into a JSON
 * value. Each read goes through Find, then checks the member's type before assigning. A mismatch
 * doesn't stop the record's remaining fields from being read: it is kept in the Reader, so a
 * record may be partly filled and callers must check ok() afterwards.
 */
#include "common/json.h"

#include <limits>

#include "common/strings.h"

namespace korva::json {

const bj::value* Find(const bj::object& obj, std::string_view key) {
  if (auto it = obj.find(key); it != obj.end()) return &it->value();
  const bj::value* found = nullptr;
  // No early exit, so the last match wins: looking up "id" in {"ID":1,"Id":2} yields 2.
  for (const auto& kv : obj) {
    if (strings::EqualFold(kv.key(), key)) found = &kv.value();
  }
  return found;
}

void Writer::operator()(std::string_view key, const std::vector<std::string>& v) {
  bj::array arr;
  arr.reserve(v.size());
  for (const auto& s : v) arr.emplace_back(s);
  out_[key] = std::move(arr);
}

void Reader::Fail(std::string_view key, std::string_view expected) {
  // Keeps the first failure, since later fields are still read and may fail too.
  if (!error_.empty()) return;
  error_ = "json: cannot read \"" + std::string(key) + "\": expected " + std::string(expected);
}

void Reader::operator()(std::string_view key, std::int64_t& v) {
  const bj::value* m = Find(in_, key);
  if (m == nullptr || m->is_null()) return;
  // 9223372036854775808 is one past the int64 maximum and fails rather than wrapping to a
  // negative; 1.0 is a double and fails too.
  if (m->is_int64()) {
    v = m->get_int64();
  } else if (m->is_uint64() && m->get_uint64() <= static_cast<std::uint64_t>(
                                                      std::numeric_limits<std::int64_t>::max())) {
    v = static_cast<std::int64_t>(m->get_uint64());
  } else {
    Fail(key, "an integer");
  }
}

void Reader::operator()(std::string_view key, bool& v) {
  const bj::value* m = Find(in_, key);
  if (m == nullptr || m->is_null()) return;
  if (!m->is_bool()) return Fail(key, "a boolean");
  v = m->get_bool();
}

void Reader::operator()(std::string_view key, std::string& v) {
  const bj::value* m = Find(in_, key);
  if (m == nullptr || m->is_null()) return;
  if (!m->is_string()) return Fail(key, "a string");
  v.assign(m->get_string().data(), m->get_string().size());
}

void Reader::operator()(std::string_view key, Time& v) {
  const bj::value* m = Find(in_, key);
  if (m == nullptr || m->is_null()) return;
  if (!m->is_string()) return Fail(key, "an RFC 3339 time");
  auto t = Time::ParseRfc3339(m->get_string());
  if (!t) return Fail(key, "an RFC 3339 time");
  v = *t;
}

void Reader::operator()(std::string_view key, std::vector<std::string>& v) {
  const bj::value* m = Find(in_, key);
  if (m == nullptr) return;
  // Null empties the list, while an absent key leaves it alone.
  if (m->is_null()) {
    v.clear();
    return;
  }
  if (!m->is_array()) return Fail(key, "an array of strings");
  // Built aside so that a bad element leaves the field unchanged.
  std::vector<std::string> out;
  out.reserve(m->get_array().size());
  for (const bj::value& e : m->get_array()) {
    if (!e.is_string()) return Fail(key, "an array of strings");
    out.emplace_back(e.get_string());
  }
  v = std::move(out);
}

void Reader::operator()(std::string_view key, bj::value& v) {
  const bj::value* m = Find(in_, key);
  // Null is copied like any other value.
  if (m != nullptr) v = *m;
}

Result<bj::value> ParseValue(std::string_view text) {
  boost::system::error_code ec;
  bj::value v = bj::parse(text, ec);
  if (ec) return Error(code::kDecode, "json: " + ec.message());
  return v;
}

}  // namespace korva::json

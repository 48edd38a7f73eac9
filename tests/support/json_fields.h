// Fields of a JSON object as a test reads them: a field that is missing or
// of another type reads as empty text or zero.
#pragma once

#include <cstdint>
#include <string>

#include <boost/json/object.hpp>

namespace korva::testing {

inline std::string Text(const boost::json::object& o, const char* key) {
  const boost::json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : "";
}

inline std::int64_t Number(const boost::json::object& o, const char* key) {
  const boost::json::value* v = o.if_contains(key);
  return v != nullptr && v->is_int64() ? v->get_int64() : 0;
}

}  // namespace korva::testing

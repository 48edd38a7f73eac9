// One request to the API server's JSON interface.
//
//   Tbx out;
//   Status s = SimpleRest(url).BearerToken(t).AddQuery("page", 2).Get().Result(out);
//
// Build it with chained calls, send it with one of the four verbs, then
// decode the answer with `Result`. Every failure on the way is kept as an
// `Error` and returned by `Result`:
//   100400  the request can't be built
//   100500  URL, network and read failures; error answers that aren't JSON
//   the server's own code for JSON error answers (status other than 200)
//   100499  an answer that can't be decoded into the target
// A recorded failure is only replaced by a later one, never cleared.
//
// A SimpleRest belongs to the thread that made it; the client it sends
// through may be shared.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include <boost/json/value.hpp>

#include "common/error.h"
#include "common/json.h"
#include "rest/http_client.h"

namespace korva::rest {

// Reads JSON into the caller's type. Records use their `Fields`; lists
// are arrays of them (null gives an empty list). Other types may add an
// overload found by argument-dependent lookup.
template <class R>
requires requires(R& r, json::Reader& rd) { R::Fields(r, rd); }
Status DecodeJson(const boost::json::value& v, R& out) { return json::ReadInto(v, out); }
Status DecodeJson(const boost::json::value& v, boost::json::value& out);
Status DecodeJson(const boost::json::value& v, std::map<std::string, std::string>& out);
template <class T>
Status DecodeJson(const boost::json::value& v, std::vector<T>& out) {
  if (v.is_null()) return OkStatus();
  if (!v.is_array()) return Error(code::kDecode, "json: expected an array");
  std::vector<T> items;
  items.reserve(v.get_array().size());
  for (const boost::json::value& e : v.get_array()) {
    T item{};
    if (Status s = DecodeJson(e, item); !s.ok()) return s;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return OkStatus();
}

// "content-type" -> "Content-Type"; names with characters a header name
// can't hold are returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Sets `key` to `value` in the query of `url`, replacing earlier values,
// and writes the whole query again sorted by key with names and values
// percent-encoded (blank as '+'). Fails when the URL doesn't parse.
korva::Result<std::string> SetQueryParam(std::string_view url, std::string_view key,
                                         std::string_view value);

// The failure recorded when a request got no complete answer.
Error TransportError(const HttpExchange& exchange, std::string_view url);

class SimpleRest {
 public:
  // A request with that URL, labelled with the current time in
  // nanoseconds, sent through `client` (the shared one by default). The
  // client must outlive the request.
  explicit SimpleRest(std::string url, const HttpClient& client = SharedClient());

  SimpleRest& Header(std::string_view name, std::string value);
  SimpleRest& BearerToken(std::string_view token);
  SimpleRest& Body(boost::json::value data);
  template <class R>
  requires requires(const R& r, json::Writer& w) { R::Fields(r, w); }
  SimpleRest& Body(const R& record) { return Body(json::ToJson(record)); }

  // Only while no failure is recorded.
  SimpleRest& AddQuery(std::string_view key, std::string_view value);
  SimpleRest& AddQuery(std::string_view key, const char* value) {
    return AddQuery(key, std::string_view(value));
  }
  SimpleRest& AddQuery(std::string_view key, const std::string& value) {
    return AddQuery(key, std::string_view(value));
  }
  SimpleRest& AddQuery(std::string_view key, std::int64_t value) {
    return AddQuery(key, std::string_view(std::to_string(value)));
  }

  SimpleRest& Get() { return Send("GET"); }
  SimpleRest& Post() { return Send("POST"); }
  SimpleRest& Put() { return Send("PUT"); }
  SimpleRest& Delete() { return Send("DELETE"); }

  // The recorded failure, or the answer decoded into `target`. An answer
  // with status 200 is a success whatever its envelope says.
  template <class T>
  Status Result(T& target) const {
    if (!err_.IsOK()) return err_;
    korva::Result<boost::json::value> v = json::ParseValue(response_);
    if (!v.ok()) return DecodeFailure(v.error().Errmsg, typeid(T));
    if (Status s = DecodeJson(*v, target); !s.ok()) {
      return DecodeFailure(s.error().Errmsg, typeid(T));
    }
    return OkStatus();
  }

  // "[ SimpleRest:<label> <method> <url> ]", the prefix of its log lines.
  std::string String() const;

  const std::string& url() const { return url_; }
  const std::string& method() const { return method_; }
  const Error& err() const { return err_; }
  const std::string& response() const { return response_; }
  long status() const { return status_; }

 private:
  SimpleRest& Send(std::string_view method);
  void ApplyErrorAnswer();
  Status DecodeFailure(std::string_view error, const std::type_info& type) const;

  std::string uuid_;
  Error err_;  // visual scope 0 and code 0 until something fails
  std::string url_;
  std::string method_;
  std::optional<boost::json::value> data_;
  std::map<std::string, std::string> header_;  // canonical names
  std::string response_;
  long status_ = 0;
  const HttpClient* client_;
};

}  // namespace korva::rest

/*
 * Gathers one HTTP request through chained calls, sends it, and keeps either the answer's body or
 * an error for `Result` to hand back. Headers, query and body collect in members until `Send`
 * copies them into an `HttpRequest` for the client. `Send` then stores status and body; a
 * transport failure or a status other than 200 also sets `err_`, which `Result` checks before it
 * decodes the body. The setters therefore have to run before the verb, and `Result` after it.
 */
#include "rest/simple_rest.h"

#include <curl/curl.h>
#include <cxxabi.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include <boost/json.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>
#include <glog/logging.h>

#include "common/logging.h"
#include "common/strings.h"

namespace korva::rest {
namespace {

// Counted in bytes of the masked text, not of the body as it came.
constexpr std::size_t kLoggedBodyLimit = 4096;

// Members of requests and answers whose values never reach a log line:
// passwords, tokens and the device's and repository's keys.
std::string MaskSecrets(std::string_view body) {
  return logging::MaskJsonFields(body, {"password", "pwd", "token", "private_key", "access_key",
                                        "secret_key", "repo_password"});
}

// Keeps log lines of huge bodies readable and secrets out of them.
std::string ForLog(std::string_view body) {
  // Masking runs on the whole body before the cut, so it never has to read truncated JSON. The
  // suffix gives the unmasked size: a body of 10000 bytes ends in "...(10000 bytes)" after 4096
  // bytes of masked text.
  std::string masked = MaskSecrets(body);
  if (masked.size() <= kLoggedBodyLimit) return masked;
  return masked.substr(0, kLoggedBodyLimit) + "...(" + std::to_string(body.size()) + " bytes)";
}

// Query names and values: everything but the unreserved characters
// percent-encoded, blank as '+'.
std::string QueryEscape(std::string_view s) {
  // "a b&c" becomes "a+b%26c". A literal '+' is not unreserved and turns into %2B, so it can't be
  // read back as a blank.
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  return boost::urls::encode(s, boost::urls::unreserved_chars, opts);
}

std::string TypeName(const std::type_info& type) {
  int status = 0;
  // The demangler allocates its result with malloc, hence `free` as the deleter. If it fails, the
  // mangled name is returned.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : type.name();
}

}  // namespace

Status DecodeJson(const boost::json::value& v, boost::json::value& out) {
  out = v;
  return OkStatus();
}

Status DecodeJson(const boost::json::value& v, std::map<std::string, std::string>& out) {
  if (v.is_null()) return OkStatus();
  if (!v.is_object()) return Error(code::kDecode, "json: expected an object");
  // Members collect in a local map, so a failure halfway leaves `out` as it was, and so does a
  // null document. {"a":"1","b":null} gives only "a"; {"a":1} fails.
  std::map<std::string, std::string> m;
  for (const auto& kv : v.get_object()) {
    if (kv.value().is_null()) continue;
    if (!kv.value().is_string()) {
      return Error(code::kDecode,
                   "json: cannot read \"" + std::string(kv.key()) + "\": expected a string");
    }
    m[std::string(kv.key())] = std::string(kv.value().get_string());
  }
  out = std::move(m);
  return OkStatus();
}

std::string CanonicalHeaderKey(std::string_view name) {
  // A single character outside the header token set, such as a blank, returns the name untouched
  // before any case is changed.
  for (char c : name) {
    bool token = boost::urls::unreserved_chars(c) ||
                 std::string_view("!#$%&'*+^`|").find(c) != std::string_view::npos;
    if (!token) return std::string(name);
  }
  std::string out(name);
  // True at the start and after each '-': "x-request-ID" becomes "X-Request-Id". Only ASCII
  // letters change.
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

korva::Result<std::string> SetQueryParam(std::string_view url, std::string_view key,
                                         std::string_view value) {
  // Relative references parse too, so "/x?a=1" is accepted here; `Send` is what insists on a
  // scheme.
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return FromError(parsed.error().message());
  boost::urls::url u(*parsed);

  // The pairs there are, by name; '+' reads as a blank. Pairs holding ';'
  // and empty pieces ("a=1&&b=2") are dropped.
  std::map<std::string, std::vector<std::string>> params;
  boost::urls::encoding_opts plus;
  plus.space_as_plus = true;
  // The pairs are views into `u`, so decoded copies are taken before its query is replaced below.
  // Values under one name keep their order.
  for (const boost::urls::param_pct_view& p : u.encoded_params()) {
    if (p.key.find(';') != boost::urls::string_view::npos ||
        p.value.find(';') != boost::urls::string_view::npos || (p.key.empty() && !p.has_value)) {
      continue;
    }
    params[p.key.decode(plus)].push_back(p.value.decode(plus));
  }
  // With key "b" and value "4 5", "?b=2&a=1&b=3" ends up as "?a=1&b=4+5".
  params[std::string(key)] = {std::string(value)};

  std::string query;
  for (const auto& [k, values] : params) {
    for (const auto& v : values) {
      if (!query.empty()) query.push_back('&');
      query += QueryEscape(k);
      query.push_back('=');
      query += QueryEscape(v);
    }
  }
  u.set_encoded_query(query);
  return std::string(u.buffer());
}

// Expects a failed exchange. The unreachable cases are settled by the curl code alone; for the
// others `got_headers` decides, so a timeout counts as a read failure after the headers and as a
// send failure before them.
Error TransportError(const HttpExchange& ex, std::string_view url) {
  switch (ex.curl_code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Error(code::kInternal, "请求【" + std::string(url) + "】网络不可达");
    default:
      break;
  }
  // Once the status line is in, what failed was reading the answer.
  if (ex.got_headers) {
    return Error(code::kInternal, "读取返回内容失败: " + ex.error_text);
  }
  return Error(code::kInternal, "发送http请求失败: " + ex.error_text);
}

SimpleRest::SimpleRest(std::string url, const HttpClient& client)
    : url_(std::move(url)), client_(&client) {
  uuid_ = std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count());
  err_.VisualScope = 0;
}

std::string SimpleRest::String() const {
  return "[ SimpleRest:" + uuid_ + " " + method_ + " " + url_ + " ]";
}

SimpleRest& SimpleRest::Header(std::string_view name, std::string value) {
  // One value per name: setting "content-type" and then "Content-Type" keeps the last.
  header_[CanonicalHeaderKey(name)] = std::move(value);
  return *this;
}

SimpleRest& SimpleRest::BearerToken(std::string_view token) {
  return Header("Authorization", "Bearer " + std::string(token));
}

SimpleRest& SimpleRest::Body(boost::json::value data) {
  data_ = std::move(data);
  return *this;
}

SimpleRest& SimpleRest::AddQuery(std::string_view key, std::string_view value) {
  if (!err_.IsOK()) return *this;
  korva::Result<std::string> next = SetQueryParam(url_, key, value);
  // The parser's reason goes to the log only, and callers get a general message. `url_` stays
  // unchanged and later calls return at once.
  if (!next.ok()) {
    LOG(ERROR) << String() << ": fail to parse url: " << next.error().Errmsg;
    err_ = Error(code::kInternal, "服务内部错误");
    return *this;
  }
  url_ = std::move(*next);
  return *this;
}

SimpleRest& SimpleRest::Send(std::string_view method) {
  method_ = std::string(method);
  HttpRequest req;
  req.method = method_;
  req.url = url_;
  // JSON null counts as a body and is sent as "null"; only a request without a `Body` call has
  // none. The content type set here overrides one given through `Header`, and must be in place
  // before the headers are copied.
  if (data_) {
    req.body = boost::json::serialize(*data_);
    header_["Content-Type"] = "application/json";
  }

  // `parsed` is a view into `url_`, which must stay unchanged until the scheme has been checked.
  auto parsed = boost::urls::parse_uri_reference(url_);
  if (!parsed) {
    LOG(ERROR) << String() << ": fail to create http post request: " << parsed.error().message();
    err_ = Error(code::kBadRequest, "客户端请求构造错误");
    return *this;
  }

  for (const auto& [name, value] : header_) req.headers.emplace_back(name, value);

  if (VLOG_IS_ON(10)) {
    auto auth = header_.find("Authorization");
    VLOG(10) << String()
             << " Authorization: " << (auth == header_.end() ? "" : logging::Mask(auth->second));
    VLOG(10) << String() << " body: " << (req.body ? ForLog(*req.body) : "");
  }

  const boost::urls::scheme scheme = parsed->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) {
    std::string text = "unsupported protocol scheme \"" +
                       strings::ToLower(std::string_view(parsed->scheme())) + "\"";
    LOG(ERROR) << String() << ": fail to send http post : " << text;
    err_ = Error(code::kInternal, "发送http请求失败: " + text);
    return *this;
  }

  HttpExchange ex = client_->Send(req);
  // Stored before the failure check, so `status()` and `response()` show what did arrive even if
  // reading broke off.
  status_ = ex.status;
  if (ex.curl_code != CURLE_OK) {
    response_ = std::move(ex.body);
    if (ex.got_headers) {
      LOG(ERROR) << String() << ": fail to read response: " << ex.error_text;
    } else {
      LOG(ERROR) << String() << ": fail to send http post : " << ex.error_text;
    }
    err_ = TransportError(ex, url_);
    return *this;
  }
  response_ = std::move(ex.body);
  // 200 alone counts as success; a 201 is handled as an error answer too. `response_` must be set
  // by now, because `ApplyErrorAnswer` parses it.
  if (status_ != 200) {
    LOG(WARNING) << String() << ": response is not 200, but [ " << status_
                 << " ], response content: " << ForLog(response_);
    ApplyErrorAnswer();
  }
  return *this;
}

// The server's envelope fills code and message; keys it lacks keep theirs.
void SimpleRest::ApplyErrorAnswer() {
  korva::Result<boost::json::value> v = json::ParseValue(response_);
  // Reads over the existing `err_`. If parsing or reading fails, whatever was written there is
  // replaced by an error that carries the raw answer as its message.
  Status s = v.ok() ? json::ReadInto(*v, err_) : Status(v.error());
  if (!s.ok()) {
    LOG(ERROR) << String() << ": 反序列化错误: " << s.error().Errmsg;
    err_ = Error(code::kInternal, response_);
  } else if (err_.IsOK()) {
    // An error answer that names no code ({}, null, a gateway's page of
    // JSON) is still a failure, never a success with an empty record.
    err_ = Error(code::kInternal, response_);
  }
}

// Leaves `err_` alone, so the same answer can still be decoded into another target. The body and
// the target type go to the log, not into the returned error.
Status SimpleRest::DecodeFailure(std::string_view error, const std::type_info& type) const {
  LOG(ERROR) << String() << ": 反序列化错误: " << error << ", origin data:[ " << ForLog(response_)
             << " ], dest type is: " << TypeName(type);
  return Error(code::kDecode, "反序列化错误: " + std::string(error));
}

}  // namespace korva::rest

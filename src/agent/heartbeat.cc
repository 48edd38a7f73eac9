#include "agent/heartbeat.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

#include <boost/json.hpp>
#include <glog/logging.h>

#include "absl/time/clock.h"
#include "common/json.h"
#include "common/strings.h"
#include "device/device_values.h"
#include "metrics/metrics.h"
#include "rest/simple_rest.h"

namespace korva::agent {
namespace {

namespace bj = boost::json;

// A member as a signed 64-bit number: a JSON integer, a whole number in a
// double, or a string of decimal digits. Missing, null or anything else is
// no size at all: the caller leaves it unknown rather than taking 0, which
// would fail every backup for quota.
std::optional<std::int64_t> ReadSize(const bj::object& data, std::string_view key) {
  const bj::value* found = json::Find(data, key);
  if (found == nullptr) return std::nullopt;
  const bj::value& v = *found;
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    if (v.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(v.get_uint64());
  }
  if (v.is_double()) {
    double d = v.get_double();
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9.2e18 && d <= 9.2e18) {
      return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
  }
  if (v.is_string()) {
    std::string_view s = v.get_string();
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) return n;
  }
  return std::nullopt;
}

// The answer's texts are not ours to judge: bytes that aren't UTF-8 (a
// message in another encoding) must not make a readable answer
// undecodable, so they are kept as they are, as restic's output is read.
bj::parse_options Lenient() {
  bj::parse_options o;
  o.allow_invalid_utf8 = true;
  return o;
}

}  // namespace

std::string ConfiguredApiServer() { return config::Instance().Get().Server.ApiServer; }

Heartbeat::Heartbeat(std::function<std::string()> base_url, HeartbeatOptions options)
    : base_url_(std::move(base_url)),
      options_(options),
      client_(rest::ClientOptions{options.request_timeout, 1u << 20, rest::Routing{}}) {}

Heartbeat::Step Heartbeat::PingOnce() {
  std::string uuid = services::Mydevicesuuid();
  if (uuid.empty()) return Step::kNoDevice;

  Result<std::string> url = rest::SetQueryParam(base_url_() + "/v1/ping", "device_uuid", uuid);
  if (!url.ok()) return Step::kNoAnswer;
  rest::HttpExchange ex = client_.Send(rest::HttpRequest{"POST", *url, {}, std::string()});
  if (ex.curl_code != 0) return Step::kNoAnswer;

  std::string_view body = strings::Trim(ex.body);
  if (ex.status != 200) {
    services::SetUserStatus(body.find("800") != std::string_view::npos ? "notok" : "ok");
    return Step::kAnswered;
  }
  services::SetUserStatus("ok");

  boost::system::error_code ec;
  bj::value v = bj::parse(body, ec, bj::storage_ptr(), Lenient());
  std::string problem;
  if (ec) {
    problem = ec.message();
  } else if (!v.is_object() && !v.is_null()) {
    problem = "json: the answer is not an object";
  }
  if (!problem.empty()) {
    std::printf("Error = %s\n", problem.c_str());
    std::fflush(stdout);
    return Step::kUndecodable;
  }
  if (!v.is_object()) return Step::kAnswered;  // null: an object without members
  const bj::value* data = json::Find(v.get_object(), "data");
  if (data == nullptr || data->is_null()) return Step::kAnswered;
  if (!data->is_object()) {
    LOG(WARNING) << "[ heartbeat ] ignoring a ping answer whose data is not an object";
    return Step::kAnswered;
  }
  const bj::object& d = data->get_object();
  services::SetUserSize(ReadSize(d, "user_size"));
  services::SetUserUseSize(ReadSize(d, "user_left_size"));
  return Step::kAnswered;
}

void Heartbeat::Run() {
  for (;;) {
    Step step = PingOnce();
    metrics::Default().Heartbeat(step == Step::kNoDevice   ? metrics::kHeartbeatNoDevice
                                 : step == Step::kNoAnswer ? metrics::kHeartbeatNoAnswer
                                                           : metrics::kHeartbeatAnswered,
                                 absl::ToUnixSeconds(absl::Now()));
    auto period = step == Step::kNoDevice ? options_.unbound_period : options_.ping_period;
    if (!Sleep(period)) return;
  }
}

void Heartbeat::Stop() {
  korva::MutexLock lock(&mu_);
  stopped_ = true;
}

bool Heartbeat::Sleep(std::chrono::milliseconds period) {
  korva::MutexLock lock(&mu_);
  return !mu_.AwaitWithTimeout(korva::Condition(&stopped_), absl::FromChrono(period));
}

void SampleAccountStorage(metrics::Metrics& m) {
  if (services::UserSizeKnown() && services::UserUseSizeKnown()) {
    m.SetStorage(services::UserUseSize(), services::UserSize());
  }
}

void Pingserver(config::Config /*cfg*/) {
  Heartbeat heartbeat;
  heartbeat.Run();
}

}  // namespace korva::agent

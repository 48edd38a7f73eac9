#include "web/middleware.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <time.h>

#include <chrono>
#include <exception>

#include <glog/logging.h>

#include "common/strings.h"
#include "web/identity.h"
#include "web/session.h"

namespace korva::web {

HandlerFunc RequestLogger(std::FILE* out) {
  return [out](Context& c) {
    auto start = std::chrono::steady_clock::now();
    c.Next();
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    time_t now = ::time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char when[32];
    strftime(when, sizeof when, "%Y/%m/%d - %H:%M:%S", &tm);
    // The path only: a query string could carry values that don't belong
    // in a log.
    std::fprintf(out, "[console] %s | %3d | %10.3fms | %15s | %-7s \"%s\"\n", when,
                 c.reply().status, ms, c.request().remote_addr.c_str(), c.request().method.c_str(),
                 c.request().path.c_str());
    std::fflush(out);
  };
}

HandlerFunc Recovery() {
  return [](Context& c) {
    try {
      c.Next();
    } catch (const std::exception& e) {
      LOG(ERROR) << "[ recovery ] handler failed: " << e.what();
      c.reply().body.clear();
      c.reply().source.reset();
      c.AbortWithStatus(500);
    } catch (...) {
      LOG(ERROR) << "[ recovery ] handler failed";
      c.reply().body.clear();
      c.reply().source.reset();
      c.AbortWithStatus(500);
    }
  };
}

void Cors(Context& c) {
  c.SetHeader("Access-Control-Allow-Origin", "*");
  c.SetHeader("Access-Control-Allow-Headers", "*");
  c.SetHeader("Access-Control-Allow-Methods", "*");
  if (c.request().method == "OPTIONS") c.AbortWithStatus(204);
}

namespace {

// The host (with port) of an origin such as "http://host:8080".
std::string_view OriginHost(std::string_view origin) {
  std::size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = origin.substr(scheme + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

// "127.0.0.1:8080" -> "127.0.0.1", "[::1]:80" -> "[::1]", "localhost" as is.
// Anything else after "]" than a port leaves the whole text, which names
// no loopback address.
std::string_view HostName(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    std::size_t end = host.find(']');
    if (end == std::string_view::npos) return host;
    const std::string_view rest = host.substr(end + 1);
    if (!rest.empty() && rest.front() != ':') return host;
    return host.substr(0, end + 1);
  }
  return host.substr(0, host.find(':'));
}

// "localhost", or an address of the loopback network: "127.0.0.1" (any of
// 127.0.0.0/8) or "[::1]". A name is read whole: "127.0.0.1.example" is a
// name some resolver may point anywhere, not the loopback address.
bool IsLoopbackName(std::string_view name) {
  if (strings::EqualFold(name, "localhost")) return true;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  const std::string text(name);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

bool CrossOrigin(const Request& r) {
  bool has_origin = false;
  for (const auto& [k, v] : r.headers) has_origin |= strings::EqualFold(k, "Origin");
  return has_origin && !strings::EqualFold(OriginHost(r.Header("Origin")), r.Header("Host"));
}

void SameOriginWrites(Context& c) {
  const Request& r = c.request();
  const bool writes = r.method == "POST" || r.method == "PUT" || r.method == "PATCH" ||
                      r.method == "DELETE";
  if (writes && r.Header("Authorization").empty() && CrossOrigin(r)) {
    LOG(ERROR) << "[ http ] cross-site " << r.method << " " << r.path << " from "
               << r.Header("Origin") << " refused";
    OutToHttp(Response{code::kForbidden, "跨站请求被拒绝", std::nullopt, 0}, c);
  }
}

void LoopbackHostOnly(Context& c) {
  // Browsers always name the host; a request without one (HTTP/1.0 tools)
  // comes from no page.
  std::string_view host = strings::Trim(c.request().Header("Host"));
  if (host.empty() || IsLoopbackName(HostName(host))) return;
  c.String(421, "misdirected request");
  c.Abort();
}

bool IsLoopbackListen(std::string_view listen) {
  std::string_view host = listen.substr(0, listen.rfind(':'));
  return IsLoopbackName(host.empty() ? listen : host);
}

void Authorize(Context& c) {
  static const Response kUnauthorized{code::kUnauthorized, "Unauthorized", std::nullopt, 0};
  if (!c.GetHeader("Authorization").empty()) {
    Result<UserInfo> user = ParseToken(c);
    if (!user.ok() || user->TenantID == 0 || user->UserID == 0) {
      OutToHttp(kUnauthorized, c);
    }
    return;
  }
  Session* s = c.session();
  if (s != nullptr) {
    const boost::json::value* v = s->Get("identity");
    if (v != nullptr && !v->is_null()) return;
  }
  OutToHttp(kUnauthorized, c);
}

}  // namespace korva::web

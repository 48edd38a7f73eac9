/*
 * Builds the handler that serves the metrics page. The setting is read once, when the handler is
 * made, and picks one of two checks: the peer's address or a bearer token. The page is written
 * only after the check passes, so a refused request costs no collecting.
 */
#include "web/metrics_route.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <openssl/crypto.h>

#include "common/strings.h"
#include "metrics/metrics.h"

namespace korva::web {
namespace {

// The token of "Bearer <token>", or nothing.
std::string_view BearerToken(std::string_view header) {
  constexpr std::string_view kScheme = "bearer ";
  // A bare scheme yields nothing; "Bearer x", eight characters, is the shortest header that yields
  // a token.
  if (header.size() <= kScheme.size()) return {};
  if (!strings::EqualFold(header.substr(0, kScheme.size()), kScheme)) return {};
  return strings::Trim(header.substr(kScheme.size()));
}

bool SameSecret(std::string_view given, std::string_view want) {
  // The size test keeps the comparison inside both buffers. An empty `given` can't match, since
  // MetricsHandler returns early for an empty setting.
  return given.size() == want.size() && CRYPTO_memcmp(given.data(), want.data(), want.size()) == 0;
}

}  // namespace

bool IsLoopbackPeer(std::string_view remote_addr) {
  std::string host;
  if (remote_addr.starts_with('[')) {
    const size_t close = remote_addr.find(']');
    if (close == std::string_view::npos) return false;
    host = remote_addr.substr(1, close - 1);
  } else {
    // Without a colon, rfind gives npos and the whole text is kept.
    host = remote_addr.substr(0, remote_addr.rfind(':'));
  }
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

HandlerFunc MetricsHandler(std::string setting, std::function<std::string()> page) {
  if (setting.empty()) return {};
  if (!page) page = [] { return metrics::Default().Text(); };
  // Must be worked out before the setting is moved into the lambda.
  const bool local = setting == kMetricsLocal;
  return [local, token = std::move(setting), page = std::move(page)](Context& c) {
    if (local) {
      if (!IsLoopbackPeer(c.request().remote_addr)) {
        c.String(403, "Forbidden\n");
        return;
      }
    } else if (!SameSecret(BearerToken(c.GetHeader("Authorization")), token)) {
      c.SetHeader("WWW-Authenticate", "Bearer");
      c.String(401, "Unauthorized\n");
      return;
    }
    c.String(200, page());
    c.SetHeader("Content-Type", metrics::kContentType);
    c.SetHeader("Cache-Control", "no-store");
  };
}

}  // namespace korva::web

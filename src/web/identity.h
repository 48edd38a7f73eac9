// The logged-in browser user and the console token that carries it.
//
// A console token is a JWT signed with the installation's `JwtSecret`. Its
// payload holds the four user fields at the top level under their own names
// ("TenantID", "UserID", "Token", "SessionKey") followed by the standard
// claims "aud", "exp", "jti", "iat", "iss", "nbf", "sub", each left out when
// empty or zero; times are whole seconds since the Unix epoch.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "common/error.h"
#include "common/json.h"
#include "web/context.h"

namespace korva::web {

// Shared, read-only settings of a running console, reachable from every
// request's `Context`.
struct ServerEnv {
  std::string jwt_secret;
  // Seconds since the Unix epoch; tests replace it.
  std::function<std::int64_t()> now;
  std::int64_t Now() const;
};

struct UserInfo {
  std::int64_t TenantID = 0;
  std::int64_t UserID = 0;
  std::string Token;       // the user's bearer token for the API server
  std::string SessionKey;  // names this browser session (websocket, runs)

  bool empty() const { return TenantID == 0 && UserID == 0 && Token.empty() && SessionKey.empty(); }
  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v("TenantID", s.TenantID);
    v("UserID", s.UserID);
    v("Token", s.Token);
    v("SessionKey", s.SessionKey);
  }
  friend bool operator==(const UserInfo&, const UserInfo&) = default;
};

struct UserTokenInfo {
  UserInfo User;
  std::string Audience;
  std::int64_t ExpiresAt = 0;
  std::string Id;
  std::int64_t IssuedAt = 0;
  std::string Issuer;
  std::int64_t NotBefore = 0;
  std::string Subject;

  boost::json::object ToJson() const;
};

// The claims of the token that login hands out: expiry one day after `now`.
UserTokenInfo LoginClaims(const UserInfo& user, std::int64_t now);

// Signs the claims with HS256 under `key` (which must not be empty).
Result<std::string> SignToken(const UserTokenInfo& claims, std::string_view key);

// Checks a token's signature (HMAC-SHA only) and its times against `now`: a
// present "exp" must not have passed, a present "iat" or "nbf" must not lie
// in the future. A token with none of the user fields is refused.
Result<UserInfo> ParseTokenText(std::string_view token, std::string_view key, std::int64_t now);

// The identity in the request's "Authorization" header ("Bearer " prefix
// optional). Fails (code 100401) on a missing, malformed, forged or expired
// token; the identity is then empty.
Result<UserInfo> ParseToken(const Context& c);

// The caller's identity from a valid token, else from the session; empty
// when neither gives one. Never fails.
UserInfo GetUserInfo(Context& c);

// Stores the identity in the caller's session and saves it; the reply then
// carries the session cookie.
Status SaveUserInfo(Context& c, const UserInfo& user);

}  // namespace korva::web

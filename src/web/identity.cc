#include "web/identity.h"

#include <chrono>

#include <glog/logging.h>

#include "web/jwt.h"
#include "web/session.h"

namespace korva::web {

namespace {

constexpr std::string_view kBearer = "Bearer ";
constexpr std::string_view kIdentityKey = "identity";

Error Unauthorized(std::string why) {
  return Error(code::kUnauthorized, std::move(why));
}

// The standard claims as the payload spells them.
struct StandardClaims {
  std::string aud, jti, iss, sub;
  std::int64_t exp = 0, iat = 0, nbf = 0;

  template <class Self, class V>
  static void Fields(Self& s, V& v) {
    v("aud", s.aud);
    v("exp", s.exp);
    v("jti", s.jti);
    v("iat", s.iat);
    v("iss", s.iss);
    v("nbf", s.nbf);
    v("sub", s.sub);
  }
};

}  // namespace

std::int64_t ServerEnv::Now() const {
  if (now) return now();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

boost::json::object UserTokenInfo::ToJson() const {
  boost::json::object o;
  o["TenantID"] = User.TenantID;
  o["UserID"] = User.UserID;
  o["Token"] = User.Token;
  o["SessionKey"] = User.SessionKey;
  if (!Audience.empty()) o["aud"] = Audience;
  if (ExpiresAt != 0) o["exp"] = ExpiresAt;
  if (!Id.empty()) o["jti"] = Id;
  if (IssuedAt != 0) o["iat"] = IssuedAt;
  if (!Issuer.empty()) o["iss"] = Issuer;
  if (NotBefore != 0) o["nbf"] = NotBefore;
  if (!Subject.empty()) o["sub"] = Subject;
  return o;
}

UserTokenInfo LoginClaims(const UserInfo& user, std::int64_t now) {
  UserTokenInfo t;
  t.User = user;
  t.ExpiresAt = now + 86400;
  t.IssuedAt = now;
  t.Issuer = "zarvo-backup";
  t.Subject = "korvanest";
  return t;
}

Result<std::string> SignToken(const UserTokenInfo& claims, std::string_view key) {
  return jwt::SignHS256(claims.ToJson(), key);
}

Result<UserInfo> ParseTokenText(std::string_view token, std::string_view key,
                                std::int64_t now) {
  Result<boost::json::object> payload = jwt::Verify(token, key);
  if (!payload.ok()) return payload.error();

  bool has_user_field = false;
  for (std::string_view k : {"TenantID", "UserID", "Token", "SessionKey"}) {
    if (json::Find(*payload, k) != nullptr) has_user_field = true;
  }
  if (!has_user_field) return Unauthorized("token invalid: no user claims");

  UserInfo user;
  StandardClaims std_claims;
  json::Reader rd(*payload);
  UserInfo::Fields(user, rd);
  StandardClaims::Fields(std_claims, rd);
  if (!rd.ok()) return Unauthorized("token invalid: " + rd.error());

  if (std_claims.exp != 0 && now > std_claims.exp) {
    return Unauthorized("token is expired");
  }
  if (std_claims.iat != 0 && now < std_claims.iat) {
    return Unauthorized("token used before issued");
  }
  if (std_claims.nbf != 0 && now < std_claims.nbf) {
    return Unauthorized("token is not valid yet");
  }
  return user;
}

Result<UserInfo> ParseToken(const Context& c) {
  std::string_view token = c.GetHeader("Authorization");
  if (token.substr(0, kBearer.size()) == kBearer) token.remove_prefix(kBearer.size());
  if (token.empty()) return Unauthorized("no token");
  const ServerEnv* env = c.env();
  if (env == nullptr) return Unauthorized("token invalid: no key");
  return ParseTokenText(token, env->jwt_secret, env->Now());
}

UserInfo GetUserInfo(Context& c) {
  if (!c.GetHeader("Authorization").empty()) {
    Result<UserInfo> user = ParseToken(c);
    if (user.ok() && user->UserID > 0 && user->TenantID > 0) return *user;
  }
  Session* s = c.session();
  if (s == nullptr) return {};
  const boost::json::value* v = s->Get(kIdentityKey);
  if (v == nullptr) return {};
  Result<UserInfo> user = json::FromJson<UserInfo>(*v);
  if (!v->is_object() || !user.ok() || user->SessionKey.empty() ||
      user->Token.empty()) {
    return {};
  }
  return *user;
}

Status SaveUserInfo(Context& c, const UserInfo& user) {
  Session* s = c.session();
  if (s == nullptr) return Error(code::kInternal, "no session for this request");
  s->SetOptions(CookieOptions{});
  s->Set(std::string(kIdentityKey), json::ToJson(user));
  return s->Save();
}

}  // namespace korva::web

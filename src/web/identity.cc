/*
 * Turns a console token or a stored session value into a UserInfo, and a UserInfo into either.
 * ParseToken takes the token from the request and ParseTokenText checks it: first in a
 * process-wide cache of tokens verified earlier under the same key, then through jwt::Verify. The
 * times are tested on both paths, against the clock value the caller passes in. GetUserInfo tries
 * the header first and then the session value that SaveUserInfo wrote.
 */
#include "web/identity.h"

#include <chrono>
#include <functional>
#include <unordered_map>

#include <glog/logging.h>

#include "absl/base/thread_annotations.h"
#include "common/mutex.h"
#include "web/jwt.h"
#include "web/session.h"

namespace korva::web {

namespace {

constexpr std::string_view kBearer = "Bearer ";
constexpr std::string_view kIdentityKey = "identity";

Error Unauthorized(std::string why) { return Error(code::kUnauthorized, std::move(why)); }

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

// When a token may be used.
struct TokenTimes {
  std::int64_t exp = 0, iat = 0, nbf = 0;
};

// Zero stands for an absent claim and skips its test. The bounds themselves are accepted: with exp
// = 1000, now = 1000 passes and 1001 is expired; with nbf = 1000, 999 is refused and 1000 passes.
// There is no leeway for clocks that differ.
Status CheckTimes(const TokenTimes& t, std::int64_t now) {
  if (t.exp != 0 && now > t.exp) return Unauthorized("token is expired");
  if (t.iat != 0 && now < t.iat) return Unauthorized("token used before issued");
  if (t.nbf != 0 && now < t.nbf) return Unauthorized("token is not valid yet");
  return OkStatus();
}

// Tokens whose form and signature have been checked, with their user and
// times. A browser or a script sends the same token with every request,
// and checking it (two JSON parses and a MAC) costs more than the rest of
// a quick request; its times are still checked on every use.
class CheckedTokens {
 public:
  std::optional<std::pair<UserInfo, TokenTimes>> Find(std::string_view token,
                                                      std::string_view key) {
    korva::MutexLock lock(&mu_);
    // The cache serves one key at a time. A token verified under another key proves nothing about
    // this one, so a different key is a miss.
    if (key != key_) return std::nullopt;
    auto it = tokens_.find(token);
    if (it == tokens_.end()) return std::nullopt;
    // Returns a copy, since another thread's Add may clear the map as soon as the lock is
    // released.
    return it->second;
  }

  void Add(std::string_view token, std::string_view key, const UserInfo& user,
           const TokenTimes& times) {
    // Bounds the memory held: 1024 tokens of at most 4096 bytes are 4 MiB of token text. A longer
    // token still works but is verified in full on each use.
    if (token.size() > kMaxTokenSize) return;
    korva::MutexLock lock(&mu_);
    // A full cache is emptied rather than picking an entry to drop; tokens still in use cost one
    // more verification each. On a new key the clear and the change of key_ must happen under one
    // lock, or tokens of the old key would be found under the new one.
    if (key != key_ || tokens_.size() >= kMaxTokens) {
      tokens_.clear();
      key_ = std::string(key);
    }
    // Two threads may verify the same token at once; the second insert then leaves the first,
    // equal entry in place.
    tokens_.try_emplace(std::string(token), user, times);
  }

 private:
  // Looks up by string_view without making a string.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  static constexpr std::size_t kMaxTokens = 1024;
  static constexpr std::size_t kMaxTokenSize = 4096;
  korva::Mutex mu_;
  std::string key_ ABSL_GUARDED_BY(mu_);
  std::unordered_map<std::string, std::pair<UserInfo, TokenTimes>, Hash, std::equal_to<>> tokens_
      ABSL_GUARDED_BY(mu_);
};

CheckedTokens& Checked() {
  // Never deleted, so a request still running at process exit can't reach a destroyed map.
  static auto* tokens = new CheckedTokens();
  return *tokens;
}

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

Result<UserInfo> ParseTokenText(std::string_view token, std::string_view key, std::int64_t now) {
  // Comes before the lookup because key_ starts out empty and would compare equal to an empty key.
  if (key.empty()) return Unauthorized("token invalid: empty key");
  if (auto hit = Checked().Find(token, key)) {
    // A hit vouches for form and signature only; the token may have expired since it was stored.
    if (Status s = CheckTimes(hit->second, now); !s.ok()) return s.error();
    return std::move(hit->first);
  }
  Result<boost::json::object> payload = jwt::Verify(token, key);
  if (!payload.ok()) return payload.error();

  bool has_user_field = false;
  for (std::string_view k : {"TenantID", "UserID", "Token", "SessionKey"}) {
    if (json::Find(*payload, k) != nullptr) has_user_field = true;
  }
  // One of the four fields is enough here. Whether the ids are usable is left to callers such as
  // GetUserInfo, which wants both above zero.
  if (!has_user_field) return Unauthorized("token invalid: no user claims");

  UserInfo user;
  StandardClaims std_claims;
  json::Reader rd(*payload);
  UserInfo::Fields(user, rd);
  StandardClaims::Fields(std_claims, rd);
  if (!rd.ok()) return Unauthorized("token invalid: " + rd.error());

  TokenTimes times{std_claims.exp, std_claims.iat, std_claims.nbf};
  // Stored before the times are tested: a token that is early now may be good later, and a
  // repeated expired one is then refused without another MAC.
  Checked().Add(token, key, user, times);
  if (Status s = CheckTimes(times, now); !s.ok()) return s.error();
  return user;
}

Result<UserInfo> ParseToken(const Context& c) {
  std::string_view token = c.GetHeader("Authorization");
  // The prefix is matched with its case: "Bearer x.y.z" becomes "x.y.z", while "bearer x.y.z"
  // stays whole and fails in decoding at the space.
  if (token.substr(0, kBearer.size()) == kBearer) token.remove_prefix(kBearer.size());
  if (token.empty()) return Unauthorized("no token");
  const ServerEnv* env = c.env();
  if (env == nullptr) return Unauthorized("token invalid: no key");
  return ParseTokenText(token, env->jwt_secret, env->Now());
}

UserInfo GetUserInfo(Context& c) {
  if (!c.GetHeader("Authorization").empty()) {
    Result<UserInfo> user = ParseToken(c);
    // A refused token, or one without positive ids, doesn't end the lookup; the session is tried
    // next.
    if (user.ok() && user->UserID > 0 && user->TenantID > 0) return *user;
  }
  Session* s = c.session();
  if (s == nullptr) return {};
  const boost::json::value* v = s->Get(kIdentityKey);
  if (v == nullptr) return {};
  Result<UserInfo> user = json::FromJson<UserInfo>(*v);
  // For a session value the two strings must be present; the ids aren't tested here. The ok() test
  // has to precede the uses of user.
  if (!v->is_object() || !user.ok() || user->SessionKey.empty() || user->Token.empty()) {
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

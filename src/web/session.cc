/*
 * Turns a signed cookie into a lazily loaded set of values and writes that set back on request.
 * The middleware takes the id from the first cookie that verifies and attaches a Session; the
 * store isn't asked until a handler calls Get, Set or Save. Changes stay in the Session until Save
 * stores the record and then adds the cookie to the reply. The record is written whole, so when
 * two requests save the same session, the later save replaces the earlier one's values.
 */
#include "web/session.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <time.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <glog/logging.h>

#include "common/crypto.h"
#include "common/strings.h"
#include "web/jwt.h"

namespace korva::web {

namespace {
constexpr std::string_view kIdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kIdLength = 32;
}  // namespace

// ---- MemoryStore ----

Result<std::optional<std::string>> MemoryStore::Load(const std::string& id) {
  korva::MutexLock lock(&mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::optional<std::string>();
  // An expired record may still be in the map, as sweeps run only now and then, so its age is
  // checked on each load.
  if (it->second.expires <= Clock::now()) {
    entries_.erase(it);
    return std::optional<std::string>();
  }
  return std::optional<std::string>(it->second.data);
}

Status MemoryStore::Save(const std::string& id, const std::string& data, int max_age_seconds) {
  Clock::time_point now = Clock::now();
  korva::MutexLock lock(&mu_);
  // A zero or negative age deletes the record, which is how a session is ended.
  if (max_age_seconds <= 0) {
    entries_.erase(id);
    return OkStatus();
  }
  entries_[id] = Entry{data, now + std::chrono::seconds(max_age_seconds)};
  if (entries_.size() >= sweep_at_) SweepLocked(now);
  return OkStatus();
}

std::size_t MemoryStore::size() const {
  korva::MutexLock lock(&mu_);
  return entries_.size();
}

// Runs from Save once the map reaches `sweep_at_` entries. With 1500 live records left the next
// sweep comes at 3000; with 10 left it comes at 1024.
void MemoryStore::SweepLocked(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = it->second.expires <= now ? entries_.erase(it) : std::next(it);
  }
  // Sweep again when the live sessions have doubled, so the cost stays
  // proportional to the sessions saved in between.
  sweep_at_ = std::max<std::size_t>(1024, entries_.size() * 2);
}

// ---- Session ----

void Session::Load() {
  // Set before the outcome is known, so one Session loads at most once: a missing id, a store
  // error or a bad record leaves `values_` empty and isn't tried again.
  loaded_ = true;
  if (id_.empty()) return;
  Result<std::optional<std::string>> data = mgr_.store().Load(id_);
  if (!data.ok()) {
    LOG(ERROR) << "[ session ] fail to load session: " << data.error().Errmsg;
    return;
  }
  if (!data->has_value()) return;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(**data, ec);
  if (!ec && v.is_object()) values_ = std::move(v.get_object());
}

const boost::json::value* Session::Get(std::string_view key) {
  if (!loaded_) Load();
  return values_.if_contains(key);
}

void Session::Set(std::string key, boost::json::value v) {
  if (!loaded_) Load();
  values_[key] = std::move(v);
}

Status Session::Save() {
  if (!loaded_) Load();
  if (id_.empty()) id_ = crypto::RandomString(kIdLength, kIdAlphabet);
  // The store comes first: when it fails, the reply gets no cookie naming a record that wasn't
  // written.
  if (Status s = mgr_.store().Save(id_, boost::json::serialize(values_), options_.max_age);
      !s.ok()) {
    return s;
  }
  std::string cookie = mgr_.cookie_name() + "=" + mgr_.EncodeCookie(id_);
  if (!options_.path.empty()) cookie += "; Path=" + options_.path;
  if (!options_.domain.empty()) cookie += "; Domain=" + options_.domain;
  // A positive age is given both as a date and in seconds. A negative one gives the date of 1
  // January 1970 and Max-Age=0, which makes the browser drop the cookie.
  if (options_.max_age > 0) {
    std::int64_t now = ::time(nullptr);
    cookie += "; Expires=" + HttpDate(now + options_.max_age) +
              "; Max-Age=" + std::to_string(options_.max_age);
  } else if (options_.max_age < 0) {
    cookie += "; Expires=" + HttpDate(0) + "; Max-Age=0";
  }
  if (options_.http_only) cookie += "; HttpOnly";
  if (options_.secure) cookie += "; Secure";
  // The console is one origin: no request that another site starts, a
  // plain link included, carries the cookie.
  cookie += "; SameSite=Strict";
  reply_.AddHeader("Set-Cookie", std::move(cookie));
  return OkStatus();
}

// ---- SessionManager ----

SessionManager::SessionManager(std::shared_ptr<SessionStore> store, std::string secret,
                               std::string cookie_name)
    : store_(std::move(store)), secret_(std::move(secret)), cookie_name_(std::move(cookie_name)) {}

// The cookie's name is part of the MAC input, so a value made for one cookie name doesn't verify
// under another, even with the same secret. The result is the raw 32 bytes, not text.
std::string SessionManager::Mac(std::string_view id) const {
  std::string input = cookie_name_ + "|" + std::string(id);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string SessionManager::EncodeCookie(std::string_view id) const {
  return std::string(id) + "." + jwt::Base64UrlEncode(Mac(id));
}

std::optional<std::string> SessionManager::DecodeCookie(std::string_view value) const {
  if (secret_.empty()) return std::nullopt;
  std::size_t dot = value.find('.');
  // The alphabet has no dot, so the first dot ends the id and must sit at index 32. A value
  // without a dot gives npos and fails here too.
  if (dot != kIdLength) return std::nullopt;
  std::string_view id = value.substr(0, dot);
  for (char c : id) {
    if (kIdAlphabet.find(c) == std::string_view::npos) return std::nullopt;
  }
  Result<std::string> mac = jwt::Base64UrlDecode(value.substr(dot + 1));
  if (!mac.ok()) return std::nullopt;
  std::string want = Mac(id);
  // The sizes are compared first because CRYPTO_memcmp reads the same length from both sides. Its
  // running time doesn't depend on where the bytes differ, so it tells nothing about the expected
  // MAC.
  if (mac->size() != want.size() || CRYPTO_memcmp(mac->data(), want.data(), want.size()) != 0) {
    return std::nullopt;
  }
  return std::string(id);
}

std::optional<std::string> SessionManager::IdFromRequest(const Request& req) const {
  for (const auto& [k, v] : req.headers) {
    if (!strings::EqualFold(k, "Cookie")) continue;
    // A browser may send several cookies of the same name, set for different paths or domains; one
    // that doesn't verify is passed over, not taken as the answer.
    for (std::string_view value : CookieValues(v, cookie_name_)) {
      if (auto id = DecodeCookie(value)) return id;
    }
  }
  return std::nullopt;
}

// The handler keeps `this`, and each Session keeps references to the manager and the reply, so
// both must outlive their use.
HandlerFunc SessionManager::Middleware() const {
  return [this](Context& c) {
    std::optional<std::string> id = IdFromRequest(c.request());
    c.set_session(std::make_shared<Session>(*this, c.reply(), id.value_or("")));
  };
}

std::vector<std::string_view> CookieValues(std::string_view header, std::string_view name) {
  std::vector<std::string_view> out;
  strings::ForEachKeyValue(header, ';', [&](std::string_view k, std::string_view v) {
    if (k == name) out.push_back(v);
    return true;
  });
  return out;
}

std::string HttpDate(std::int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  // gmtime_r fills this local struct, where gmtime would share one static buffer between threads.
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

}  // namespace korva::web

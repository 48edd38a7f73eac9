// Browser sessions: a cookie that names a record kept in a store.
//
// The cookie "session" holds a random id and an HMAC-SHA256 of it under the
// installation's `SessionSecret`; a cookie whose MAC doesn't verify is no
// session at all. The record (a JSON object of named values) lives in a
// `SessionStore` until its maximum age passes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/json/object.hpp>

#include "absl/base/thread_annotations.h"
#include "common/error.h"
#include "common/mutex.h"
#include "web/context.h"

namespace korva::web {

// Where session records live. Implementations are safe for concurrent use.
class SessionStore {
 public:
  virtual ~SessionStore() = default;
  // The record saved under `id`; nullopt when there is none (or it expired).
  virtual Result<std::optional<std::string>> Load(const std::string& id) = 0;
  // Saves the record for `max_age_seconds`.
  virtual Status Save(const std::string& id, const std::string& data, int max_age_seconds) = 0;
};

// Keeps records in this process; they are lost when it ends.
class MemoryStore : public SessionStore {
 public:
  using Clock = std::chrono::steady_clock;

  Result<std::optional<std::string>> Load(const std::string& id) override;
  Status Save(const std::string& id, const std::string& data, int max_age_seconds) override;
  std::size_t size() const;

 private:
  struct Entry {
    std::string data;
    Clock::time_point expires;
  };
  void SweepLocked(Clock::time_point now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  mutable korva::Mutex mu_;
  std::unordered_map<std::string, Entry> entries_ ABSL_GUARDED_BY(mu_);
  std::size_t sweep_at_ ABSL_GUARDED_BY(mu_) = 1024;
};

// Cookie attributes written when a session is saved.
struct CookieOptions {
  std::string path = "/";
  std::string domain;
  int max_age = 3600;
  bool secure = false;
  bool http_only = false;
};

class SessionManager;

// One request's session. Loaded from the store on first use.
class Session {
 public:
  Session(const SessionManager& mgr, Reply& reply, std::string id)
      : mgr_(mgr), reply_(reply), id_(std::move(id)) {}

  // The value under `key`, or null when absent (or the store failed).
  const boost::json::value* Get(std::string_view key);
  void Set(std::string key, boost::json::value v);
  void SetOptions(CookieOptions o) { options_ = std::move(o); }
  // Writes the record to the store (a new id when the request had none) and
  // sets the cookie on the reply.
  Status Save();

  const std::string& id() const { return id_; }

 private:
  void Load();

  const SessionManager& mgr_;
  Reply& reply_;
  std::string id_;  // empty: no valid cookie came with the request
  bool loaded_ = false;
  boost::json::object values_;
  CookieOptions options_;
};

class SessionManager {
 public:
  // `secret` authenticates the cookies and must not be empty.
  SessionManager(std::shared_ptr<SessionStore> store, std::string secret,
                 std::string cookie_name = "session");

  // Attaches a `Session` to each request.
  HandlerFunc Middleware() const;

  std::string EncodeCookie(std::string_view id) const;
  // The id inside a cookie value whose MAC verifies; nullopt otherwise.
  std::optional<std::string> DecodeCookie(std::string_view value) const;
  // The id named by the request's cookie, if it verifies.
  std::optional<std::string> IdFromRequest(const Request& req) const;

  SessionStore& store() const { return *store_; }
  const std::string& cookie_name() const { return cookie_name_; }

 private:
  std::string Mac(std::string_view id) const;

  std::shared_ptr<SessionStore> store_;
  std::string secret_;
  std::string cookie_name_;
};

// Values of the cookie `name` in a "Cookie" header ("a=1; b=2").
std::vector<std::string_view> CookieValues(std::string_view header, std::string_view name);

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string HttpDate(std::int64_t unix_seconds);

}  // namespace korva::web

// Session records in a redis server (keys "session_<id>", expiring with the
// session).
//
// Connections are opened on demand and up to `max_idle` are kept for reuse.
// A connection that fails is reconnected once and the command retried
// (both commands used are idempotent); if that fails too the error is
// returned and the connection dropped.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "web/session.h"

struct redisContext;

namespace korva::web {

struct RedisAddress {
  std::string host = "127.0.0.1";
  int port = 6379;
};

class RedisStore : public SessionStore {
 public:
  // Connects and pings the server; an error when it doesn't answer.
  static Result<std::shared_ptr<RedisStore>> Open(RedisAddress addr, std::size_t max_idle = 10);
  ~RedisStore() override;

  Result<std::optional<std::string>> Load(const std::string& id) override;
  Status Save(const std::string& id, const std::string& data, int max_age_seconds) override;

  RedisStore(RedisAddress addr, std::size_t max_idle)
      : addr_(std::move(addr)), max_idle_(max_idle) {}

 private:
  struct ReplyValue {
    bool is_nil = false;
    std::string str;
  };
  Result<ReplyValue> Command(const std::vector<std::string>& args);
  Result<redisContext*> Acquire();
  void Release(redisContext* c);

  RedisAddress addr_;
  std::size_t max_idle_;
  korva::Mutex mu_;
  std::vector<redisContext*> idle_ ABSL_GUARDED_BY(mu_);
};

}  // namespace korva::web

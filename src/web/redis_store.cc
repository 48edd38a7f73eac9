/*
 * Keeps session data in Redis and leaves expiry to the server. Load and Save go through Command,
 * which borrows an idle connection or opens one, retries once after a reconnect, and then returns
 * the connection or frees it. A borrowed connection belongs to one call alone, so the lock covers
 * just the idle list and is never held during network traffic.
 */
#include "web/redis_store.h"

#include <sys/time.h>

#include <hiredis/hiredis.h>

namespace korva::web {

namespace {

constexpr timeval kConnectTimeout{2, 0};
constexpr timeval kCommandTimeout{5, 0};

Error RedisError(std::string_view what, const redisContext* c) {
  std::string msg = "redis " + std::string(what);
  if (c != nullptr && c->err != 0) msg += ": " + std::string(c->errstr);
  return Error(code::kInternal, std::move(msg));
}

std::string Key(const std::string& id) { return "session_" + id; }

}  // namespace

Result<std::shared_ptr<RedisStore>> RedisStore::Open(RedisAddress addr, std::size_t max_idle) {
  auto store = std::make_shared<RedisStore>(std::move(addr), max_idle);
  // Makes an unreachable server show up here rather than at the first request.
  Result<ReplyValue> pong = store->Command({"PING"});
  if (!pong.ok()) return pong.error();
  return store;
}

RedisStore::~RedisStore() {
  for (redisContext* c : idle_) redisFree(c);
}

Result<redisContext*> RedisStore::Acquire() {
  {
    korva::MutexLock lock(&mu_);
    if (!idle_.empty()) {
      redisContext* c = idle_.back();
      idle_.pop_back();
      return c;
    }
  }
  redisContext* c = redisConnectWithTimeout(addr_.host.c_str(), addr_.port, kConnectTimeout);
  if (c == nullptr) return Error(code::kInternal, "redis connect: out of memory");
  if (c->err != 0) {
    // The message is built before the free because errstr lives inside the context.
    Error e = RedisError("connect to " + addr_.host + ":" + std::to_string(addr_.port), c);
    redisFree(c);
    return e;
  }
  redisSetTimeout(c, kCommandTimeout);
  return c;
}

void RedisStore::Release(redisContext* c) {
  {
    korva::MutexLock lock(&mu_);
    // Limits idle connections, not open ones: with max_idle_ = 2, five commands at once use five
    // connections, and three are freed if all return with no new command between.
    if (idle_.size() < max_idle_) {
      idle_.push_back(c);
      return;
    }
  }
  redisFree(c);
}

// `args` must not be empty, as error texts use its first element. Lengths are sent along, so
// values may contain spaces or zero bytes.
Result<RedisStore::ReplyValue> RedisStore::Command(const std::vector<std::string>& args) {
  Result<redisContext*> conn = Acquire();
  if (!conn.ok()) return conn.error();
  redisContext* c = *conn;

  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  auto run = [&]() {
    return static_cast<redisReply*>(
        redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
  };
  redisReply* reply = run();
  if (reply == nullptr) {
    // A connection that failed once stays failed until it is reconnected
    // (the server restarted, or dropped an idle client).
    if (redisReconnect(c) == REDIS_OK) {
      // The timeout is set on the socket, and reconnecting opened a new one.
      redisSetTimeout(c, kCommandTimeout);
      // The server may have run the command already and only the reply was lost. Repeating GET,
      // SETEX or DEL does no harm; a command such as INCR would count twice.
      reply = run();
    }
    if (reply == nullptr) {
      Error e = RedisError(args.front(), c);
      redisFree(c);
      return e;
    }
  }
  ReplyValue out;
  Result<ReplyValue> result = out;
  switch (reply->type) {
    case REDIS_REPLY_NIL:
      result.value().is_nil = true;
      break;
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
      result.value().str.assign(reply->str, reply->len);
      break;
    case REDIS_REPLY_INTEGER:
      result.value().str = std::to_string(reply->integer);
      break;
    case REDIS_REPLY_ERROR:
      // An error reply still came over a working connection, so it is released below, not freed.
      result = Error(code::kInternal,
                     "redis " + args.front() + ": " + std::string(reply->str, reply->len));
      break;
    default:
      result = Error(code::kInternal, "redis " + args.front() + ": unexpected reply");
  }
  // The reply owns its text, which is why the cases above copy it first.
  freeReplyObject(reply);
  Release(c);
  return result;
}

Result<std::optional<std::string>> RedisStore::Load(const std::string& id) {
  Result<ReplyValue> r = Command({"GET", Key(id)});
  if (!r.ok()) return r.error();
  // A missing or expired key is no error; the caller gets an empty optional.
  if (r->is_nil) return std::optional<std::string>();
  return std::optional<std::string>(std::move(r->str));
}

Status RedisStore::Save(const std::string& id, const std::string& data, int max_age_seconds) {
  // An age of zero or less deletes the entry, since SETEX refuses such a value. Otherwise SETEX
  // stores data and expiry in one step, so no entry is left without an expiry.
  Result<ReplyValue> r = max_age_seconds <= 0
                             ? Command({"DEL", Key(id)})
                             : Command({"SETEX", Key(id), std::to_string(max_age_seconds), data});
  if (!r.ok()) return r.error();
  return OkStatus();
}

}  // namespace korva::web

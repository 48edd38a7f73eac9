/*
 * Keeps a table of open websocket connections by session key and pushes JSON progress messages to
 * the connections of one key. Producers call listener functions, which encode a record and hand it
 * to the shared state; there one lock serialises sends and a second guards the table. A connection
 * enters the table once the HTTP handler has checked and upgraded its request, and from then on a
 * chain of reads watches it. A failed read or write takes it out again. Connections are closed and
 * written to with the table lock released, since the failure path takes that lock itself.
 */
#include "web/ws_service.h"

#include <algorithm>
#include <vector>

#include <boost/json/serialize.hpp>
#include <glog/logging.h>

#include "common/json.h"
#include "common/mutex.h"
#include "common/strings.h"
#include "web/identity.h"
#include "web/middleware.h"

namespace korva::web {

namespace {

// One registered connection.
struct wsLooper {
  std::string sessionKey;
  // Weak because the shared state owns the loopers through its map; a strong pointer here would
  // form a cycle and neither would be freed.
  std::weak_ptr<wsServiceImpl::Shared> wsService;
  std::shared_ptr<WsConn> conn;
};

}  // namespace

struct wsServiceImpl::Shared {
  explicit Shared(std::chrono::milliseconds limit) : write_limit(limit) {}

  using Loopers = std::vector<std::shared_ptr<wsLooper>>;

  // Unregisters and closes every connection of the key.
  void DelWs(const std::string& key) {
    Loopers removed;
    {
      // The lock covers only the move out of the map. A reader whose connection is closed below
      // then finds the key gone in Remove and returns early.
      korva::MutexLock lock(&map_mu);
      auto it = wsMap.find(key);
      if (it == wsMap.end()) return;
      removed = std::move(it->second);
      wsMap.erase(it);
    }
    for (const auto& looper : removed) Disconnected(*looper);
  }

  // Unregisters and closes one connection; the key's others stay.
  void Remove(const std::shared_ptr<wsLooper>& looper) {
    {
      korva::MutexLock lock(&map_mu);
      auto it = wsMap.find(looper->sessionKey);
      if (it == wsMap.end()) return;
      Loopers& of_key = it->second;
      // Compares pointers, not keys, so of two tabs with the same key only the failed one is
      // dropped.
      auto pos = std::find(of_key.begin(), of_key.end(), looper);
      if (pos == of_key.end()) return;  // removed already
      of_key.erase(pos);
      // Keeps the rule that a key in the map has at least one connection.
      if (of_key.empty()) wsMap.erase(it);
    }
    Disconnected(*looper);
  }

  static void Disconnected(const wsLooper& looper) {
    LOG(INFO) << "[ WsService ] websocket[" << looper.conn->RemoteAddr() << "] is disconnected";
    looper.conn->Close();
  }

  // The reader of one connection: a failed read (the browser closed, the
  // network failed, pings went unanswered) closes the connection and
  // unregisters it. Messages from the browser mean nothing to the hub and
  // are dropped, but reading goes on: only a pending read sees the answers
  // to pings and the browser's close.
  static void readLoop(const std::shared_ptr<wsLooper>& looper) {
    // The callback holds the looper, which keeps the connection alive while a read is pending. The
    // next read starts only after the last one has finished, so there are never two at once.
    looper->conn->AsyncReadOne([looper](Status s) {
      if (s.ok()) return readLoop(looper);
      // Closed before the hub is looked up, so this happens even when the hub is gone. Remove may
      // close it a second time, which WsConn allows.
      looper->conn->Close();
      if (auto hub = looper->wsService.lock()) hub->Remove(looper);
    });
  }

  void writeMsg(const std::shared_ptr<wsLooper>& looper, const std::string& message)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(msgLock) {
    Status s = looper->conn->Write(message, write_limit);
    // A failed write costs only this connection; the caller's loop goes on to the key's others.
    if (!s.ok()) {
      LOG(ERROR) << "[ ws-looper ] fail to write msg: " << s.error().Errmsg;
      Remove(looper);
    }
  }

  void sendMsg(const std::string& key, const std::string& message) {
    korva::MutexLock send_lock(&msgLock);
    Loopers loopers;
    {
      korva::MutexLock lock(&map_mu);
      auto it = wsMap.find(key);
      // Copies the pointers so that map_mu is free during the writes: a failed write calls Remove,
      // which locks it, and a slow browser doesn't hold up registration. A looper removed
      // meanwhile stays alive through the copy.
      if (it != wsMap.end()) loopers = it->second;
    }
    for (const auto& looper : loopers) writeMsg(looper, message);
  }

  const std::chrono::milliseconds write_limit;
  korva::Mutex msgLock;  // held for the whole of every send
  // Taken after msgLock when both are needed, as in sendMsg; the reverse order could deadlock.
  mutable korva::Mutex map_mu ABSL_ACQUIRED_AFTER(msgLock);
  // The connections of each session key, oldest first.
  std::unordered_map<std::string, Loopers> wsMap ABSL_GUARDED_BY(map_mu);
};

std::string WsMsg::Encode() const {
  boost::json::object o;
  o["kind"] = Kind;
  o["data"] = Data;
  return boost::json::serialize(o);
}

wsServiceImpl::wsServiceImpl(std::chrono::milliseconds write_limit)
    : shared_(std::make_shared<Shared>(write_limit)) {}

wsServiceImpl::~wsServiceImpl() { CloseAll(); }

void wsServiceImpl::CloseAll() {
  std::unordered_map<std::string, Shared::Loopers> all;
  {
    korva::MutexLock lock(&shared_->map_mu);
    // Leaves the map empty, so listeners that outlive the hub find no connection and send nothing.
    all.swap(shared_->wsMap);
  }
  for (auto& [key, loopers] : all) {
    for (auto& looper : loopers) looper->conn->Close();
  }
}

void wsServiceImpl::AddWs(const std::string& session_key, std::shared_ptr<WsConn> conn) {
  auto looper = std::make_shared<wsLooper>(wsLooper{session_key, shared_, std::move(conn)});
  {
    korva::MutexLock lock(&shared_->map_mu);
    // Registered before the first read starts. Otherwise a read that failed at once would find
    // nothing to remove, and the dead connection would be added afterwards.
    shared_->wsMap[session_key].push_back(looper);
  }
  Shared::readLoop(looper);
}

void wsServiceImpl::DelWs(const std::string& session_key) { shared_->DelWs(session_key); }

void wsServiceImpl::sendMsg(const std::string& session_key, const std::string& message) {
  shared_->sendMsg(session_key, message);
}

std::size_t wsServiceImpl::size() const {
  korva::MutexLock lock(&shared_->map_mu);
  std::size_t n = 0;
  for (const auto& [key, loopers] : shared_->wsMap) n += loopers.size();
  return n;
}

BackupProgressListener wsServiceImpl::BackupListener() {
  // Captures the shared state rather than the hub, so a listener may still be called after the hub
  // is destroyed.
  return [shared = shared_](const TaskResult& progress) {
    if (progress.SessionKey.empty()) {
      VLOG(5) << "[ WsService ] backup progress: session key is empty";
      return;
    }
    std::string msg;
    try {
      msg = WsMsg{kWsKindBackup, json::ToJson(progress)}.Encode();
    } catch (const std::exception& e) {
      LOG(ERROR) << "[ WsService ] fail to marshal backup progress info: " << e.what();
      return;
    }
    shared->sendMsg(progress.SessionKey, msg);
  };
}

namespace {
// The listener keeps `kind` and `what` as bare pointers, so they must outlive it; the callers pass
// constants and literals.
ProgressListener MakeJsonListener(std::shared_ptr<wsServiceImpl::Shared> shared, const char* kind,
                                  const char* what, bool empty_is_error) {
  return [shared = std::move(shared), kind, what,
          empty_is_error](const std::string& key, const boost::json::value& progress) {
    if (key.empty()) {
      if (empty_is_error) {
        LOG(ERROR) << "[ WsService ] " << what << " progress: session key is empty";
      } else {
        VLOG(5) << "[ WsService ] " << what << " progress: session key is empty";
      }
      return;
    }
    std::string msg;
    try {
      msg = WsMsg{kind, progress}.Encode();
    } catch (const std::exception& e) {
      LOG(ERROR) << "[ WsService ] fail to marshal " << what << " progress info: " << e.what();
      return;
    }
    shared->sendMsg(key, msg);
  };
}
}  // namespace

ProgressListener wsServiceImpl::RestoreListener() {
  return MakeJsonListener(shared_, kWsKindRestore, "restore", /*empty_is_error=*/true);
}

ProgressListener wsServiceImpl::UpdateListener() {
  return MakeJsonListener(shared_, kWsKindUpdate, "client update", /*empty_is_error=*/false);
}

WsService& DefaultWsService() {
  // Leaked on purpose: listeners and connection readers may run until the
  // process ends.
  static wsServiceImpl* hub = new wsServiceImpl();
  return *hub;
}

namespace {

// Does the comma-separated header hold `token` (ignoring case)?
bool HasToken(std::string_view header, std::string_view token) {
  // For "keep-alive, Upgrade" the first pass compares "keep-alive" and drops 11 characters; the
  // second finds no comma, takes the whole rest and trims it to "Upgrade", which matches
  // "upgrade".
  while (!header.empty()) {
    std::size_t comma = header.find(',');
    if (strings::EqualFold(strings::Trim(header.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

void Refuse(Context& c, int status, std::string_view why) {
  LOG(ERROR) << "fail  to upgrade to ws: " << why;
  c.String(status, std::string(why));
  c.Abort();
}

}  // namespace

// The handler and its upgrade callback hold the hub by reference, so the hub must outlive both.
HandlerFunc Websocket(WsService& hub) {
  return [&hub](Context& c) {
    VLOG(2) << "new ws connected: " << c.request().remote_addr;
    const Request& r = c.request();
    if (r.method != "GET" || !HasToken(r.Header("Connection"), "upgrade") ||
        !HasToken(r.Header("Upgrade"), "websocket")) {
      return Refuse(c, 400, "websocket: the client is not using the websocket protocol");
    }
    if (r.Header("Sec-WebSocket-Version") != "13") {
      // Set before the refusal is written, to tell the client which version is accepted.
      c.SetHeader("Sec-WebSocket-Version", "13");
      return Refuse(c, 400, "websocket: unsupported version");
    }
    if (strings::Trim(r.Header("Sec-WebSocket-Key")).empty()) {
      return Refuse(c, 400, "websocket: not a websocket handshake: missing key");
    }
    if (CrossOrigin(r)) {
      return Refuse(c, 403, "websocket: request origin not allowed");
    }
    std::string key = GetUserInfo(c).SessionKey;
    c.Upgrade([&hub, key](std::shared_ptr<WsConn> conn) { hub.AddWs(key, std::move(conn)); });
  };
}

}  // namespace korva::web

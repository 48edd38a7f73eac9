// The progress hub: pushes the progress of backups, restores and client
// updates to the websocket of the browser session that started them.
//
// A browser opens GET /v1/ws; the connection is registered under the
// caller's session key. One login may have several tabs open, each with a
// websocket of its own under the same key. The producers hold listener
// functions; each call carries a progress record and a session key, and the
// hub sends {"kind":..., "data":...} to every websocket registered under
// that key. Work without a key (scheduled backups) reaches no browser.
//
// Every send, lookup and write together, holds one process-wide lock, so at
// most one frame is being written at a time. A browser that stops reading
// would therefore stall every other session's progress; each write is given
// a time limit (10 s by default), after which the connection is closed and
// unregistered as on a write failure.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include <boost/json/value.hpp>

#include "common/records.h"
#include "web/context.h"
#include "web/ws_conn.h"

namespace korva::web {

using WsMsgKind = std::string;
inline constexpr char kWsKindBackup[] = "backup";
inline constexpr char kWsKindRestore[] = "restore";
inline constexpr char kWsKindUpdate[] = "update";

struct WsMsg {
  WsMsgKind Kind;
  boost::json::value Data;

  // {"kind":...,"data":...} in this order.
  std::string Encode() const;
};

// Backup progress: the task record (its SessionKey names the browser).
using BackupProgressListener = std::function<void(const TaskResult&)>;
// Restore and update progress: the browser's session key and the record as
// JSON.
using ProgressListener =
    std::function<void(const std::string& session_key, const boost::json::value& progress)>;

class WsService {
 public:
  virtual ~WsService() = default;
  // Registers the connection under `session_key`, beside any others of
  // the key, and starts reading it. It stays registered until its read or
  // a write to it fails, or its key is removed.
  virtual void AddWs(const std::string& session_key, std::shared_ptr<WsConn> conn) = 0;
  virtual BackupProgressListener BackupListener() = 0;
  // Unregisters and closes every connection under the key.
  virtual void DelWs(const std::string& session_key) = 0;
  virtual ProgressListener RestoreListener() = 0;
  virtual ProgressListener UpdateListener() = 0;
};

// Listeners may be called from any thread; they never fail towards the
// caller (failures are logged) and never block longer than the write limit.
class wsServiceImpl : public WsService {
 public:
  explicit wsServiceImpl(std::chrono::milliseconds write_limit = std::chrono::seconds(10));
  ~wsServiceImpl() override;

  void AddWs(const std::string& session_key, std::shared_ptr<WsConn> conn) override;
  BackupProgressListener BackupListener() override;
  void DelWs(const std::string& session_key) override;
  ProgressListener RestoreListener() override;
  ProgressListener UpdateListener() override;

  // Sends an encoded message to every connection under `session_key`;
  // drops it silently when there is none.
  void sendMsg(const std::string& session_key, const std::string& message);
  // Number of registered connections.
  std::size_t size() const;
  // Unregisters and closes every connection. The server that accepted them
  // must still be running (the destructor does this too).
  void CloseAll();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// The process-wide hub (never destroyed).
WsService& DefaultWsService();

// The handler of GET /v1/ws: checks the upgrade request and its origin (no
// "Origin" header, or one naming the same host as "Host"), answers 400 or
// 403 when they fail, and otherwise turns the connection into a websocket
// registered under the caller's session key.
HandlerFunc Websocket(WsService& hub);

}  // namespace korva::web

// One accepted websocket connection, as the progress hub sees it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace korva::web {

class WsConn {
 public:
  virtual ~WsConn() = default;

  // Reads one message in the background and calls `done` (on a network
  // thread; it must not block) with OK when a message arrived, or the
  // failure. Call at most once at a time.
  virtual void AsyncReadOne(std::function<void(Status)> done) = 0;

  // Writes `text` as one text frame and waits for it. When the write hasn't
  // finished after `limit`, the connection is closed and an error returned.
  // Must not be called from a network thread.
  virtual Status Write(std::string_view text, std::chrono::milliseconds limit) = 0;

  // Closes the connection (without a close frame); pending reads and writes
  // then fail. Safe to call more than once, from any thread.
  virtual void Close() = 0;

  virtual const std::string& RemoteAddr() const = 0;
};

}  // namespace korva::web

/*
 * Runs a real redis-server as a child process. The constructor starts it and polls the port until
 * it replies, and Stop, which the destructor also uses, kills and reaps it.
 */
#include "redis_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/http_client.h"

namespace korva::testing {

namespace {
bool Answers(int port) {
  // QUIT makes the server close the connection after the reply, so the exchange need not run into
  // its limit.
  std::string reply = RawExchange(port, "PING\r\nQUIT\r\n", std::chrono::seconds(2));
  return reply.find("+PONG") != std::string::npos;
}
}  // namespace

RedisServer::RedisServer(int port) : port_(port == 0 ? FreePort() : port) {
  ChildOptions o;
  // Without daemonizing, the server stays the direct child that Stop kills and waits for.
  o.args = {"--port", std::to_string(port_), "--bind", "127.0.0.1",   "--save",
            "",       "--appendonly",        "no",     "--daemonize", "no"};
  child_ = std::make_unique<Child>("/usr/bin/redis-server", o);
  // At most 100 tries, 50 ms apart. If none succeeds ready_ stays false, which tests assert on.
  for (int i = 0; i < 100 && !ready_; ++i) {
    ready_ = Answers(port_);
    if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

RedisServer::~RedisServer() { Stop(); }

void RedisServer::Stop() {
  // Makes a second call, such as the destructor's after an explicit Stop, do nothing.
  if (!child_) return;
  child_->KillGroup();
  (void)child_->Wait(std::chrono::seconds(10));
  child_.reset();
}

}  // namespace korva::testing

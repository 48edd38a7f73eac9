/*
 * Runs a one-request-per-connection HTTP proxy on a loopback port. The acceptor thread started by
 * the constructor hands each connection it keeps to a worker thread, which reads the request,
 * records its first line, and then forwards it or acts out the fault the current mode names. Mode
 * and stop flag are atomics; the worker list and the recorded lines are guarded by mu_. Waits for
 * input are polls of at most 100 ms, so the loops notice the stop flag soon after the destructor
 * sets it.
 */
#include "support/fault_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string_view>

namespace korva::testing {
namespace {

// Waits up to 100 ms for `fd` to become readable.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 100) > 0;
}

// A send may take only part of the data, so the loop drops what was taken and offers the rest.
// MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that would end the test
// program; the unsent remainder is dropped.
void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string Answer(int status, std::string_view reason, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

FaultProxy::FaultProxy(int upstream_port) : upstream_port_(upstream_port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero here, so the kernel picks a free one, and getsockname reads it back for
  // port_.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_, 128) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("fault proxy: cannot listen");
  }
  port_ = ntohs(a.sin_port);
  // Started in the body, not the initializer list: mu_ and workers_ are declared after acceptor_
  // and must exist before Accept uses them.
  acceptor_ = std::thread([this] { Accept(); });
}

FaultProxy::~FaultProxy() {
  stop_ = true;
  // The acceptor goes first because it alone adds workers; after this join the list is final.
  acceptor_.join();
  ::close(listener_);
  // Workers are joined outside the lock, since Serve takes mu_ to record its request and a join
  // under it could deadlock.
  std::vector<std::thread> workers;
  {
    korva::MutexLock lock(&mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

std::vector<std::string> FaultProxy::Requests() const {
  korva::MutexLock lock(&mu_);
  return requests_;
}

void FaultProxy::Accept() {
  while (!Stopping()) {
    if (!Readable(listener_)) continue;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    if (mode_ == Mode::kReset) {
      // Lingering for zero seconds makes close send a reset instead of an orderly end.
      linger l{1, 0};
      ::setsockopt(client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      ::close(client);
      continue;
    }
    korva::MutexLock lock(&mu_);
    workers_.emplace_back([this, client] {
      Serve(client);
      ::close(client);
    });
  }
}

void FaultProxy::Serve(int client) {
  // The request: its head, then as much body as it announces.
  std::string req;
  size_t head_end = std::string::npos;
  size_t want = 0;
  char buf[65536];
  while (!Stopping()) {
    if (head_end != std::string::npos && req.size() >= want) break;
    if (!Readable(client)) continue;
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) return;
    req.append(buf, static_cast<size_t>(n));
    if (head_end == std::string::npos && (head_end = req.find("\r\n\r\n")) != std::string::npos) {
      // With a 60-byte head and "Content-Length: 5", want becomes 60 + 4 + 5 = 69 bytes; without
      // that header the request ends at the blank line.
      want = head_end + 4;
      std::string head = req.substr(0, head_end);
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (size_t cl = head.find("\r\ncontent-length:"); cl != std::string::npos) {
        // 17 is the length of the searched text, its leading line break included; stoul skips the
        // space before the number.
        want += std::stoul(head.substr(cl + 17));
      }
    }
  }
  if (Stopping()) return;
  // Read once the request is complete, so a mode set while it was arriving still applies to it.
  const Mode mode = mode_;
  {
    korva::MutexLock lock(&mu_);
    requests_.push_back(req.substr(0, req.find("\r\n")));
  }
  switch (mode) {
    case Mode::kPass:
    // Resets happen in Accept; a connection accepted before the switch to kReset is forwarded.
    case Mode::kReset:
      break;
    case Mode::kSilent:
      while (!Stopping() && mode_ == Mode::kSilent) Readable(client);
      return;
    case Mode::kStatus500:
      return SendAll(client, Answer(500, "Internal Server Error", "internal error"));
    case Mode::kNotJson:
      return SendAll(client, Answer(200, "OK", "<html><body>502 Bad Gateway</body></html>"));
    case Mode::kNotUtf8:
      return SendAll(client, Answer(200, "OK",
                                    "{\"errcode\":0,\"errmsg\":\"\xff\xfe\xc0\xaf\","
                                    "\"data\":{\"token\":\"\xed\xa0\x80\"}}"));
    case Mode::kHuge:
      return SendAll(
          client,
          Answer(200, "OK", "{\"errcode\":0,\"data\":\"" + std::string(10 << 20, 'a') + "\"}"));
    case Mode::kHangUp:
      return;
  }
  // Forward with a connection of its own that ends with the answer.
  std::string head;
  // Copies the head without the client's Connection header, because the proxy adds its own below.
  for (size_t pos = 0; pos < head_end;) {
    size_t eol = std::min(req.find("\r\n", pos), head_end);
    std::string line = req.substr(pos, eol - pos);
    std::string lower = line;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.rfind("connection:", 0) != 0) head += (head.empty() ? "" : "\r\n") + line;
    pos = eol + 2;
  }
  std::string body = req.substr(head_end + 4);
  int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(upstream_port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (up < 0 || ::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (up >= 0) ::close(up);
    return;
  }
  SendAll(up, head + "\r\nConnection: close\r\n\r\n" + body);
  // The upstream is asked to close after its answer, so the end of the stream marks the end of the
  // reply and no length has to be parsed.
  while (!Stopping()) {
    if (!Readable(up)) continue;
    ssize_t n = ::recv(up, buf, sizeof buf, 0);
    if (n <= 0) break;
    SendAll(client, std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(up);
}

}  // namespace korva::testing

/*
 * Sends hand-written bytes to a loopback port, collects the raw reply, and parses it in a separate
 * step. Fetch joins the two: it builds a well-formed request, passes it through RawExchange and
 * gives the reply to ParseResponse. The raw functions open and close their own socket and return
 * whatever arrived, so a failed connection yields empty text, which parses to status 0.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "common/strings.h"

namespace korva::testing {

// The first match wins, whatever its letter case. A missing header and an empty one both read as
// empty text; CountHeader tells them apart.
std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (strings::EqualFold(k, name)) return v;
  }
  return {};
}

int HttpResponse::CountHeader(std::string_view name) const {
  int n = 0;
  for (const auto& [k, v] : headers) n += strings::EqualFold(k, name) ? 1 : 0;
  return n;
}

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string RawExchange(int port, std::string_view bytes, std::chrono::milliseconds limit) {
  // A condition that never holds leaves the server's close, an error or the limit to end the
  // exchange.
  return RawExchangeUntil(
      port, bytes, [](std::string_view) { return false; }, limit);
}

std::string RawExchangeUntil(int port, std::string_view bytes,
                             const std::function<bool(std::string_view)>& done,
                             std::chrono::milliseconds limit) {
  int fd = Connect(port);
  if (fd < 0) return {};
  // One deadline covers all the sending and reading, so a server that trickles bytes can't renew
  // the limit.
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t sent = 0;
  std::string out;
  char buf[16384];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // POLLOUT is asked for only while bytes are unsent; a writable socket would otherwise wake
    // poll at once on every round.
    pollfd p{fd, static_cast<short>(POLLIN | (sent < bytes.size() ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    // Reading comes before sending so that an early answer, such as a rejection sent before the
    // whole request was taken, is collected before a failing send ends the loop.
    if (p.revents & POLLIN || p.revents & (POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      if (done(out)) break;
      continue;
    }
    if (p.revents & POLLOUT) {
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  return out;
}

std::string RawConversation(int port, const std::vector<RawStep>& steps,
                            std::chrono::milliseconds limit) {
  int fd = Connect(port);
  if (fd < 0) return {};
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string out;
  char buf[16384];
  bool open = true;
  for (const RawStep& step : steps) {
    if (!open) break;
    if (::send(fd, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(step.bytes.size())) {
      break;
    }
    // The condition is tested before reading and sees everything since the connection began, not
    // just this step's reply. If earlier bytes already satisfy it, the next step is sent without
    // waiting; a step that awaits a second response must therefore look for two.
    while (!step.done(out)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        // The break leaves only the inner loop; this flag keeps the remaining steps from being
        // sent.
        open = false;
        break;
      }
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        open = false;
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

HttpResponse ParseResponse(std::string_view raw, std::string* rest) {
  HttpResponse r;
  std::size_t head_end = raw.find("\r\n\r\n");
  // Without a complete head the result keeps status 0, and `rest` is left untouched.
  if (head_end == std::string_view::npos || raw.substr(0, 9).substr(0, 5) != "HTTP/") return r;
  std::string_view head = raw.substr(0, head_end);
  std::size_t eol = head.find("\r\n");
  std::string_view status_line = head.substr(0, eol);
  // "HTTP/1.1 " is nine characters long, so "HTTP/1.1 200 OK" yields 200.
  r.status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
  head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  while (!head.empty()) {
    eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      r.headers.emplace_back(std::string(line.substr(0, colon)),
                             std::string(strings::Trim(line.substr(colon + 1))));
    }
    if (eol == std::string_view::npos) break;
    head.remove_prefix(eol + 2);
  }
  std::string_view after = raw.substr(head_end + 4);
  std::string cl = r.Header("Content-Length");
  // Without a Content-Length everything after the head is the body. Chunked framing isn't decoded
  // and would stay in it.
  std::size_t len = cl.empty() ? after.size() : std::strtoul(cl.c_str(), nullptr, 10);
  // A reply cut short keeps what came: 40 bytes received of an announced 100 give a 40-byte body
  // and an empty `rest`.
  if (len > after.size()) len = after.size();
  r.body = std::string(after.substr(0, len));
  if (rest != nullptr) *rest = std::string(after.substr(len));
  return r;
}

HttpResponse Fetch(int port, std::string_view method, std::string_view target,
                   std::vector<std::pair<std::string, std::string>> headers,
                   std::string_view body) {
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // POST and PUT announce their length even when empty, as "Content-Length: 0".
  if (!body.empty() || method == "POST" || method == "PUT") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "Connection: close\r\n\r\n";
  req += body;
  return ParseResponse(RawExchange(port, req));
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; the socket never listens, so closing it releases the port.
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

}  // namespace korva::testing

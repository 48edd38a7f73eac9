/*
 * Opens a listening TCP socket and answers its connections one after another with a fixed reply.
 * Listen reports a failed socket, bind or listen call as text and leaves no descriptor open behind
 * it. Serve takes the descriptor Listen returned and loops over it in the calling thread, so a
 * slow client delays the next one.
 */
#include "upgrader/listener.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvuprade {

int Listen(int port, std::string* error) {
  const std::string where = "listen tcp :" + std::to_string(port) + ": ";
  // All interfaces: one dual-stack socket, or IPv4 where IPv6 is missing.
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool v6 = fd >= 0;
  if (!v6) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = where + "socket: " + std::strerror(errno);
    return -1;
  }
  // zero turns IPV6_V6ONLY off, so the IPv6 socket takes IPv4 connections too; one allows binding
  // while old connections on the port linger in TIME_WAIT.
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    *error = where + "bind: " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  if (::listen(fd, 16) != 0) {
    *error = where + "listen: " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

void Serve(int listener) {
  static constexpr char kAnswer[] =
      "HTTP/1.1 404 Not Found\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Content-Length: 19\r\n"
      "Connection: close\r\n\r\n"
      "404 page not found\n";
  for (;;) {
    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      ::usleep(100 * 1000);  // out of descriptors or memory: try later
      continue;
    }
    // Read the request head (bounded in size and time), then answer.
    timeval tv{1, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::string head;
    char buf[2048];
    // The whole head is searched each time because the blank line can be split between two reads.
    // The size is tested before reading, so head can reach 16383 + 2048 = 18431 bytes.
    while (head.size() < 16384 && head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    // A client that sent nothing gets no answer; an incomplete head still does. sizeof counts the
    // closing NUL, which is left off, and MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
    if (!head.empty()) ::send(c, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
    ::close(c);
  }
}

}  // namespace korvuprade

/*
 * Tells whoever started this program that it is up, and builds the command that restarts a systemd
 * unit. NotifyReady hands the value of each of two environment variables to its own sender, a pipe
 * write or a datagram, and collects the failures as text. AgentUnit returns a name unchecked;
 * UnitRestartCommand passes it through ValidUnitName before it can become an argument.
 */
#include "upgrader/service.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace korvuprade {
namespace {

std::string TellPipe(const std::string& value) {
  char* end = nullptr;
  long fd = std::strtol(value.c_str(), &end, 10);
  // Descriptors 0 to 2 are refused because the one named is closed below. A number too large for
  // long comes back as LONG_MAX and fails the upper bound.
  if (value.empty() || *end != '\0' || fd < 3 || fd > 1024)
    return "invalid " + std::string(kReadyFdEnv);
  const char byte = '1';
  ssize_t n;
  while ((n = ::write(static_cast<int>(fd), &byte, 1)) < 0 && errno == EINTR) {
  }
  std::string error = n == 1 ? "" : std::string("readiness pipe: ") + std::strerror(errno);
  ::close(static_cast<int>(fd));
  return error;
}

std::string TellManager(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof a.sun_path || (path[0] != '/' && path[0] != '@')) {
    return "invalid " + std::string(kNotifySocketEnv);
  }
  std::memcpy(a.sun_path, path.data(), path.size());
  if (path[0] == '@') a.sun_path[0] = '\0';  // an abstract address
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("notify socket: ") + std::strerror(errno);
  static constexpr char kReady[] = "READY=1";
  // The length covers just the bytes of the name, since further zero bytes would count as part of
  // an abstract address: "@ab" gives the offset of sun_path plus 3.
  ssize_t n = ::sendto(fd, kReady, sizeof kReady - 1, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a),
                       static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size()));
  std::string error = n >= 0 ? "" : std::string("notify ") + path + ": " + std::strerror(errno);
  ::close(fd);
  return error;
}

}  // namespace

std::string NotifyReady() {
  std::string errors;
  for (const auto& [name, tell] :
       {std::pair{kReadyFdEnv, &TellPipe}, std::pair{kNotifySocketEnv, &TellManager}}) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    // The value points into the environment, so it is used before unsetenv. A failure here doesn't
    // keep the other variable from being handled.
    std::string error = tell(value);
    ::unsetenv(name);
    if (!error.empty()) errors += (errors.empty() ? "" : "; ") + error;
  }
  return errors;
}

bool ValidUnitName(std::string_view unit) {
  constexpr std::string_view kSuffix = ".service";
  // The bare suffix names no unit, and systemctl would read a leading dash as an option.
  if (unit.size() <= kSuffix.size() || unit.size() > 255 || unit.front() == '-') return false;
  if (unit.substr(unit.size() - kSuffix.size()) != kSuffix) return false;
  for (char c : unit) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == ':' || c == '_' || c == '.' || c == '\\' || c == '@' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string AgentUnit(const char* (*env)(const char* name)) {
  const char* invocation = env(kInvocationEnv);
  const char* unit = env(kUnitEnv);
  if (invocation == nullptr || *invocation == '\0' || unit == nullptr) return "";
  return unit;
}

std::vector<std::string> UnitRestartCommand(std::string_view unit) {
  if (!ValidUnitName(unit)) return {};
  return {"systemctl", "restart", std::string(unit)};
}

}  // namespace korvuprade

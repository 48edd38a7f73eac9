#include "upgrader/service.h"

namespace korvuprade {

bool ValidUnitName(std::string_view unit) {
  constexpr std::string_view kSuffix = ".service";
  if (unit.size() <= kSuffix.size() || unit.size() > 255 || unit.front() == '-') return false;
  if (unit.substr(unit.size() - kSuffix.size()) != kSuffix) return false;
  for (char c : unit) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
              c == '_' || c == '.' || c == '\\' || c == '@' || c == '-';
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

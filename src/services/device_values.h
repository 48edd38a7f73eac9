// Process-wide values of the device that several threads share: the device
// uuid that the heartbeat pings with, and what the heartbeat learned about
// the account. Every read sees a whole old or a whole new value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace korva::services {

std::string Mydevicesuuid();
void SetMydevicesuuid(std::string uuid);

// "" until the first heartbeat answer, then "ok" or "notok" (frozen).
std::string UserStatus();
void SetUserStatus(std::string status);

// The account's sizes as the heartbeat last read them. Each is known or
// unknown on its own: unknown until an answer held it in a readable form,
// and again once an answer's data lacks it. An unknown size reads as 0,
// which as the subtrahend of UserSize() - UserUseSize() never makes the
// room look smaller than it is; a reader must not compare UserSize() with
// anything while UserSizeKnown() is false.
std::int64_t UserSize();
bool UserSizeKnown();
// A value marks the size known, nullopt unknown.
void SetUserSize(std::optional<std::int64_t> size);

std::int64_t UserUseSize();
bool UserUseSizeKnown();
void SetUserUseSize(std::optional<std::int64_t> size);

// Both sizes unknown again (tests).
void ForgetUserSizes();

}  // namespace korva::services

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

// The account's sizes as the heartbeat last read them: UserSize() the
// storage it may fill, UserUseSize() the bytes it already holds (the ping
// answer's "user_left_size", which carries the used bytes whatever its
// name says), so the room left is UserSize() - UserUseSize(). Each is
// known or unknown on its own: unknown until an answer held it in a
// readable form, and again once an answer's data lacks it. An unknown size
// reads as 0; a reader must not use a size while it is unknown.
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

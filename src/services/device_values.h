// Process-wide values of the device that several threads share: the device
// uuid that the heartbeat pings with, and what the heartbeat learned about
// the account. Every read sees a whole old or a whole new value.
#pragma once

#include <cstdint>
#include <string>

namespace korva::services {

std::string Mydevicesuuid();
void SetMydevicesuuid(std::string uuid);

// "" until the first heartbeat answer, then "ok" or "notok" (frozen).
std::string UserStatus();
void SetUserStatus(std::string status);

std::int64_t UserSize();
// Also marks the account's sizes as known (the heartbeat has answered).
void SetUserSize(std::int64_t size);
// False until a heartbeat answer gave the sizes; Forget is for tests.
bool UserSizeKnown();
void ForgetUserSizes();

std::int64_t UserUseSize();
void SetUserUseSize(std::int64_t size);

}  // namespace korva::services

// Values of the device and its account that several threads share: the
// device uuid that the heartbeat pings with, and what the heartbeat learned
// about the account. Every read sees a whole old or a whole new value.
//
// AccountValues holds one set; whoever reads or writes them is given it.
// The free functions read and write the agent's one set (the heartbeat's
// and the metrics').
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "absl/base/thread_annotations.h"
#include "common/mutex.h"

namespace korva::services {

class AccountValues {
 public:
  std::string Mydevicesuuid() const;
  void SetMydevicesuuid(std::string uuid);

  // "" until the first heartbeat answer, then "ok" or "notok" (frozen).
  std::string UserStatus() const;
  void SetUserStatus(std::string status);

  // The account's sizes as the heartbeat last read them: UserSize() the
  // storage it may fill, UserUseSize() the bytes it already holds (the ping
  // answer's "user_left_size", which carries the used bytes whatever its
  // name says), so the room left is UserSize() - UserUseSize(). Each is
  // known or unknown on its own: unknown until an answer held it in a
  // readable form, and again once an answer's data lacks it. An unknown
  // size reads as 0; a reader must not use a size while it is unknown.
  std::int64_t UserSize() const;
  bool UserSizeKnown() const;
  // A value marks the size known, nullopt unknown.
  void SetUserSize(std::optional<std::int64_t> size);

  std::int64_t UserUseSize() const;
  bool UserUseSizeKnown() const;
  void SetUserUseSize(std::optional<std::int64_t> size);

  // Both sizes unknown again (tests).
  void ForgetUserSizes();

 private:
  // One atomic per size holds value and knowledge together, so no reader
  // sees a size marked known with a value from before. The one value that
  // stands for "unknown" can't be read back as a size: an answer holding
  // it leaves that size unknown.
  static constexpr std::int64_t kUnknown = std::numeric_limits<std::int64_t>::min();

  mutable korva::Mutex mu_;
  std::string uuid_ ABSL_GUARDED_BY(mu_);
  std::string user_status_ ABSL_GUARDED_BY(mu_);
  std::atomic<std::int64_t> user_size_{kUnknown};
  std::atomic<std::int64_t> user_use_size_{kUnknown};
};

// The agent's values, which the heartbeat writes.
AccountValues& DefaultAccountValues();

std::string Mydevicesuuid();
void SetMydevicesuuid(std::string uuid);
std::string UserStatus();
void SetUserStatus(std::string status);
std::int64_t UserSize();
bool UserSizeKnown();
void SetUserSize(std::optional<std::int64_t> size);
std::int64_t UserUseSize();
bool UserUseSizeKnown();
void SetUserUseSize(std::optional<std::int64_t> size);
void ForgetUserSizes();

}  // namespace korva::services

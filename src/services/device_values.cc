/*
 * Holds the values that several threads share: the two texts behind one mutex, copied out under
 * the lock, and the account's numbers in atomics that need none.
 */
#include "services/device_values.h"

#include <atomic>
#include <mutex>

namespace korva::services {
namespace {

struct Texts {
  std::mutex mu;
  std::string uuid;
  std::string user_status;
};

// Built on first use, which the language makes thread-safe, so it also works when called during
// static initialisation.
Texts& texts() {
  static Texts t;
  return t;
}

std::atomic<std::int64_t> g_user_size{0};
std::atomic<std::int64_t> g_user_use_size{0};
std::atomic<bool> g_user_size_known{false};

}  // namespace

std::string Mydevicesuuid() {
  std::lock_guard lock(texts().mu);
  return texts().uuid;
}
void SetMydevicesuuid(std::string uuid) {
  std::lock_guard lock(texts().mu);
  texts().uuid = std::move(uuid);
}

std::string UserStatus() {
  std::lock_guard lock(texts().mu);
  return texts().user_status;
}
void SetUserStatus(std::string status) {
  std::lock_guard lock(texts().mu);
  texts().user_status = std::move(status);
}

std::int64_t UserSize() { return g_user_size.load(); }
void SetUserSize(std::int64_t size) {
  // The size goes in before the flag, so a thread that sees the size become known for the first
  // time doesn't read the initial 0.
  g_user_size.store(size);
  g_user_size_known.store(true);
}
bool UserSizeKnown() { return g_user_size_known.load(); }
void ForgetUserSizes() {
  g_user_size_known.store(false);
  g_user_size.store(0);
  g_user_use_size.store(0);
}

std::int64_t UserUseSize() { return g_user_use_size.load(); }
void SetUserUseSize(std::int64_t size) { g_user_use_size.store(size); }

}  // namespace korva::services

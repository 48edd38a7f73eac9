#include "device/device_values.h"

#include <atomic>
#include <limits>

#include "absl/base/thread_annotations.h"
#include "common/mutex.h"

namespace korva::services {
namespace {

struct Texts {
  korva::Mutex mu;
  std::string uuid ABSL_GUARDED_BY(mu);
  std::string user_status ABSL_GUARDED_BY(mu);
};

Texts& texts() {
  static Texts t;
  return t;
}

// One atomic per size holds value and knowledge together, so no reader
// sees a size marked known with a value from before. The one value that
// stands for "unknown" can't be read back as a size: an answer holding it
// leaves that size unknown.
constexpr std::int64_t kUnknown = std::numeric_limits<std::int64_t>::min();

std::atomic<std::int64_t> g_user_size{kUnknown};
std::atomic<std::int64_t> g_user_use_size{kUnknown};

std::int64_t Encode(std::optional<std::int64_t> size) { return size ? *size : kUnknown; }
std::int64_t ValueOf(std::int64_t stored) { return stored == kUnknown ? 0 : stored; }

}  // namespace

std::string Mydevicesuuid() {
  korva::MutexLock lock(&texts().mu);
  return texts().uuid;
}
void SetMydevicesuuid(std::string uuid) {
  korva::MutexLock lock(&texts().mu);
  texts().uuid = std::move(uuid);
}

std::string UserStatus() {
  korva::MutexLock lock(&texts().mu);
  return texts().user_status;
}
void SetUserStatus(std::string status) {
  korva::MutexLock lock(&texts().mu);
  texts().user_status = std::move(status);
}

std::int64_t UserSize() { return ValueOf(g_user_size.load()); }
bool UserSizeKnown() { return g_user_size.load() != kUnknown; }
void SetUserSize(std::optional<std::int64_t> size) { g_user_size.store(Encode(size)); }

std::int64_t UserUseSize() { return ValueOf(g_user_use_size.load()); }
bool UserUseSizeKnown() { return g_user_use_size.load() != kUnknown; }
void SetUserUseSize(std::optional<std::int64_t> size) { g_user_use_size.store(Encode(size)); }

void ForgetUserSizes() {
  g_user_size.store(kUnknown);
  g_user_use_size.store(kUnknown);
}

}  // namespace korva::services

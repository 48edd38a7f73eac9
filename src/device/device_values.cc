/*
 * Keeps the shared device and account values: strings are copied out under one mutex, while each
 * size sits in an atomic of its own. The free functions at the end forward to a single set, so
 * they and holders of DefaultAccountValues() see the same data. Separate calls are not tied
 * together: a size found known may read as 0 a moment later if another thread forgets it in
 * between.
 */
#include "device/device_values.h"

namespace korva::services {
namespace {

// Folds presence into the number: nullopt becomes `unknown`, while a given 0 stays 0 and so counts
// as a known size.
std::int64_t Encode(std::optional<std::int64_t> size, std::int64_t unknown) {
  return size ? *size : unknown;
}

}  // namespace

// Returns a copy made under the lock; a reference would let the caller read while a setter
// replaces the string.
std::string AccountValues::Mydevicesuuid() const {
  korva::MutexLock lock(&mu_);
  return uuid_;
}
void AccountValues::SetMydevicesuuid(std::string uuid) {
  korva::MutexLock lock(&mu_);
  uuid_ = std::move(uuid);
}

std::string AccountValues::UserStatus() const {
  korva::MutexLock lock(&mu_);
  return user_status_;
}
void AccountValues::SetUserStatus(std::string status) {
  korva::MutexLock lock(&mu_);
  user_status_ = std::move(status);
}

// Loads once, so the value tested is the value returned; a second load could let the raw marker
// out.
std::int64_t AccountValues::UserSize() const {
  std::int64_t v = user_size_.load();
  return v == kUnknown ? 0 : v;
}
bool AccountValues::UserSizeKnown() const { return user_size_.load() != kUnknown; }
void AccountValues::SetUserSize(std::optional<std::int64_t> size) {
  user_size_.store(Encode(size, kUnknown));
}

std::int64_t AccountValues::UserUseSize() const {
  std::int64_t v = user_use_size_.load();
  return v == kUnknown ? 0 : v;
}
bool AccountValues::UserUseSizeKnown() const { return user_use_size_.load() != kUnknown; }
void AccountValues::SetUserUseSize(std::optional<std::int64_t> size) {
  user_use_size_.store(Encode(size, kUnknown));
}

// Two independent stores: a concurrent reader may find the first size unknown and the second still
// known.
void AccountValues::ForgetUserSizes() {
  user_size_.store(kUnknown);
  user_use_size_.store(kUnknown);
}

// The first call creates the set; concurrent first callers wait for that initialization and get
// the same object.
AccountValues& DefaultAccountValues() {
  // Never destroyed: detached threads may read it until the process ends.
  static AccountValues* values = new AccountValues;
  return *values;
}

std::string Mydevicesuuid() { return DefaultAccountValues().Mydevicesuuid(); }
void SetMydevicesuuid(std::string uuid) {
  DefaultAccountValues().SetMydevicesuuid(std::move(uuid));
}
std::string UserStatus() { return DefaultAccountValues().UserStatus(); }
void SetUserStatus(std::string status) { DefaultAccountValues().SetUserStatus(std::move(status)); }
std::int64_t UserSize() { return DefaultAccountValues().UserSize(); }
bool UserSizeKnown() { return DefaultAccountValues().UserSizeKnown(); }
void SetUserSize(std::optional<std::int64_t> size) { DefaultAccountValues().SetUserSize(size); }
std::int64_t UserUseSize() { return DefaultAccountValues().UserUseSize(); }
bool UserUseSizeKnown() { return DefaultAccountValues().UserUseSizeKnown(); }
void SetUserUseSize(std::optional<std::int64_t> size) {
  DefaultAccountValues().SetUserUseSize(size);
}
// Clears the shared set only; other AccountValues objects keep their sizes.
void ForgetUserSizes() { DefaultAccountValues().ForgetUserSizes(); }

}  // namespace korva::services

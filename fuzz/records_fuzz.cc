// Any bytes must decode to a record or a clean error, and a decoded record
// must encode and decode again to the same JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"

#include "common/records.h"

namespace {

template <class R>
void RoundTrip(std::string_view text) {
  auto r = korva::json::Parse<R>(text);
  if (!r.ok()) return;
  std::string once = korva::json::Serialize(*r);
  auto back = korva::json::Parse<R>(once);
  if (!back.ok() || korva::json::Serialize(*back) != once) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  korva::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  RoundTrip<korva::TbBackupJob>(text);
  RoundTrip<korva::TbBackupTask>(text);
  RoundTrip<korva::InitDeviceData>(text);
  RoundTrip<korva::TokenData>(text);
  RoundTrip<korva::TaskResult>(text);
  if (auto v = korva::json::ParseValue(text); v.ok()) {
    korva::Error err;
    (void)korva::json::ReadInto(*v, err);
  }
  auto job = korva::json::Parse<korva::TbBackupJob>(text);
  if (job.ok()) (void)korva::CreateJobDetail(*job);
  return 0;
}

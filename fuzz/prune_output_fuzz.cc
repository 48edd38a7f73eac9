// Any output of "forget --prune" gives one freed size, whether it is read
// at once or as it arrives in pieces.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "restic/output.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const korva::restic::removeSnapshotResult whole =
      korva::restic::parseResticRemoveSnapshotOutput(text);
  korva::restic::RemoveSnapshotOutputParser pieces;
  const size_t step = size % 7 + 1;
  for (size_t at = 0; at < size; at += step) pieces.Feed(text.substr(at, step));
  pieces.Finish();
  if (!(pieces.Current() == whole)) __builtin_trap();
  return 0;
}

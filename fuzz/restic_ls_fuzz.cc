// Output of "ls --json": any bytes must give one sink call per line with a
// well-formed entry or null, the same calls however the output was cut
// into pieces.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "restic/listing.h"

namespace {

// Everything the sink saw, one record per call.
std::string Read(std::string_view text, bool in_pieces) {
  using korva::restic::LsEntry;
  std::string seen;
  korva::restic::LsReader reader([&](const LsEntry* e) {
    if (e == nullptr) {
      seen += "-\n";
      return;
    }
    if (e->name.empty() || e->path.empty()) __builtin_trap();
    seen += std::string(e->name) + '\0' + std::string(e->type) + '\0' + std::string(e->path) +
            '\0' + std::to_string(e->size) + '\n';
  });
  if (in_pieces) {
    korva::fuzz::InPieces(text, [&](std::string_view piece) { reader.Feed(piece); });
  } else {
    reader.Feed(text);
  }
  reader.Finish();
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  korva::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (Read(text, false) != Read(text, true)) __builtin_trap();
  // Snapshot ids come from the browser and name what restic reads.
  if (korva::restic::IsSnapshotId(text) &&
      text.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
    __builtin_trap();
  }
  return 0;
}

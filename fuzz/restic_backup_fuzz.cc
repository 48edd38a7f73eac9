// Output of "backup --json" (status, summary and error lines) and of
// "forget --prune": any bytes must give a result, and the result must not
// depend on how the output was cut into pieces on its way from restic.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "restic/output.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  korva::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korva::restic;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  backupStats whole = parseResticBackupJsonOutput(text);
  BackupOutputParser backup;
  korva::fuzz::InPieces(text, [&](std::string_view piece) { backup.Feed(piece); });
  backup.Finish();
  if (!(backup.Stats() == whole)) __builtin_trap();

  removeSnapshotResult freed = parseResticRemoveSnapshotOutput(text);
  RemoveSnapshotOutputParser prune;
  korva::fuzz::InPieces(text, [&](std::string_view piece) { prune.Feed(piece); });
  prune.Finish();
  if (!(prune.Current() == freed)) __builtin_trap();
  return 0;
}

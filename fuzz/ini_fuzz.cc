// Any text must parse to a document or an error; a parsed document must
// survive a key rewrite and read back the value it was given.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"

#include "config/config.h"
#include "config/ini.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  korva::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)korva::config::ParseConfig(text, "fuzz.ini");
  auto doc = korva::ini::Document::Parse(text);
  if (!doc.ok()) return 0;
  std::string value(text.substr(0, size % 40));
  if (doc->Set("token", "token", value).ok()) {
    auto again = korva::ini::Document::Parse(doc->Serialize());
    if (!again.ok() || again->Get("token", "token") != value) __builtin_trap();
  }
  return 0;
}

// Any bytes must read to a package or a failure, never a crash; every name
// handed on must be relative, free of "." and ".." elements and empty ones.
#include <cstddef>
#include <cstdint>
#include <string>

#include "upgrader/package_check.h"

namespace {

class CheckingSink : public korvuprade::DiscardSink {
 public:
  std::string Directory(const std::string& name) override { return Check(name); }
  std::string FileBegin(const std::string& name) override { return Check(name); }

 private:
  static std::string Check(const std::string& name) {
    if (name.empty() || name.front() == '/' || name.back() == '/') __builtin_trap();
    std::string padded = "/" + name + "/";
    if (padded.find("//") != std::string::npos || padded.find("/./") != std::string::npos ||
        padded.find("/../") != std::string::npos) {
      __builtin_trap();
    }
    return {};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckingSink sink;
  (void)korvuprade::ReadPackage(data, size, sink);
  return 0;
}

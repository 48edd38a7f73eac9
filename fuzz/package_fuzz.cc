// Any bytes must read to a package or a failure, never a crash; every name
// handed on must be relative, free of "." and ".." elements and empty ones.
//
// The input is read twice: as the package itself, and as the tar archive
// inside a package (compressed here with a correct gzip trailer), so that
// changes to the archive reach the tar reader instead of failing the gzip
// check.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "package/package_check.h"

namespace {

class CheckingSink : public korva::package::DiscardSink {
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

// A gzip member holding `data`.
std::string Gzip(const uint8_t* data, size_t size) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) __builtin_trap();
  std::string out(deflateBound(&z, static_cast<uLong>(size)) + 32, '\0');
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) __builtin_trap();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckingSink sink;
  (void)korva::package::ReadPackage(data, size, sink);
  std::string package = Gzip(data, size);
  CheckingSink inner;
  (void)korva::package::ReadPackage(reinterpret_cast<const uint8_t*>(package.data()),
                                    package.size(), inner);
  return 0;
}

/*
 * Collects copies of log files and a list of secrets in one directory shared by test processes.
 * The other functions ask TestLogDir for the place on each call and do nothing when it answers "".
 * File errors are dropped, so keeping logs doesn't fail a test.
 */
#include "support/test_logs.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace korva::testing {

namespace fs = std::filesystem;

// KORVA_TEST_LOG_DIR wins whenever it is set, so setting it to an empty value turns keeping off
// even with KORVA_BUILD_DIR present.
std::string TestLogDir() {
  if (const char* d = std::getenv("KORVA_TEST_LOG_DIR"); d != nullptr) return d;
  // Under CTest: beside the programs.
  if (const char* b = std::getenv("KORVA_BUILD_DIR"); b != nullptr) {
    return std::string(b) + "/test-logs";
  }
  return "";
}

void KeepLog(const std::string& path, std::string_view name) {
  const std::string dir = TestLogDir();
  if (dir.empty()) return;
  static std::atomic<int> counter{0};
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::string safe(name);
  for (char& c : safe) {
    // A slash would make the name point into a subdirectory that nobody creates.
    if (c == '/') c = '_';
  }
  // The process id separates programs and the counter separates copies within one: the third copy,
  // named "out", in process 812 becomes "out.812.2".
  const fs::path to = fs::path(dir) /
                      (safe + "." + std::to_string(::getpid()) + "." + std::to_string(counter++));
  fs::copy_file(path, to, fs::copy_options::overwrite_existing, ec);
}

void KeepLogsBelow(const std::string& dir) {
  if (TestLogDir().empty()) return;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // is_regular_file looks through links, so links need their own test to be left out.
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) {
      KeepLog(it->path().string(), it->path().filename().string());
    }
  }
}

void RecordSecret(std::string_view secret) {
  const std::string dir = TestLogDir();
  if (dir.empty() || secret.empty()) return;
  std::error_code ec;
  fs::create_directories(dir, ec);
  // O_APPEND puts each write at the current end even with several processes writing; mode 0600
  // keeps the plain-text secrets to their owner.
  int fd = ::open((fs::path(dir) / "secrets.list").c_str(),
                  O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write per line, so lines from tests running at once don't mix.
  std::string line(secret);
  line.push_back('\n');
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace korva::testing

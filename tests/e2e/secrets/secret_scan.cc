// Searches every file the tests left in the log directory (the captured
// output and log files of the programs they ran), and every further file or
// directory named on the command line (CTest's log of the test programs'
// own output), for every secret the tests recorded in the log directory's
// "secrets.list": account passwords, console and device tokens, repository
// passwords, storage keys. Prints the figure; any hit fails.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: secret_scan LOG_DIR [MORE_FILES_OR_DIRS...]\n");
    return 2;
  }
  const fs::path dir = argv[1];
  std::set<std::string> secrets;
  {
    std::ifstream in(dir / "secrets.list");
    for (std::string line; std::getline(in, line);) {
      // Short values would match by chance; the tests use long ones.
      if (line.size() >= 6) secrets.insert(line);
    }
  }
  std::size_t files = 0, bytes = 0, hits = 0;
  std::vector<fs::path> paths;
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    if (fs::is_regular_file(argv[i], ec)) {
      paths.emplace_back(argv[i]);
      continue;
    }
    for (fs::recursive_directory_iterator it(argv[i], ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->is_regular_file() && it->path().filename() != "secrets.list") {
        paths.push_back(it->path());
      }
    }
  }
  for (const fs::path& path : paths) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ++files;
    bytes += text.size();
    for (const std::string& s : secrets) {
      for (std::size_t pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos + 1)) {
        ++hits;
        std::printf("HIT in %s at %zu: secret of %zu characters beginning \"%.3s\"\n", path.c_str(),
                    pos, s.size(), s.c_str());
      }
    }
  }
  std::printf("secret scan: %zu secrets searched in %zu files (%zu bytes): %zu hits\n",
              secrets.size(), files, bytes, hits);
  return hits == 0 ? 0 : 1;
}

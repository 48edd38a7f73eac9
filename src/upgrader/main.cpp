// korvuprade: unpacks an upgrade package over the installation and starts
// the agent again.
#include <cstdio>

int main(int argc, char** argv) {
  (void)argv;
  if (argc > 1) {
    std::fprintf(stderr, "usage: korvuprade (no arguments; run in the installation directory)\n");
    return 2;
  }
  std::fprintf(stderr, "korvuprade: nothing to do yet\n");
  return 0;
}

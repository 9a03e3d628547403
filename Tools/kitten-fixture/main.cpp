// kitten-fixture [--production] [--split] [--voice NAME]... [--seed N] DIR
// Writes a Kitten model directory with random weights.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "Tools/kitten-fixture/KittenFixture.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: kitten-fixture [--production] [--split] [--voice NAME]... [--seed N] DIR\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace sonarel::fixture;
  KittenFixtureOptions options;
  // The default voice is cleared so --voice replaces it rather than adding to it; it is restored
  // below when no --voice is given.
  options.voices.clear();
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--production") options.size = KittenFixtureSize::production;
    else if (a == "--split") options.splitWeights = true;
    else if (a == "--voice" && i + 1 < argc) options.voices.push_back(argv[++i]);
    else if (a == "--seed" && i + 1 < argc) options.seed = std::strtoull(argv[++i], nullptr, 10);
    else if (!a.empty() && a[0] != '-' && dir.empty()) dir = a;
    else return usage();
  }
  if (dir.empty()) return usage();
  if (options.voices.empty()) options.voices.push_back("expr-voice-5-m");
  try {
    // Exit codes: 2 for a bad command line, 1 when writing throws, 0 on success.
    writeKittenFixture(dir, options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kitten-fixture: %s\n", e.what());
    return 1;
  }
  return 0;
}

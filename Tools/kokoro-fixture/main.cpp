// kokoro-fixture [--production] [--split] [--voice NAME]... [--seed N] DIR
// Writes a Kokoro model directory with random weights in the checkpoint's layouts.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "Tools/kokoro-fixture/KokoroFixture.h"

int main(int argc, char** argv) {
  using namespace sonarel::fixture;
  KokoroFixtureOptions options;
  // The default voice is cleared so that --voice replaces it; it is restored after parsing when no
  // --voice is given.
  options.voices.clear();
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--production") options.size = KokoroFixtureSize::production;
    else if (a == "--split") options.splitWeights = true;
    else if (a == "--voice" && i + 1 < argc) options.voices.push_back(argv[++i]);
    else if (a == "--seed" && i + 1 < argc) options.seed = std::strtoull(argv[++i], nullptr, 10);
    else if (!a.empty() && a[0] != '-' && dir.empty()) dir = a;
    else {
      std::fprintf(stderr, "usage: kokoro-fixture [--production] [--split] [--voice NAME]... [--seed N] DIR\n");
      return 2;
    }
  }
  if (dir.empty()) {
    std::fprintf(stderr, "usage: kokoro-fixture [--production] [--split] [--voice NAME]... [--seed N] DIR\n");
    return 2;
  }
  // Without any --voice, the tool writes the single default voice pack.
  if (options.voices.empty()) options.voices.push_back("af_heart");
  try {
    // Exit codes: 2 for a bad command line, 1 when writing throws, 0 on success.
    writeKokoroFixture(dir, options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kokoro-fixture: %s\n", e.what());
    return 1;
  }
  return 0;
}

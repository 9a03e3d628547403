/*
 * Locates test inputs: BURNIX_SOURCE_DIR names the source root, falling back to the compile-time
 * BURNIX_TEST_SOURCE_FALLBACK, and the fixture lexicon lies beneath it.
 */
#pragma once
#include <cstdlib>
#include <filesystem>
#include <string>

namespace g2ptest {

inline std::filesystem::path sourceDir() {
  const char* s = std::getenv("BURNIX_SOURCE_DIR");
  return s ? std::filesystem::path(s) : std::filesystem::path(BURNIX_TEST_SOURCE_FALLBACK);
}
inline std::filesystem::path fixtureLexicon() { return sourceDir() / "Tests/Sources/SonarelG2P/Fixtures/lexicon"; }

}  // namespace g2ptest

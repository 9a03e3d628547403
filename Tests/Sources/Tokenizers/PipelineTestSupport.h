/*
 * json parses inline text with the yyjson parser. dataRoot and inCI read the environment to find
 * the test data and to decide between skipping and failing. realTokenizer keeps each parsed file
 * in a process-wide map keyed by its path string. The macro builds the path under
 * dataRoot/tokenizers/<name> and stops the test when that path is missing.
 */
#pragma once
// Helpers for the pipeline tests: configurations from JSON text, the real
// tokenizer files.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "Platform/JSON/Parser.h"
#include "Sources/Tokenizers/Config.h"
#include "Sources/Tokenizers/JsonReader.h"

namespace pipeline_test {

inline tokenizers::Config json(std::string_view text) { return tokenizers::YYJSONParser::parseToConfig(text); }

inline std::filesystem::path dataRoot() {
  // BURNIX_TEST_DATA overrides everything. Otherwise the data sits under HOME, or under /root when
  // HOME is unset.
  if (const char* env = std::getenv("BURNIX_TEST_DATA")) return env;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/root") / ".cache/burnix/test-data";
}

inline bool inCI() {
  const char* ci = std::getenv("CI");
  // Only the exact value "true" counts. Any other value, or no CI variable, lets missing data skip
  // tests instead of failing them.
  return ci && std::string(ci) == "true";
}

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A real tokenizer.json, parsed once per process.
inline tokenizers::Config realTokenizer(const std::filesystem::path& path) {
  static std::mutex mutex;
  static std::map<std::string, tokenizers::Config> cache;
  // The lock covers both the lookup and the insert, so two threads asking for the same path never
  // parse it twice.
  std::lock_guard lock(mutex);
  auto it = cache.find(path.string());
  if (it == cache.end()) {
    platform::json::FileBytes bytes(path.string());
    it = cache.emplace(path.string(), json(bytes.bytes())).first;
  }
  return it->second;
}

}  // namespace pipeline_test

// Skips (fails in CI) when the real tokenizer files are absent.
#define REQUIRE_REAL_TOKENIZER(name, path)                                                           \
  const std::filesystem::path path = pipeline_test::dataRoot() / "tokenizers" / (name) / "tokenizer.json"; \
  if (!std::filesystem::exists(path)) {                                                              \
    if (pipeline_test::inCI()) FAIL() << "real tokenizer file missing: " << path;                    \
    GTEST_SKIP() << "real tokenizer file missing: " << path << " (run scripts/fetch-test-data)";      \
  }

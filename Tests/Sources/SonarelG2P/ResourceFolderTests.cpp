/*
 * Runs the English text processor offline against a real resource folder in the hub cache. If the
 * folder's snapshot marker is missing, the folder is built with scripts/make-g2p-resources when
 * the CMU npm data is cached; otherwise the test fails under CI=true and is skipped elsewhere.
 * Then two sentences, one in en-gb with a dollar amount, must produce exact phoneme strings.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "Sources/SonarelCore/ModelUtils.h"
#include "Sources/SonarelG2P/EnglishG2P.h"
#include "Sources/SonarelG2P/EnglishTextProcessor.h"
#include "Tests/Sources/SonarelG2P/TestSupport.h"

namespace {

// The CMU-built resource folder (scripts/make-g2p-resources), resolved offline like the service does.
TEST(ResourceFolder, SmokeTestOnTheCmuBuiltFolder) {
  const char* env = std::getenv("BURNIX_HUB_CACHE");
  const char* home = std::getenv("HOME");
  // BURNIX_HUB_CACHE wins. Otherwise the cache sits under HOME, or under / when HOME is unset.
  const hub::HubCache cache(env ? std::filesystem::path(env)
                                : std::filesystem::path(home ? home : "/") / ".cache/burnix/huggingface");
  const auto folder = sonarel::ModelUtils::snapshotFolder(cache, hub::Repo{sonarel::EnglishTextProcessor::repositoryID});
  const bool ci = std::getenv("CI") && std::string(std::getenv("CI")) == "true";
  if (!std::filesystem::exists(folder / ".sonarel-snapshot.json")) {
    const bool haveData = std::filesystem::exists(std::filesystem::path(home ? home : "/") /
                                                  ".cache/burnix/npm/cmu/package/index.js");
    if (haveData) {
      const std::string cmd = "python3 " + (g2ptest::sourceDir() / "scripts/make-g2p-resources").string() + " '" +
                              folder.string() + "' > /dev/null";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
    } else if (ci) {
      FAIL() << "G2P resource folder missing: run scripts/make-g2p-resources";
    } else {
      GTEST_SKIP() << "G2P resource folder missing: run scripts/make-g2p-resources";
    }
  }
  // Set before the processor is built and prepared, overwriting any existing value, so the hub is
  // not contacted and the local folder is used.
  setenv("HF_HUB_OFFLINE", "1", 1);
  sonarel::EnglishTextProcessor processor(cache);
  processor.prepare();
  EXPECT_EQ(processor.resourceDirectory(), folder);
  EXPECT_EQ(processor.process("Hello world.", std::nullopt), "h\u0259l\u02C8O w\u02C8\u025C\u0279ld.");
  EXPECT_EQ(processor.process("It costs $5.", "en-gb"), "\u02C8\u026At k\u02C8\u0251sts f\u02C8Iv d\u02C8\u0251l\u0259\u0279z.");
}

}  // namespace

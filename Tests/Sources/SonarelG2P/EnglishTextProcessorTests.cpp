/*
 * Checks EnglishTextProcessor's lifecycle: process before prepare throws resourcesNotDownloaded.
 * After prepare, the processor builds one EnglishG2P per variant on demand through an injected
 * factory, reuses it for every later call, and retries a build that threw.
 */
#include <gtest/gtest.h>

#include "Sources/SonarelG2P/EnglishG2P.h"
#include "Sources/SonarelG2P/EnglishTextProcessor.h"
#include "Sources/SonarelG2P/Lexicon.h"
#include "Tests/Sources/SonarelG2P/TestSupport.h"

namespace {

using sonarel::EnglishG2P;
using sonarel::EnglishTextProcessor;

TEST(EnglishTextProcessor, ProcessBeforePrepareFails) {
  EnglishTextProcessor p(hub::HubCache("/nonexistent"));
  try {
    p.process("hello", std::nullopt);
    FAIL();
  } catch (const sonarel::EnglishG2PError& e) {
    EXPECT_STREQ(e.what(), "G2P resources not downloaded. Call prepare() first.");
    EXPECT_EQ(e, sonarel::EnglishG2PError::resourcesNotDownloaded());
  }
}

TEST(EnglishTextProcessor, PicksTheVariantAndBuildsEachOnce) {
  int builds[2] = {0, 0};
  // With one failure allowed, only the first British build throws.
  int failures = 1;
  auto lexicon = std::make_shared<const sonarel::Lexicon>(false, g2ptest::fixtureLexicon());
  EnglishTextProcessor p(
      hub::HubCache("/nonexistent"), [] { return g2ptest::fixtureLexicon(); },
      [&](bool british, const std::string& unk, const std::filesystem::path&) {
        // The failure is raised before the build is counted, so builds[1] counts successful
        // British builds only.
        if (british && failures-- > 0) throw std::runtime_error("cannot build");
        ++builds[british ? 1 : 0];
        return std::make_shared<EnglishG2P>(british, unk, lexicon, nullptr, nullptr);
      });
  p.prepare();
  EXPECT_EQ(p.resourceDirectory(), g2ptest::fixtureLexicon());
  EXPECT_THROW(p.process("cat", "en-gb"), std::runtime_error);  // the slot stays empty; the next call retries
  // Any language string that contains "gb" in any case, anywhere, selects British, and it is built
  // once for all five spellings.
  for (const char* lang : {"en-gb", "en-GB", "EN_gb", "gb", "xxGbxx"}) EXPECT_EQ(p.process("cat", lang), "k\u02C8\u00E6t");
  EXPECT_EQ(builds[1], 1);
  EXPECT_EQ(builds[0], 0);
  // No language, "en-us" and "en" all select American, which is built once on first use.
  EXPECT_EQ(p.process("cat", std::nullopt), "k\u02C8\u00E6t");
  p.process("cat", "en-us");
  p.process("cat", "en");
  EXPECT_EQ(builds[0], 1);
  EXPECT_EQ(builds[1], 1);
}

}  // namespace

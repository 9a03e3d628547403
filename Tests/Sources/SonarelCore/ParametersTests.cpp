/*
 * Tests value types for generation settings: the audio generation summary text and error messages,
 * the validation rules of KV-cache configurations, properties derived from cache layer kinds, and
 * how GenerateParameters turns its legacy fields (maxKVSize, kvScheme, kvBits, kvGroupSize,
 * quantizedKVStart) into a resolved cache configuration and an optional logits processor.
 */
#include <gtest/gtest.h>

#include "Sources/SonarelCore/AudioGeneration.h"
#include "Sources/SonarelCore/GenerateParameters.h"
#include "Sources/SonarelCore/LM/Cache/KVCacheConfiguration.h"

using namespace sonarel;
using Kind = KVCacheConfigurationError::Kind;

namespace {

// Runs f and returns the KVCacheConfigurationError it throws; if nothing is thrown, the test is
// marked failed and a fixed error is returned so the function still has a value.
template <class F>
KVCacheConfigurationError errorOf(F f) {
  try {
    f();
  } catch (const KVCacheConfigurationError& e) {
    return e;
  }
  ADD_FAILURE() << "no error thrown";
  return KVCacheConfigurationError::conflictingLegacyConfiguration();
}

}  // namespace

TEST(AudioGenerationInfo, SummaryLines) {
  AudioGenerationInfo info{12, 100, 0.05, 4.0, 25.0, 1.5};
  // 12 tokens over 0.05 s gives 240 tokens/s; the generation rate is shown from the stored field.
  EXPECT_EQ(info.summary(),
            "Prompt:     12 tokens, 240.00 tokens/s, 0.050s\nGeneration: 100 tokens, 25.00 tokens/s, 4.000s\n"
            "Peak Memory Usage: 1.5 GB");
  AudioGenerationInfo zero{7, 1, 0, 2.0, 99.0, 0.1};
  std::string s = zero.summary();
  // A prompt time of 0 prints 7000.00, which is 7 tokens over one millisecond, so zero is never
  // used as the divisor.
  EXPECT_NE(s.find("7 tokens, 7000.00 tokens/s, 0.000s"), std::string::npos) << s;
  // 99.00 comes from the stored generation rate, not from 1 token over 2.0 s, so that rate is
  // printed as given.
  EXPECT_NE(s.find("99.00 tokens/s"), std::string::npos);
  EXPECT_NE(s.find("Peak Memory Usage: 0.1 GB"), std::string::npos);
}

TEST(AudioGenerationError, Descriptions) {
  EXPECT_STREQ(AudioGenerationError::generationFailed("").what(), "Generation failed: ");
  EXPECT_STREQ(AudioGenerationError::modelNotInitialized("Model deallocated").what(),
               "Model not initialized: Model deallocated");
  EXPECT_STREQ(AudioGenerationError::audioDecodingFailed("x").what(), "Audio decoding failed: x");
  EXPECT_STREQ(AudioGenerationError::audioEncodingFailed("y").what(), "Audio encoding failed: y");
  EXPECT_STREQ(AudioGenerationError::invalidInput("z").what(), "Invalid input: z");
}

TEST(KVCacheConfiguration, CapacityRules) {
  // Capacity must be at least 1, and the preserved prefix must be at least 0 and below capacity:
  // (1, 0) passes, while (1, 1) and (8, -1) fail.
  EXPECT_EQ(errorOf([] { KVCacheConfiguration::Capacity(0, 0); }), KVCacheConfigurationError::invalidCapacity(0));
  EXPECT_NO_THROW(KVCacheConfiguration::Capacity(1, 0));
  EXPECT_EQ(errorOf([] { KVCacheConfiguration::Capacity(1, 1); }),
            KVCacheConfigurationError::invalidPreservedPrefix(1, 1));
  auto e = errorOf([] { KVCacheConfiguration::Capacity(8, -1); });
  EXPECT_STREQ(e.what(), "Preserved prefix -1 must be non-negative and smaller than capacity 8.");
}

TEST(KVCacheConfiguration, RecordValidationOrder) {
  // Bit widths 7 and 1 are rejected, 8 is accepted even with group size 1, and group size 0 is
  // rejected.
  EXPECT_EQ(errorOf([] { AffineKVCacheConfiguration(7, 64); }).kind(), Kind::invalidAffineBits);
  EXPECT_EQ(errorOf([] { AffineKVCacheConfiguration(1, 64); }).kind(), Kind::invalidAffineBits);
  EXPECT_NO_THROW(AffineKVCacheConfiguration(8, 1, 0));
  EXPECT_EQ(errorOf([] { AffineKVCacheConfiguration(4, 0); }), KVCacheConfigurationError::invalidGroupSize(0));
  // The bit width is checked before the tile size and the iteration count; tile 96 is rejected
  // here, while 64 and 128 are accepted elsewhere in this document.
  EXPECT_EQ(errorOf([] { VarianceNormalizedKVCacheConfiguration(4, 7, 128, 8); }),
            KVCacheConfigurationError::invalidAffineBits(7));
  EXPECT_EQ(errorOf([] { VarianceNormalizedKVCacheConfiguration(4, 4, 96, 8); }),
            KVCacheConfigurationError::invalidTileSize(96));
  EXPECT_EQ(errorOf([] { VarianceNormalizedKVCacheConfiguration(4, 4, 128, 0); }),
            KVCacheConfigurationError::invalidSinkhornIterations(0));
  using TQ = TurboQuantKVCacheConfiguration;
  EXPECT_EQ(errorOf([] { TQ(TQ::KeyPrecision::fp16(), TQ::ValuePrecision::twoBit(), -1); }),
            KVCacheConfigurationError::invalidCompressionStart(-1));
  EXPECT_STREQ(KVCacheConfigurationError::incompatibleLayers(KVCacheStrategyIdentifier::affine, 3).what(),
               "KV-cache strategy affine is unsupported by 3 attention layer(s).");
  EXPECT_EQ(KVCacheConfiguration::Strategy::fullPrecision().identifier(), KVCacheStrategyIdentifier::fullPrecision);
  // fourBit() is the same as 4 bits, group 64 and start 0.
  EXPECT_EQ(KVCacheConfiguration::Strategy::affine(AffineKVCacheConfiguration::fourBit()),
            KVCacheConfiguration::Strategy::affine(AffineKVCacheConfiguration(4, 64, 0)));
}

TEST(CacheLayerKind, DerivedProperties) {
  auto mixed = CacheLayerKind::composite({CacheLayerKind::attention(std::nullopt),
                                          CacheLayerKind::rotatingAttention(1024, 0)});
  // The composite takes its maximum size from the bounded rotating layer, even though its other
  // layer is unbounded.
  EXPECT_EQ(mixed.attentionMaxSize(), 1024);
  EXPECT_TRUE(mixed.isAttention());
  EXPECT_TRUE(mixed.isBoundedAttention());
  auto states = CacheLayerKind::composite({CacheLayerKind::stateSpace(), CacheLayerKind::stateSpace()});
  // A composite of state-space layers only has no attention maximum and doesn't count as
  // attention.
  EXPECT_FALSE(states.attentionMaxSize());
  EXPECT_FALSE(states.isAttention());
  EXPECT_TRUE(states.containsStateSpace());
}

TEST(GenerateParameters, ResolvedCacheConfiguration) {
  GenerateParameters neutral;
  EXPECT_FALSE(neutral.resolvedCacheConfiguration());

  struct Case { std::int64_t maxKV; std::int64_t prefix; };
  // maxKVSize n gives capacity n with a preserved prefix of min(n − 1, 4): 1→0, 3→2, 5→4 and
  // 100→4, always at full precision.
  for (auto c : {Case{1, 0}, Case{3, 2}, Case{5, 4}, Case{100, 4}}) {
    GenerateParameters p;
    p.maxKVSize = c.maxKV;
    auto r = p.resolvedCacheConfiguration();
    ASSERT_TRUE(r && r->capacity);
    EXPECT_EQ(r->capacity->maxTokens(), c.maxKV);
    EXPECT_EQ(r->capacity->preservedPrefixTokens(), c.prefix);
    EXPECT_TRUE(r->strategy.isFullPrecision());
  }
  for (std::int64_t bad : {0, -3}) {
    GenerateParameters p;
    p.maxKVSize = bad;
    // The error carries the offending value, 0 or −3.
    EXPECT_EQ(errorOf([&] { p.resolvedCacheConfiguration(); }), KVCacheConfigurationError::invalidCapacity(bad));
  }

  GenerateParameters typed;
  typed.kvCache = KVCacheConfiguration{};
  typed.kvGroupSize = 32;
  // A typed kvCache combined with any legacy field such as kvGroupSize is refused, not merged.
  EXPECT_EQ(errorOf([&] { typed.resolvedCacheConfiguration(); }).kind(), Kind::conflictingLegacyConfiguration);

  GenerateParameters scheme;
  scheme.kvScheme = "affine4";
  scheme.kvBits = 8;
  // The scheme name's 4 bits override kvBits = 8.
  EXPECT_EQ(scheme.resolvedCacheConfiguration()->strategy.asAffine()->bits(), 4);

  scheme.kvScheme = "varn4v2t64";
  auto resolved = scheme.resolvedCacheConfiguration();
  ASSERT_TRUE(resolved);
  auto* v = resolved->strategy.asVarianceNormalized();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->keyBits(), 4);
  EXPECT_EQ(v->valueBits(), 2);
  EXPECT_EQ(v->tileSize(), 64);
  // "varn4v2t64" sets 4 key bits, 2 value bits and tile 64; the name carries no iteration count,
  // and 8 iterations result.
  EXPECT_EQ(v->sinkhornIterations(), 8);

  scheme.kvScheme = "VARN4";
  // Scheme names are case-sensitive: "VARN4" is unsupported.
  EXPECT_EQ(errorOf([&] { scheme.resolvedCacheConfiguration(); }),
            KVCacheConfigurationError::unsupportedLegacyScheme("VARN4"));
  for (const char* name : {"varn2", "turbo4"}) {
    GenerateParameters p;
    p.kvScheme = name;
    // A negative compression start is rejected for both scheme families.
    p.quantizedKVStart = -1;
    EXPECT_EQ(errorOf([&] { p.resolvedCacheConfiguration(); }),
              KVCacheConfigurationError::invalidCompressionStart(-1))
        << name;
  }
}

TEST(GenerateParameters, ProcessorAbsentWithoutUsablePenalty) {
  GenerateParameters p;
  EXPECT_EQ(p.processor(), nullptr);
  // A zero repetition penalty, and a presence penalty with context size 0, don't create a
  // processor; a frequency penalty does.
  p.repetitionPenalty = 0.0f;
  p.presencePenalty = 1.5f;
  p.presenceContextSize = 0;
  EXPECT_EQ(p.processor(), nullptr);
  p.frequencyPenalty = 0.5f;
  EXPECT_NE(p.processor(), nullptr);
}

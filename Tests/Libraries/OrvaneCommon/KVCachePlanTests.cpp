// The cache tree, in-place conversion, validation and application, and the
// plan with its storage as a token loop drives them.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Libraries/OrvaneCommon/GenerateParameters.h"
#include "Libraries/OrvaneCommon/KVCache/ArraysCache.h"
#include "Libraries/OrvaneCommon/KVCache/CacheList.h"
#include "Libraries/OrvaneCommon/KVCache/ChunkedKVCache.h"
#include "Libraries/OrvaneCommon/KVCache/KVCacheConversion.h"
#include "Libraries/OrvaneCommon/KVCache/KVCacheLayerStatus.h"
#include "Libraries/OrvaneCommon/KVCache/KVCachePlan.h"
#include "Libraries/OrvaneCommon/KVCache/KVCacheSimple.h"
#include "Libraries/OrvaneCommon/KVCache/KVCacheStorage.h"
#include "Libraries/OrvaneCommon/KVCache/KVCacheTree.h"
#include "Libraries/OrvaneCommon/KVCache/QuantizedKVCache.h"
#include "Libraries/OrvaneCommon/KVCache/RotatingKVCache.h"
#include "Platform/Array/ops.h"

namespace orvane {
namespace {

using Config = KVCacheConfiguration;
using Strategy = Config::Strategy;
using Policy = Config::CompatibilityPolicy;
using State = KVCacheLayerStatus::State;
using Reason = KVCacheLayerStatus::Reason;

// Writes `tokens` positions at once with shape [1, 2, tokens, headDim], using keys of 0.5 and
// values of -0.5, so only the offset and head dimension matter to the tests that use it.
void append(KVCache& cache, int tokens, int headDim = 64) {
  const mx::Shape shape{1, 2, tokens, headDim};
  cache.update(mx::full(shape, 0.5f, mx::float32), mx::full(shape, -0.5f, mx::float32));
}

// With the default of 0 tokens the guard skips `append`, so the cache comes back empty at offset
// 0.
std::shared_ptr<KVCacheSimple> plain(int tokens = 0, int headDim = 64) {
  auto c = std::make_shared<KVCacheSimple>();
  if (tokens) append(*c, tokens, headDim);
  return c;
}

// A rotating cache of `size` slots with a keep of 0, so the whole window is ring and no prefix is
// pinned.
std::shared_ptr<RotatingKVCache> sliding(int size) { return std::make_shared<RotatingKVCache>(size, 0, 256); }

// An affine strategy with 4 bits, group size 64 and the given start, no capacity, and
// `allowPartial` unless a test asks for a stricter policy.
Config affine(std::int64_t start, Policy policy = Policy::allowPartial) {
  return Config(std::nullopt, Strategy::affine(AffineKVCacheConfiguration(4, 64, start)), policy);
}

// A turbo-quant strategy with one key bit width and one value bit width; as with `affine`,
// capacity is left unset.
Config turbo(int keyBits, int valueBits, Policy policy = Policy::allowPartial) {
  return Config(std::nullopt,
                Strategy::turboQuant(TurboQuantKVCacheConfiguration({keyBits}, {valueBits}, 0)), policy);
}

// Turns the validation outcome into one string, either the thrown message or "(valid)", so each
// table case can be checked with a single equality.
std::string errorOf(const KVCacheList& cache, const Config& config) {
  try {
    validateKVCacheCompatibility(cache, config);
  } catch (const KVCacheConfigurationError& e) {
    return e.what();
  }
  return "(valid)";
}

// Leaves are listed depth first, and each path holds the index at every level of nesting. The
// empty `CacheList` at top-level index 3 yields no leaf, so the chunked cache that follows still
// gets path {4}.
TEST(KVCachePlan, TreeLeavesAndKinds) {
  auto inner = std::make_shared<CacheList>(std::vector<std::shared_ptr<KVCache>>{plain()});
  auto list = std::make_shared<CacheList>(std::vector<std::shared_ptr<KVCache>>{sliding(16), inner});
  const KVCacheList cache = {plain(), list, std::make_shared<MambaCache>(),
                             std::make_shared<CacheList>(), std::make_shared<ChunkedKVCache>(4)};
  const std::vector<KVCacheLeaf> leaves = KVCacheTree::leaves(cache);
  ASSERT_EQ(leaves.size(), 5u);
  EXPECT_EQ(leaves[0].path, (KVCachePath{0}));
  EXPECT_EQ(leaves[1].path, (KVCachePath{1, 0}));
  EXPECT_EQ(leaves[2].path, (KVCachePath{1, 1, 0}));
  EXPECT_EQ(leaves[3].path, (KVCachePath{2}));
  EXPECT_EQ(leaves[4].path, (KVCachePath{4}));  // the empty list contributes none
  // Comparing variant indices checks only the leaf kind, not any payload it carries.
  EXPECT_EQ(leaves[0].kind().index(), KVCacheLeaf::Kind(KVCacheLeaf::Simple{}).index());
  EXPECT_TRUE(std::holds_alternative<KVCacheLeaf::Rotating>(leaves[1].kind()));
  EXPECT_TRUE(std::holds_alternative<KVCacheLeaf::Simple>(leaves[2].kind()));
  EXPECT_TRUE(std::holds_alternative<KVCacheLeaf::StateSpace>(leaves[3].kind()));
  EXPECT_TRUE(std::holds_alternative<KVCacheLeaf::Simple>(leaves[4].kind()));  // chunked is plain
}

TEST(KVCachePlan, TurboProtectedPaths) {
  // Builds a list of `n` empty plain layers.
  auto plains = [](int n) {
    KVCacheList out;
    for (int i = 0; i < n; ++i) out.push_back(plain());
    return out;
  };
  // Runs protection over the flattened leaves with key bits `k` and value bits `v`.
  auto protectedOf = [](const KVCacheList& c, int k, int v) {
    return KVCacheTree::turboQuantProtectedPaths(KVCacheTree::leaves(c), k, v);
  };
  // At 2/2 bits, five layers protect the first two and the last two ({0},{1},{3},{4}). Three
  // layers protect only the first and last, two layers protect both, and a single layer protects
  // none.
  EXPECT_EQ(protectedOf(plains(5), 2, 2), (KVCachePathSet{{0}, {1}, {3}, {4}}));
  EXPECT_EQ(protectedOf(plains(3), 2, 2), (KVCachePathSet{{0}, {2}}));
  EXPECT_EQ(protectedOf(plains(2), 2, 2), (KVCachePathSet{{0}, {1}}));
  EXPECT_TRUE(protectedOf(plains(1), 2, 2).empty());
  // At 8/4 bits no layer is protected, while 8/2 still protects two of the three layers.
  EXPECT_TRUE(protectedOf(plains(5), 8, 4).empty());
  EXPECT_EQ(protectedOf(plains(3), 8, 2).size(), 2u);
  // A sliding first layer is no candidate: the first global layer is protected.
  EXPECT_EQ(protectedOf({sliding(8), plain(), plain(), plain()}, 4, 4), (KVCachePathSet{{1}, {3}}));
}

// Conversion needs the offset to be strictly above the start. At 100 tokens with a start of 100
// the call returns false and the same layer object stays in place. One more token makes the offset
// 101, which converts the layer.
TEST(KVCachePlan, AffineConvertsPastItsStartThenIsTerminal) {
  auto layer = plain(100);
  KVCacheList cache = {layer};
  EXPECT_FALSE(maybeAffineQuantizeKVCache(cache, 4, 64, 100));  // 100 is not above the start
  EXPECT_EQ(cache[0], layer);
  append(*layer, 1);
  EXPECT_TRUE(maybeAffineQuantizeKVCache(cache, 4, 64, 100));
  auto quantized = std::dynamic_pointer_cast<QuantizedKVCache>(cache[0]);
  ASSERT_TRUE(quantized);
  // The quantized layer keeps the 101 positions it took over, and its bit width is the requested
  // 4.
  EXPECT_EQ(quantized->offset(), 101);
  EXPECT_EQ(quantized->bits(), 4);
  // The layer is already quantized, so the call finds nothing to do, reports true and keeps the
  // same object.
  EXPECT_TRUE(maybeAffineQuantizeKVCache(cache, 4, 64, 100));  // nothing left: harmless
  EXPECT_EQ(cache[0], quantized);

  // With a start of 0, one token is enough to pass the strict comparison.
  KVCacheList one = {plain(1)};
  EXPECT_TRUE(maybeAffineQuantizeKVCache(one, 8, 64, 0));  // 1 > 0
  EXPECT_TRUE(std::dynamic_pointer_cast<QuantizedKVCache>(one[0]));
}

// Shows which layers one conversion pass replaces. Sliding windows, state-space layers and layers
// of an unsupported shape are left as they were.
TEST(KVCachePlan, AffineConversionKeepsOtherLayersAndListShape) {
  auto window = sliding(8);
  append(*window, 4);
  auto list = std::make_shared<CacheList>(std::vector<std::shared_ptr<KVCache>>{plain(3), sliding(8)});
  auto odd = plain(3, 24);  // no group size divides a head dimension of 24
  KVCacheList cache = {window, plain(3), list, std::make_shared<MambaCache>(), odd};
  // Returns true even though `odd` stays plain: a layer that can never convert does not hold the
  // result back.
  EXPECT_TRUE(maybeAffineQuantizeKVCache(cache, 4, 64, 0));
  EXPECT_EQ(cache[0], window);
  EXPECT_TRUE(std::dynamic_pointer_cast<QuantizedKVCache>(cache[1]));
  // The `CacheList` object stays the same, while its inner plain layer is replaced inside it.
  EXPECT_EQ(cache[2], list);
  EXPECT_TRUE(std::dynamic_pointer_cast<QuantizedKVCache>(list->caches()[0]));
  EXPECT_TRUE(std::dynamic_pointer_cast<RotatingKVCache>(list->caches()[1]));
  EXPECT_EQ(cache[4], odd);  // stays plain, not waiting

  // Six statuses for six leaves: window, plain, list[0], list[1], Mamba and odd. So index 4 is the
  // Mamba layer and index 5 is the 24-wide layer.
  const std::vector<KVCacheLayerStatus> statuses = kvCacheLayerStatuses(cache, affine(0));
  ASSERT_EQ(statuses.size(), 6u);
  EXPECT_EQ(statuses[0].reason, Reason::slidingWindow);
  EXPECT_EQ(statuses[1].state, State::active);
  EXPECT_EQ(statuses[1].resolvedStrategy, KVCacheStrategyIdentifier::affine());
  EXPECT_EQ(statuses[4].state, State::notApplicable);
  EXPECT_EQ(statuses[5].state, State::skipped);
  EXPECT_EQ(statuses[5].reason, Reason::unsupportedShape);
}

// The entry point takes bits, group size, start and a scheme string. An unrecognised scheme with
// no bits, and bits of 7, both leave the layer plain. Only "affine8" converts it.
TEST(KVCachePlan, LegacyConversionEntryIgnoresBadSettings) {
  KVCacheList cache = {plain(4)};
  maybeQuantizeKVCache(cache, std::nullopt, 64, 0, std::string("nonsense"));
  maybeQuantizeKVCache(cache, 7, 64, 0, std::nullopt);
  EXPECT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>(cache[0]));
  maybeQuantizeKVCache(cache, std::nullopt, 64, 0, std::string("affine8"));
  EXPECT_TRUE(std::dynamic_pointer_cast<QuantizedKVCache>(cache[0]));
}

TEST(KVCachePlan, ValidationTable) {
  // A 4096 capacity with full precision, so the only rule under test is whether each attention
  // layer realises that capacity.
  const Config capacity(Config::Capacity(4096, 4), Strategy::fullPrecision(), Policy::allowPartial);
  // Two caches made from the capacity itself, plus a native sliding window of 1024. All three
  // count as realising it.
  const KVCacheList requested = {Config::Capacity(4096, 4).makeRotatingCache(),
                                 Config::Capacity(4096, 4).makeRotatingCache(), sliding(1024)};
  KVCacheList withPlain = requested;
  withPlain.push_back(plain());
  // Group size 64 and 8 bits; this layer is already in quantized form.
  auto quantized = std::make_shared<QuantizedKVCache>(64, 8);
  const KVCacheList states = {std::make_shared<MambaCache>(), std::make_shared<ArraysCache>(2)};

  struct Case {
    const char* name;
    KVCacheList cache;
    Config config;
    std::string error;
  };
  // Each message counts the offending attention layers. The "not supported by any" form appears
  // when the policy needs at least one layer and none qualifies.
  const std::vector<Case> cases = {
      {"requested and native rotating realise the capacity", requested, capacity, "(valid)"},
      {"a plain layer does not", withPlain, capacity,
       "KV-cache capacity 4096 is not realized by 1 attention layer(s)."},
      {"full precision over a quantized layer, even partial", {plain(), quantized},
       Config(std::nullopt, Strategy::fullPrecision(), Policy::allowPartial),
       "KV-cache strategy full-precision is unsupported by 1 attention layer(s)."},
      {"state space only, at least one", states, affine(0, Policy::requireAtLeastOneLayer),
       "KV-cache strategy affine is not supported by any attention layer."},
      {"state space only, partial", states, affine(0), "(valid)"},
      {"all layers, one sliding", {sliding(8), plain(), plain()}, affine(0, Policy::requireAllLayers),
       "KV-cache strategy affine is unsupported by 1 attention layer(s)."},
      {"at least one, one plain", {sliding(8), plain()}, affine(0, Policy::requireAtLeastOneLayer), "(valid)"},
      {"turbo is not in this build", {plain(), plain()}, turbo(4, 4, Policy::requireAtLeastOneLayer),
       "KV-cache strategy turbo-quant is not supported by any attention layer."},
  };
  // Streaming the case name makes a failure point to its row.
  for (const Case& c : cases) EXPECT_EQ(errorOf(c.cache, c.config), c.error) << c.name;

  // State-space layers are never attention layers, so they report no capacity source.
  const std::vector<KVCacheLayerStatus> none = kvCacheLayerStatuses(states, affine(0));
  for (const auto& s : none) {
    EXPECT_EQ(s.state, State::notApplicable);
    EXPECT_EQ(s.reason, Reason::nonAttentionState);
    EXPECT_FALSE(s.capacitySource);
  }
}

// With no configuration, each layer reports the strategy it already has. A plain layer is full
// precision and unbounded, and a sliding window has a model-defined capacity. A quantized layer is
// skipped as a different strategy, resolved as affine.
TEST(KVCachePlan, StatusesWithoutConfiguration) {
  const std::vector<KVCacheLayerStatus> s =
      kvCacheLayerStatuses({plain(), sliding(8), std::make_shared<QuantizedKVCache>(64, 8)}, std::nullopt);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].state, State::active);
  EXPECT_EQ(s[0].resolvedStrategy, KVCacheStrategyIdentifier::fullPrecision());
  EXPECT_EQ(s[0].capacitySource, KVCacheLayerStatus::CapacitySource::unbounded);
  EXPECT_EQ(s[1].state, State::active);
  EXPECT_EQ(s[1].capacitySource, KVCacheLayerStatus::CapacitySource::modelDefined);
  EXPECT_EQ(s[1].kind, CacheLayerKind::rotatingAttention(8, 0));
  EXPECT_EQ(s[2].state, State::skipped);
  EXPECT_EQ(s[2].reason, Reason::differentStrategy);
  EXPECT_EQ(s[2].resolvedStrategy, KVCacheStrategyIdentifier::affine());
}

// Ten tokens sit below the start of 100, so both attention layers are pending and the Mamba layer
// is not counted. The result is not terminal.
TEST(KVCachePlan, ApplicationAfterPrefillAndLater) {
  KVCacheList cache = {plain(10), plain(10), std::make_shared<MambaCache>()};
  KVCacheValidatedApplication first = applyKVCacheConfigurationValidated(cache, affine(100));
  EXPECT_FALSE(first.isTerminal);
  EXPECT_EQ(first.result.pendingLayerCount, 2);
  EXPECT_EQ(first.result.convertedLayerCount, 0);
  for (const auto& s : kvCacheLayerStatuses(cache, affine(100)))
    if (s.kind.isAttention()) EXPECT_EQ(s.reason, Reason::awaitingCompressionStart);

  // 10 + 91 = 101 tokens, one above the start, so the next application converts both layers and
  // becomes terminal.
  for (int i = 0; i < 2; ++i) append(*cache[i], 91);
  KVCacheValidatedApplication second = applyKVCacheConfigurationValidated(cache, affine(100));
  EXPECT_TRUE(second.isTerminal);
  EXPECT_EQ(second.result.convertedLayerCount, 2);
  EXPECT_EQ(second.result.pendingLayerCount, 0);
  EXPECT_TRUE(second.result.skipped.empty());
  const KVCacheRuntimeReport report = kvCacheRuntimeReport(cache, affine(100));
  EXPECT_EQ(report.compressedLayerCount(), 2);
  EXPECT_EQ(report.pendingLayerCount(), 0);

  // A failing validation leaves the caches untouched.
  KVCacheList small = {plain(5)};
  // A plain layer cannot realise a capacity of 64, so validation throws. The check after it shows
  // no conversion happened before the throw.
  EXPECT_THROW(applyKVCacheConfiguration(small, Config(Config::Capacity(64, 4), Strategy::fullPrecision(),
                                                       Policy::allowPartial)),
               KVCacheConfigurationError);
  EXPECT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>(small[0]));
}

TEST(KVCachePlan, StorageCountsAndTrim) {
  auto mambaAt = [](int offset) {
    auto m = std::make_shared<MambaCache>();
    m->setOffset(offset);
    return m;
  };
  // With no explicit count, the count comes from the caches: 12 from the plain layers, with a
  // Mamba at offset 0 not lowering it. Two Mamba layers at 3 and 5 give 3, and an empty list gives
  // 0.
  EXPECT_EQ(KVCacheStorage({plain(12), plain(12), mambaAt(0)}, KVCachePlan()).processedTokenCount(), 12);
  EXPECT_EQ(KVCacheStorage({mambaAt(3), mambaAt(5)}, KVCachePlan()).processedTokenCount(), 3);
  EXPECT_EQ(KVCacheStorage({}, KVCachePlan()).processedTokenCount(), 0);
  // An explicit count of 40 takes precedence over the layer offsets of 12.
  EXPECT_EQ(KVCacheStorage({plain(12)}, KVCachePlan(), 40).processedTokenCount(), 40);

  // Caches that trim only 3 of 5: the count follows what was trimmed.
  auto a = plain(3);
  // The layer holds only 3 of the 5 requested positions, so trim reports 3 and the count goes from
  // 20 to 17, not 15.
  KVCacheStorage storage({a}, KVCachePlan(), 20);
  EXPECT_EQ(storage.trim(5), 3);
  EXPECT_EQ(storage.processedTokenCount(), 17);

  auto window = sliding(4096);
  KVCacheStorage emitted({window, plain()}, KVCachePlan(), 5000);
  // A rotating layer emits at most its window of 4096 out of 5000 tokens. A plain layer emits the
  // full count, and an index outside the list (-1, 7) also falls back to the count.
  EXPECT_EQ(emitted.emittedLength(0), 4096);
  EXPECT_EQ(emitted.emittedLength(1), 5000);
  EXPECT_EQ(emitted.emittedLength(-1), 5000);
  EXPECT_EQ(emitted.emittedLength(7), 5000);

  // The count is taken from the plain layer's offset of 7, so the two agree.
  KVCacheStorage aligned({plain(7), mambaAt(0)}, KVCachePlan());
  EXPECT_TRUE(aligned.nativeAttentionOffsetsAreAligned());
  // Committing one token moves the count to 8 while the layer still holds 7, which breaks
  // alignment.
  aligned.commitProcessedTokens(1);
  EXPECT_FALSE(aligned.nativeAttentionOffsetsAreAligned());

  // The copy holds new cache objects and carries the committed count of 8.
  KVCacheStorage copied = aligned.copy();
  EXPECT_NE(copied.cache()[0], aligned.cache()[0]);
  EXPECT_EQ(copied.processedTokenCount(), 8);
}

TEST(KVCachePlan, StorageRewindKeepsLayersTogether) {
  auto layer = plain(6);
  auto mamba = std::make_shared<MambaCache>();
  KVCacheStorage storage({layer, mamba}, KVCachePlan(), 6);
  // With no speculative checkpoint on the Mamba layer the rewind does nothing: it returns 0 and
  // the attention layer keeps 6.
  EXPECT_EQ(storage.rewindSpeculative(1), 0);
  EXPECT_EQ(layer->offset(), 6);
  // Once a checkpoint for one token exists, the rewind takes one token off the count and off the
  // attention layer together.
  mamba->saveSpeculativeCheckpoint(mx::array(1.0f), mx::array(2.0f), 1);
  EXPECT_EQ(storage.rewindSpeculative(1), 1);
  EXPECT_EQ(storage.processedTokenCount(), 5);
  EXPECT_EQ(layer->offset(), 5);
}

TEST(KVCachePlan, TokenLoopRoad) {
  GenerateParameters parameters;
  parameters.kvBits = 8;
  parameters.quantizedKVStart = 100;
  // Bits 8 with a start of 100 give an enabled plan, which is validated against the storage before
  // any token is written.
  const KVCachePlan plan = parameters.kvCachePlan();
  KVCacheStorage storage({plain(), plain(), sliding(32)}, plan);
  plan.validated(storage);

  for (auto& c : storage.cache()) append(*c, 100);  // the prompt
  storage.commitProcessedTokens(100);
  // After a 100-token prompt no layer is above the start, so the two plain layers are pending and
  // the sliding window is not counted.
  const std::optional<KVCacheApplicationResult> afterPrefill = plan.applyAndValidate(storage);
  ASSERT_TRUE(afterPrefill);
  EXPECT_EQ(afterPrefill->pendingLayerCount, 2);
  EXPECT_FALSE(storage.isApplicationTerminal());

  for (auto& c : storage.cache()) append(*c, 1);  // one decoding step
  storage.commitProcessedTokens(1);
  // At 101 tokens both plain layers convert and the application becomes terminal, while the
  // sliding window stays rotating.
  plan.apply(storage);
  EXPECT_TRUE(storage.isApplicationTerminal());
  EXPECT_TRUE(std::dynamic_pointer_cast<QuantizedKVCache>(storage.cache()[0]));
  EXPECT_TRUE(std::dynamic_pointer_cast<RotatingKVCache>(storage.cache()[2]));
  const std::optional<KVCacheRuntimeReport> report = plan.report(storage);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->processedTokenCount, 101);
  EXPECT_EQ(report->compressedLayerCount(), 2);
  // Once terminal, `applyAndValidate` returns nothing.
  EXPECT_FALSE(plan.applyAndValidate(storage));  // terminal: nothing more

  // New caches clear the flag; the next apply works on them.
  storage.setCache({plain()});
  EXPECT_FALSE(storage.isApplicationTerminal());

  KVCacheStorage disabled({plain()}, KVCachePlan::disabled());
  // A disabled plan marks the storage terminal on its first apply. `replace` clears the flag the
  // same way `setCache` does, and a disabled plan yields no report.
  KVCachePlan::disabled().apply(disabled);
  EXPECT_TRUE(disabled.isApplicationTerminal());
  disabled.replace({plain()});
  EXPECT_FALSE(disabled.isApplicationTerminal());
  EXPECT_FALSE(KVCachePlan::disabled().report(disabled));
}

}  // namespace
}  // namespace orvane

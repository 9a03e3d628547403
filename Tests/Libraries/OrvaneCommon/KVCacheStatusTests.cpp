// Layer kinds and the cache status report with its capacity outcome.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "Libraries/OrvaneCommon/GenerateParameters.h"
#include "Libraries/OrvaneCommon/KVCache/ArraysCache.h"
#include "Libraries/OrvaneCommon/KVCache/CacheLayerKind.h"
#include "Libraries/OrvaneCommon/KVCache/CacheList.h"
#include "Libraries/OrvaneCommon/KVCache/KVCachePlan.h"
#include "Libraries/OrvaneCommon/KVCache/KVCacheSimple.h"
#include "Libraries/OrvaneCommon/KVCache/KVCacheStatus.h"
#include "Libraries/OrvaneCommon/KVCache/RotatingKVCache.h"

namespace orvane {
namespace {

using Config = KVCacheConfiguration;
using Strategy = Config::Strategy;
using Policy = Config::CompatibilityPolicy;
using Disposition = KVCacheStatus::CapacityDisposition;
using Outcome = KVCacheStatus::CapacityOutcome;

// A ring built directly with the given size instead of through Config::Capacity; the outcome table
// counts it apart from requested rings.
std::shared_ptr<KVCache> native(int size) { return std::make_shared<RotatingKVCache>(size, 0, 256); }
// A plain unbounded cache; the outcome table counts it as a layer the capacity did not reach.
std::shared_ptr<KVCache> growing() { return std::make_shared<KVCacheSimple>(); }

TEST(KVCacheStatus, LayerKindValues) {
  // The composite of unbounded attention and state space counts as attention but is not bounded
  // and has no max size.
  const auto hybrid = CacheLayerKind::composite({CacheLayerKind::attention(), CacheLayerKind::stateSpace()});
  EXPECT_TRUE(hybrid.isAttention());
  EXPECT_FALSE(hybrid.isBoundedAttention());
  EXPECT_FALSE(hybrid.attentionMaxSize());
  EXPECT_TRUE(hybrid.containsStateSpace());

  const auto mixed =
      CacheLayerKind::composite({CacheLayerKind::rotatingAttention(1024, 4), CacheLayerKind::attention(4096)});
  // Rotating 1024 combined with attention 4096 reports the larger size, 4096, and counts as
  // bounded; the empty composite is none of these.
  EXPECT_EQ(mixed.attentionMaxSize(), 4096);
  EXPECT_TRUE(mixed.isBoundedAttention());
  const auto empty = CacheLayerKind::composite({});
  EXPECT_FALSE(empty.isAttention());
  EXPECT_FALSE(empty.isBoundedAttention());
  EXPECT_FALSE(empty.attentionMaxSize());
  EXPECT_FALSE(mixed == empty);
  // Equal compositions built separately hash to the same value.
  EXPECT_EQ(std::hash<CacheLayerKind>()(mixed), std::hash<CacheLayerKind>()(CacheLayerKind::composite(
                                                     {CacheLayerKind::rotatingAttention(1024, 4),
                                                      CacheLayerKind::attention(4096)})));

  // Kinds derive from caches: a ring gives rotating attention with its size and keep, a plain
  // cache gives unbounded attention, MambaCache and ArraysCache give state space, and a CacheList
  // gives a composite of its children.
  EXPECT_EQ(CacheLayerKind(RotatingKVCache(512, 0)), CacheLayerKind::rotatingAttention(512, 0));
  EXPECT_EQ(CacheLayerKind(KVCacheSimple()), CacheLayerKind::attention());
  EXPECT_EQ(CacheLayerKind(MambaCache()), CacheLayerKind::stateSpace());
  EXPECT_EQ(CacheLayerKind(ArraysCache(3)), CacheLayerKind::stateSpace());
  EXPECT_EQ(CacheLayerKind(CacheList({growing(), std::make_shared<MambaCache>()})),
            CacheLayerKind::composite({CacheLayerKind::attention(), CacheLayerKind::stateSpace()}));
}

// Each case builds a planned status and compares its disposition and its applied and unapplied
// layer counts.
TEST(KVCacheStatus, CapacityOutcomeTable) {
  const Config typed4096(Config::Capacity(4096, 4), Strategy::fullPrecision(), Policy::allowPartial);
  const Config legacy2048(Config::Capacity(2048, 4), Strategy::fullPrecision(), Policy::allowPartial);
  const KVCachePlan typedPlan(typed4096, KVCacheRequestSource::typed);
  const KVCachePlan legacyPlan(legacy2048, KVCacheRequestSource::legacy);
  auto requested = [] { return Config::Capacity(4096, 4).makeRotatingCache(); };
  const KVCacheList statesOnly = {std::make_shared<MambaCache>()};

  struct Case {
    const char* name;
    KVCacheList cache;
    KVCachePlan plan;
    Outcome outcome;
  };
  // Under the typed 4096 plan, a ring made by that capacity counts as applied, a growing layer or
  // a ring made by a 1024 capacity as unapplied, and a native 1024 ring as neither. Under the
  // legacy 2048 plan, a native 1024 window is applied and a 4096 window is unapplied. A list of
  // state-space layers alone is unsupported.
  const std::vector<Case> cases = {
      {"nothing requested", {growing(), native(8)}, KVCachePlan::disabled(), {Disposition::notRequested, 0, 0}},
      {"typed: requested, native, growing", {requested(), native(1024), growing()}, typedPlan,
       {Disposition::partiallyApplied, 1, 1}},
      {"typed: requested and native", {requested(), native(1024)}, typedPlan, {Disposition::fullyApplied, 1, 0}},
      {"typed: a requested ring of another size", {Config::Capacity(1024, 4).makeRotatingCache()}, typedPlan,
       {Disposition::ignored, 0, 1}},
      {"legacy over growing layers", {growing(), growing()}, legacyPlan, {Disposition::ignored, 0, 2}},
      {"legacy over a smaller native window", {native(1024)}, legacyPlan, {Disposition::fullyApplied, 1, 0}},
      {"legacy over a larger native window", {native(4096)}, legacyPlan, {Disposition::ignored, 0, 1}},
      {"state space only", statesOnly, typedPlan, {Disposition::unsupported, 0, 0}},
      {"typed capacity beyond any context, made by the same capacity",
       {Config::Capacity(std::int64_t(1) << 40, 4).makeRotatingCache()},
       KVCachePlan(Config(Config::Capacity(std::int64_t(1) << 40, 4), Strategy::fullPrecision(), Policy::allowPartial)),
       {Disposition::fullyApplied, 1, 0}},
  };
  for (const Case& c : cases) {
    const KVCacheStatus status(c.cache, c.plan, KVCacheStatus::Phase::planned);
    EXPECT_EQ((Outcome{status.capacityDisposition, status.capacityAppliedLayerCount,
                       status.capacityUnappliedLayerCount}),
              c.outcome)
        << c.name;
  }
}

TEST(KVCacheStatus, DerivedValues) {
  const KVCacheList cache = {growing(), std::make_shared<CacheList>(std::vector<std::shared_ptr<KVCache>>{
                                            native(512), std::make_shared<MambaCache>()})};
  // Leaves are flattened through the nested list, giving max sizes none, 512, none; with no
  // configuration there is no strategy or source, and 12 becomes the processed token count.
  const KVCacheStatus plainStatus(cache, std::optional<Config>(), KVCacheStatus::Phase::realized, 12);
  EXPECT_TRUE(plainStatus.isHybrid());
  EXPECT_EQ(plainStatus.attentionMaxSizes(), (std::vector<std::optional<int>>{std::nullopt, 512, std::nullopt}));
  EXPECT_FALSE(plainStatus.requestedStrategy());
  EXPECT_FALSE(plainStatus.requestSource);
  EXPECT_EQ(plainStatus.processedTokenCount, 12);
  EXPECT_EQ(plainStatus.compressedLayerCount(), 0);

  const Config turbo(std::nullopt, Strategy::turboQuant(TurboQuantKVCacheConfiguration::balanced()),
                     Policy::allowPartial);
  const KVCacheStatus turboStatus(cache, turbo, KVCacheStatus::Phase::planned);
  EXPECT_EQ(turboStatus.requestedStrategy(), KVCacheStrategyIdentifier::turboQuant());
  // A Config passed directly is recorded with typed as its source.
  EXPECT_EQ(turboStatus.requestSource, KVCacheRequestSource::typed);
  EXPECT_EQ(turboStatus.skippedLayerCount(), 2);  // the sliding layer and the plain one
  // A single plain layer is not hybrid.
  EXPECT_FALSE(KVCacheStatus({growing()}, std::optional<Config>(), KVCacheStatus::Phase::planned).isHybrid());
}

}  // namespace
}  // namespace orvane

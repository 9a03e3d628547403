// Per-layer cache factories, their kind twins, and the language-model
// defaults newCache and cacheStatus.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Libraries/OrvaneCommon/GenerateParameters.h"
#include "Libraries/OrvaneCommon/KVCache/KVCacheFactory.h"
#include "Libraries/OrvaneCommon/KVCache/KVCacheSimple.h"
#include "Libraries/OrvaneCommon/KVCache/KVCacheStatus.h"
#include "Libraries/OrvaneCommon/KVCache/RotatingKVCache.h"
#include "Libraries/OrvaneCommon/LanguageModel.h"

namespace orvane {
namespace {

using Config = KVCacheConfiguration;
using Params = std::optional<GenerateParameters>;

// Each helper below builds one kind of request. The conflicting one sets a typed capacity and a
// legacy maxKVSize together. The affine-only one sets kvBits without any capacity.
Params none() { return std::nullopt; }
Params legacySize(std::int64_t size) {
  GenerateParameters p;
  p.maxKVSize = size;
  return p;
}
Params typedCapacity(std::int64_t size, std::int64_t keep) {
  GenerateParameters p;
  p.kvCache = std::make_shared<const Config>(Config::Capacity(size, keep), Config::Strategy::fullPrecision(),
                                             Config::CompatibilityPolicy::allowPartial);
  return p;
}
Params conflicting() {
  Params p = typedCapacity(2048, 4);
  p->maxKVSize = 1024;
  return p;
}
Params affineOnly() {
  GenerateParameters p;
  p.kvBits = 4;
  return p;
}

// When rotating is false, the cache must be a plain KVCacheSimple, and size, keep and origin are
// not checked. The origin defaults to modelNative, which is the origin expected for window-sized
// caches.
struct Expect {
  bool rotating;
  int size = 0;
  int keep = 0;
  CapacityOrigin origin = CapacityOrigin::modelNative;
};

// The kind computed without building a cache must equal the kind of the built cache. The cache
// type and its bounds are checked next, and both cache types grow in steps of 256.
void check(const std::shared_ptr<KVCache>& cache, const CacheLayerKind& twin, const Expect& e, const char* name) {
  EXPECT_EQ(CacheLayerKind(*cache), twin) << name;
  auto r = std::dynamic_pointer_cast<RotatingKVCache>(cache);
  ASSERT_EQ(r != nullptr, e.rotating) << name;
  if (!r) {
    auto s = std::dynamic_pointer_cast<KVCacheSimple>(cache);
    ASSERT_TRUE(s) << name;
    EXPECT_EQ(s->step(), 256) << name;
    return;
  }
  EXPECT_EQ(r->maxCacheSize(), e.size) << name;
  EXPECT_EQ(r->keep(), e.keep) << name;
  EXPECT_EQ(r->step(), 256) << name;
  EXPECT_EQ(r->capacityOrigin(), e.origin) << name;
}

// With no capacity request, a plain layer gets a growing cache and a 4096 sliding layer gets a
// rotating cache of 4096 with no kept prefix. A legacy maxKVSize of 1024 caps a larger window at
// 1024 while keeping the modelNative origin and keep 0. A typed capacity of 2048 leaves the 4096
// window unchanged.
TEST(KVCacheFactory, FactoriesAndTheirTwins) {
  struct Case {
    const char* name;
    Params params;
    std::optional<int> window;  // sliding layer when set, else plain
    Expect expect;
  };
  const std::vector<Case> cases = {
      {"plain, no parameters", none(), std::nullopt, {false}},
      {"sliding 4096, no parameters", none(), 4096, {true, 4096, 0}},
      {"plain, maxKVSize 1024", legacySize(1024), std::nullopt, {true, 1024, 4, CapacityOrigin::requested}},
      {"sliding 4096 shrinks to maxKVSize 1024", legacySize(1024), 4096, {true, 1024, 0}},
      {"sliding 512 stays under maxKVSize 1024", legacySize(1024), 512, {true, 512, 0}},
      {"plain, typed (2048, 4)", typedCapacity(2048, 4), std::nullopt, {true, 2048, 4, CapacityOrigin::requested}},
      {"sliding 4096, typed capacity does not shrink", typedCapacity(2048, 4), 4096, {true, 4096, 0}},
      {"plain, affine only", affineOnly(), std::nullopt, {false}},
  };
  for (const Case& c : cases) {
    // Window cases go through the sliding factory and through the hybrid factory with its flag set
    // to true.
    if (c.window) {
      check(makeSlidingWindowKVCache(c.params, *c.window), slidingWindowCacheKind(c.params, *c.window), c.expect,
            c.name);
      check(makeHybridAttentionKVCache(c.params, c.window, true), hybridAttentionCacheKind(c.params, c.window, true),
            c.expect, c.name);
    } else {
      // Plain cases also reach the hybrid factory with window 128 but the flag false, and with no
      // window but the flag true. Both must behave like a plain attention layer.
      check(makeAttentionKVCache(c.params), attentionCacheKind(c.params), c.expect, c.name);
      check(makeHybridAttentionKVCache(c.params, 128, false), hybridAttentionCacheKind(c.params, 128, false),
            c.expect, c.name);
      check(makeHybridAttentionKVCache(c.params, std::nullopt, true),
            hybridAttentionCacheKind(c.params, std::nullopt, true), c.expect, c.name);
    }
  }
}

// Returns "(made)" when the call builds without throwing, so a success can be told apart from
// every error message.
TEST(KVCacheFactory, Failures) {
  auto message = [](const std::function<void()>& f) -> std::string {
    try {
      f();
    } catch (const KVCacheConfigurationError& e) {
      return e.what();
    }
    return "(made)";
  };
  const std::string window0 = "Model sliding-window size must be positive; received 0.";
  const std::string conflict = "Set either GenerateParameters.kvCache or the legacy KV-cache fields, not both.";
  EXPECT_EQ(message([] { makeSlidingWindowKVCache(none(), 0); }), window0);
  EXPECT_EQ(message([] { slidingWindowCacheKind(none(), -5); }),
            "Model sliding-window size must be positive; received -5.");
  // A window of 0 fails only when the hybrid flag marks the layer as sliding. With the flag false,
  // the window is not validated and a cache is built.
  EXPECT_EQ(message([] { makeHybridAttentionKVCache(none(), 0, true); }), window0);
  EXPECT_EQ(message([] { makeHybridAttentionKVCache(none(), 0, false); }), "(made)");
  // Every factory and every kind function rejects the conflicting request with the same message.
  EXPECT_EQ(message([] { makeAttentionKVCache(conflicting()); }), conflict);
  EXPECT_EQ(message([] { attentionCacheKind(conflicting()); }), conflict);
  EXPECT_EQ(message([] { makeSlidingWindowKVCache(conflicting(), 4096); }), conflict);
  EXPECT_EQ(message([] { slidingWindowCacheKind(conflicting(), 4096); }), conflict);
  EXPECT_EQ(message([] { makeAttentionKVCache(legacySize(0)); }), "KV-cache capacity must be positive; received 0.");
}

// kvHeads reports four layers, and the default newCache builds one cache per entry. The
// using-declaration keeps the base class's other prepare overloads visible, which declaring this
// override would otherwise hide.
class HeadsModel : public LanguageModel, public KVCacheDimensionProvider {
 public:
  std::vector<int> kvHeads() const override { return {8, 8, 4, 4}; }
  PrepareResult prepare(const LMInput&, const KVCacheList&, const std::optional<LMOutput::State>&,
                        const PrefillParameters&) override {
    return PrepareResult::tokens(LMInput::Text(mx::array({1})));
  }
  using LanguageModel::prepare;
};

// With no parameters, or with affine bits only, every layer gets a plain attention cache. A legacy
// size of 2048 gives every layer a rotating cache with keep 4 and the requested origin.
TEST(KVCacheFactory, DefaultNewCacheAndStatus) {
  HeadsModel model;
  const KVCacheList plain = model.newCache(none());
  ASSERT_EQ(plain.size(), 4u);
  for (const auto& c : plain) EXPECT_EQ(CacheLayerKind(*c), CacheLayerKind::attention());

  const KVCacheList bounded = model.newCache(legacySize(2048));
  ASSERT_EQ(bounded.size(), 4u);
  for (const auto& c : bounded) {
    auto r = std::dynamic_pointer_cast<RotatingKVCache>(c);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->maxCacheSize(), 2048);
    EXPECT_EQ(r->keep(), 4);
    EXPECT_EQ(r->capacityOrigin(), CapacityOrigin::requested);
  }
  for (const auto& c : model.newCache(affineOnly())) EXPECT_EQ(CacheLayerKind(*c), CacheLayerKind::attention());
  EXPECT_THROW(model.newCache(conflicting()), KVCacheConfigurationError);

  // The status is computed before any cache has run, so the phase is planned and there is no
  // processed token count. All four layers count the capacity as applied, which gives
  // fullyApplied.
  const KVCacheStatus planned = model.cacheStatus(legacySize(2048));
  EXPECT_EQ(planned.phase, KVCacheStatus::Phase::planned);
  EXPECT_EQ(planned.requestSource, KVCacheRequestSource::legacy);
  EXPECT_EQ(planned.layers.size(), 4u);
  EXPECT_EQ(planned.capacityDisposition, KVCacheStatus::CapacityDisposition::fullyApplied);
  EXPECT_EQ(planned.capacityAppliedLayerCount, 4);
  EXPECT_FALSE(planned.processedTokenCount);

  // With no request, the status holds no requested configuration and the capacity is notRequested.
  // A conflicting request throws from cacheStatus just as it does from newCache.
  const KVCacheStatus nothing = model.cacheStatus(none());
  EXPECT_FALSE(nothing.requestedConfiguration);
  EXPECT_EQ(nothing.capacityDisposition, KVCacheStatus::CapacityDisposition::notRequested);
  EXPECT_THROW(model.cacheStatus(conflicting()), KVCacheConfigurationError);
}

}  // namespace
}  // namespace orvane

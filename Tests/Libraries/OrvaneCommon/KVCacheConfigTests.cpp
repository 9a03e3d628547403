// Cache configuration values, their messages, and the cache settings of
// generation parameters (typed request, legacy fields, schemes, plan source).

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Libraries/OrvaneCommon/GenerateParameters.h"
#include "Libraries/OrvaneCommon/KVCache/KVCacheConfiguration.h"
#include "Libraries/OrvaneCommon/KVCache/KVCachePlan.h"
#include "Libraries/OrvaneCommon/KVCache/RotatingKVCache.h"

namespace orvane {
namespace {

using Config = KVCacheConfiguration;
using Strategy = Config::Strategy;
using Policy = Config::CompatibilityPolicy;
using KeyPrecision = TurboQuantKVCacheConfiguration::KeyPrecision;
using ValuePrecision = TurboQuantKVCacheConfiguration::ValuePrecision;

// Runs f and returns the text of the KVCacheConfigurationError it throws, or "(no error)" if it
// returns normally. An exception of any other type is not caught here, so it escapes and fails the
// calling test. Each expected message can therefore be compared as a string, with "(no error)"
// marking a case that must succeed.
std::string messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const KVCacheConfigurationError& e) {
    return e.what();
  }
  return "(no error)";
}

// Checks the exact message each constructor throws. Where two fields are bad at once, the case
// also shows which check runs first.
TEST(KVCacheConfig, ValidationMessages) {
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string message;
  };
  // Capacity(1, 0) is the smallest valid pair because the prefix must be strictly below the
  // capacity, so (8, 8) fails. With bits 8 and group 0 the group is reported, but with bits 9 and
  // group 0 the bit width is reported, so the bit width is checked before the group size. The
  // variance-normalized value bits of 1 fail with the affine bit-width message, so those bits
  // follow the same allowed set.
  const std::vector<Case> cases = {
      {"capacity 1, prefix 0", [] { Config::Capacity(1, 0); }, "(no error)"},
      {"capacity 0", [] { Config::Capacity(0, 0); }, "KV-cache capacity must be positive; received 0."},
      {"prefix = max", [] { Config::Capacity(8, 8); },
       "Preserved prefix 8 must be non-negative and smaller than capacity 8."},
      {"prefix -1", [] { Config::Capacity(8, -1); },
       "Preserved prefix -1 must be non-negative and smaller than capacity 8."},
      {"affine bits 7", [] { AffineKVCacheConfiguration(7, 64, 0); },
       "Affine KV-cache bit width must be one of 2, 3, 4, 5, 6, or 8; received 7."},
      {"bits 8, group 0: group", [] { AffineKVCacheConfiguration(8, 0, 0); },
       "KV-cache group size must be positive; received 0."},
      {"bits 9, group 0: bits first", [] { AffineKVCacheConfiguration(9, 0, 0); },
       "Affine KV-cache bit width must be one of 2, 3, 4, 5, 6, or 8; received 9."},
      {"affine start -1", [] { AffineKVCacheConfiguration(4, 64, -1); },
       "KV-cache compression start must be non-negative; received -1."},
      {"varn value bits 1", [] { VarianceNormalizedKVCacheConfiguration(4, 1, 128, 8, 0); },
       "Affine KV-cache bit width must be one of 2, 3, 4, 5, 6, or 8; received 1."},
      {"varn tile 96", [] { VarianceNormalizedKVCacheConfiguration(4, 2, 96, 8, 0); },
       "Variance-normalized KV-cache tile size must be 32, 64, or 128; received 96."},
      {"varn 0 iterations", [] { VarianceNormalizedKVCacheConfiguration(4, 2, 64, 0, 0); },
       "Variance-normalized Sinkhorn iterations must be positive; received 0."},
      {"turbo start -3", [] { TurboQuantKVCacheConfiguration(KeyPrecision::fp16(), ValuePrecision::twoBit(), -3); },
       "KV-cache compression start must be non-negative; received -3."},
  };
  // The streamed name labels whichever case fails, since all cases share one assertion.
  for (const Case& c : cases) EXPECT_EQ(messageOf(c.make), c.message) << c.name;

  // These factory messages are checked directly, because no constructor call in this test throws
  // them.
  EXPECT_EQ(KVCacheConfigurationError::invalidSlidingWindow(0).what(),
            std::string("Model sliding-window size must be positive; received 0."));
  EXPECT_EQ(KVCacheConfigurationError::incompatibleCapacity(4096, 1).what(),
            std::string("KV-cache capacity 4096 is not realized by 1 attention layer(s)."));
  EXPECT_EQ(KVCacheConfigurationError::noCompatibleLayers("affine").what(),
            std::string("KV-cache strategy affine is not supported by any attention layer."));
  EXPECT_EQ(KVCacheConfigurationError::incompatibleLayers("turbo-quant", 2).what(),
            std::string("KV-cache strategy turbo-quant is unsupported by 2 attention layer(s)."));
  // Errors compare by kind and value together: the same factory with the same argument is equal,
  // and two kinds carrying the same number 3 are not.
  EXPECT_EQ(KVCacheConfigurationError::invalidAffineBits(3), KVCacheConfigurationError::invalidAffineBits(3));
  EXPECT_FALSE(KVCacheConfigurationError::invalidAffineBits(3) == KVCacheConfigurationError::invalidGroupSize(3));
}

TEST(KVCacheConfig, PresetsPrecisionsAndIdentifiers) {
  // For keys, legacy width 0 maps to fp16 and 8 to affine eight-bit. Every other width tried here
  // yields an empty result rather than throwing.
  EXPECT_EQ(KeyPrecision::fromLegacyBitWidth(0), KeyPrecision::fp16());
  EXPECT_EQ(KeyPrecision::fromLegacyBitWidth(8), KeyPrecision::affineEightBit());
  for (int bad : {-1, 1, 5, 6, 7, 9}) EXPECT_FALSE(KeyPrecision::fromLegacyBitWidth(bad)) << bad;
  // Value precisions accept 3 but reject 0, 1, 5 and 8, so the accepted widths differ between keys
  // and values.
  EXPECT_EQ(ValuePrecision::fromLegacyBitWidth(3), ValuePrecision::threeBit());
  for (int bad : {0, 1, 5, 8}) EXPECT_FALSE(ValuePrecision::fromLegacyBitWidth(bad)) << bad;

  // Full precision reports compression start 0, while an affine strategy passes its own start
  // through, 7 in the next check.
  EXPECT_EQ(Strategy::fullPrecision().compressionStart(), 0);
  EXPECT_EQ(Strategy::fullPrecision().identifier().description(), "full-precision");
  EXPECT_EQ(Strategy::affine(AffineKVCacheConfiguration(4, 64, 7)).compressionStart(), 7);
  EXPECT_EQ(Strategy::turboQuant(TurboQuantKVCacheConfiguration::balanced()).identifier(),
            KVCacheStrategyIdentifier::turboQuant());
  EXPECT_EQ(Strategy::varianceNormalized(VarianceNormalizedKVCacheConfiguration::memoryFirst()).identifier().rawValue,
            "variance-normalized");
  EXPECT_EQ(TurboQuantKVCacheConfiguration::memoryFirst().valuePrecision(), ValuePrecision::twoBit());
  EXPECT_EQ(AffineKVCacheConfiguration::eightBit(), AffineKVCacheConfiguration(8, 64, 0));

  // The configuration is copied so that the copy's compatibility policy can be changed on its own.
  // Equal copies must hash alike. Once the copy's policy changes, the two compare unequal, so the
  // policy takes part in equality.
  const Config a(Config::Capacity(1024, 4), Strategy::affine(AffineKVCacheConfiguration::fourBit()),
                 Policy::allowPartial);
  Config b = a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<Config>()(a), std::hash<Config>()(b));
  b.compatibility = Policy::requireAllLayers;
  EXPECT_FALSE(a == b);
}

// A requested capacity of (1024, 4) becomes a rotating cache with those bounds, the 256-position
// growth step, an empty offset and origin requested.
TEST(KVCacheConfig, CapacityMakesRequestedRotatingCache) {
  const auto cache = Config::Capacity(1024, 4).makeRotatingCache();
  EXPECT_EQ(cache->maxCacheSize(), 1024);
  EXPECT_EQ(cache->keep(), 4);
  EXPECT_EQ(cache->step(), 256);
  EXPECT_EQ(cache->offset(), 0);
  EXPECT_EQ(cache->capacityOrigin(), CapacityOrigin::requested);
  // A bound beyond any context stays a valid size instead of wrapping negative.
  EXPECT_GT(Config::Capacity::unchecked(std::int64_t(1) << 40).makeRotatingCache()->maxCacheSize(), 0);
}

// Scheme names are matched exactly, so "Affine4" is rejected for its case, and an absent name
// gives no result. "turbo8v2" yields key 8 and value 2, while "turbo3" without a v part uses 3 for
// both. "varn" yields the defaults (4, 2, 128, 8). "varn4v4t32" overrides the second and third
// entries to 4 and 32 and leaves the iteration count at 8.
TEST(KVCacheConfig, SchemeTables) {
  EXPECT_EQ(resolveAffineScheme(std::string("affine8")), (std::pair<std::int64_t, std::int64_t>{8, 64}));
  EXPECT_FALSE(resolveAffineScheme(std::nullopt));
  EXPECT_FALSE(resolveAffineScheme(std::string("Affine4")));
  EXPECT_EQ(resolveTurboScheme(std::string("turbo8v2")), (std::pair<std::int64_t, std::int64_t>{8, 2}));
  EXPECT_EQ(resolveTurboScheme(std::string("turbo3")), (std::pair<std::int64_t, std::int64_t>{3, 3}));
  EXPECT_FALSE(resolveTurboScheme(std::string("turbo5")));
  using Varn = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>;
  EXPECT_EQ(resolveVarianceNormalizedScheme(std::string("varn")), (Varn{4, 2, 128, 8}));
  EXPECT_EQ(resolveVarianceNormalizedScheme(std::string("varn4v4t32")), (Varn{4, 4, 32, 8}));
  EXPECT_FALSE(resolveVarianceNormalizedScheme(std::string("varn8")));
}

// Builds default parameters whose only change is the typed kvCache, set to a shared copy of c. The
// legacy fields keep their defaults, so no conflict arises from them.
GenerateParameters withTyped(const Config& c) {
  GenerateParameters p;
  p.kvCache = std::make_shared<const Config>(c);
  return p;
}

// Resolution rules: a typed request with untouched legacy fields comes back unchanged and is
// marked typed. Typed plus any changed legacy field is a conflict. Neither yields no configuration
// and the disabled plan.
TEST(KVCacheConfig, GenerationParametersResolve) {
  const Config typed(Config::Capacity(2048, 4), Strategy::fullPrecision(), Policy::requireAllLayers);

  {  // typed alone, defaults of the legacy fields untouched: returned unchanged
    const GenerateParameters p = withTyped(typed);
    EXPECT_EQ(p.resolvedKVCacheConfiguration(), typed);
    EXPECT_EQ(p.kvCachePlan().requestSource(), KVCacheRequestSource::typed);
  }
  {  // typed with a changed group size: conflict
    GenerateParameters p = withTyped(typed);
    p.kvGroupSize = 32;
    EXPECT_EQ(messageOf([&] { p.resolvedKVCacheConfiguration(); }),
              "Set either GenerateParameters.kvCache or the legacy KV-cache fields, not both.");
    // The plan throws the same error type as resolution, so building the plan goes through
    // resolution.
    EXPECT_THROW(p.kvCachePlan(), KVCacheConfigurationError);
  }
  {  // nothing: no configuration, a plan with neither part
    const GenerateParameters p;
    EXPECT_FALSE(p.resolvedKVCacheConfiguration());
    EXPECT_EQ(p.kvCachePlan(), KVCachePlan::disabled());
    EXPECT_FALSE(p.kvCachePlan().requestSource());
  }

  // An empty error means the case resolves to expected, which may be nullopt when nothing is
  // requested. A non-empty error means resolution must throw exactly that text.
  struct Case {
    const char* name;
    std::function<void(GenerateParameters&)> set;
    std::optional<Config> expected;
    std::string error;
  };
  // Wraps the capacity in an optional so that these Config calls take the same argument type as
  // the std::nullopt cases.
  auto cap = [](std::int64_t m, std::int64_t k) { return std::optional<Config::Capacity>(Config::Capacity(m, k)); };
  // A legacy maxKVSize alone gives full precision with allowPartial. The kept prefix is 4 when the
  // size allows it, and otherwise size minus one: size 1 keeps 0 and size 3 keeps 2.
  const std::vector<Case> cases = {
      {"maxKVSize 2048", [](auto& p) { p.maxKVSize = 2048; },
       Config(cap(2048, 4), Strategy::fullPrecision(), Policy::allowPartial), ""},
      {"maxKVSize 1 keeps no prefix", [](auto& p) { p.maxKVSize = 1; },
       Config(cap(1, 0), Strategy::fullPrecision(), Policy::allowPartial), ""},
      {"maxKVSize 3 keeps 2", [](auto& p) { p.maxKVSize = 3; },
       Config(cap(3, 2), Strategy::fullPrecision(), Policy::allowPartial), ""},
      {"maxKVSize 0 before the scheme",
       [](auto& p) {
         // The bad capacity is reported even though the scheme is also unknown, so the capacity is
         // checked before the scheme is looked up.
         p.maxKVSize = 0;
         p.kvScheme = "bogus";
       },
       std::nullopt, "KV-cache capacity must be positive; received 0."},
      {"kvBits 4 with group and start",
       [](auto& p) {
         // Without a scheme, kvBits selects affine and takes its group size and start from the
         // legacy fields.
         p.kvBits = 4;
         p.kvGroupSize = 32;
         p.quantizedKVStart = 100;
       },
       Config(std::nullopt, Strategy::affine(AffineKVCacheConfiguration(4, 32, 100)), Policy::allowPartial), ""},
      {"kvBits ignored beside a scheme",
       [](auto& p) {
         // A scheme wins over kvBits, and the group size of 0 is never checked because the scheme
         // supplies its own values.
         p.kvBits = 4;
         p.kvGroupSize = 0;
         p.kvScheme = "varn";
       },
       Config(std::nullopt, Strategy::varianceNormalized(VarianceNormalizedKVCacheConfiguration(4, 2, 128, 8, 0)),
              Policy::allowPartial),
       ""},
      {"affine8 ignores kvGroupSize",
       [](auto& p) {
         // The scheme's own group of 64 is used, and the legacy group size of 32 is ignored.
         p.kvScheme = "affine8";
         p.kvGroupSize = 32;
       },
       Config(std::nullopt, Strategy::affine(AffineKVCacheConfiguration(8, 64, 0)), Policy::allowPartial), ""},
      {"turbo0v2",
       [](auto& p) {
         // A key width of 0 in the scheme name maps to fp16 keys, while the legacy start of 5
         // still applies.
         p.kvScheme = "turbo0v2";
         p.quantizedKVStart = 5;
       },
       Config(std::nullopt,
              Strategy::turboQuant(TurboQuantKVCacheConfiguration(KeyPrecision::fp16(), ValuePrecision::twoBit(), 5)),
              Policy::allowPartial),
       ""},
      {"affine4 start -1",
       [](auto& p) {
         p.kvScheme = "affine4";
         p.quantizedKVStart = -1;
       },
       std::nullopt, "KV-cache compression start must be non-negative; received -1."},
      {"turbo4 start -1",
       [](auto& p) {
         // A negative start is rejected for turbo schemes as well as affine ones.
         p.kvScheme = "turbo4";
         p.quantizedKVStart = -1;
       },
       std::nullopt, "KV-cache compression start must be non-negative; received -1."},
      {"affine16 unknown", [](auto& p) { p.kvScheme = "affine16"; }, std::nullopt,
       "Unsupported legacy KV-cache scheme: affine16."},
      {"kvBits 7", [](auto& p) { p.kvBits = 7; }, std::nullopt,
       "Affine KV-cache bit width must be one of 2, 3, 4, 5, 6, or 8; received 7."},
      {"start alone asks for nothing", [](auto& p) { p.quantizedKVStart = 10; }, std::nullopt, ""},
  };
  // Each case starts from fresh default parameters so that no field carries over between cases.
  for (const Case& c : cases) {
    GenerateParameters p;
    c.set(p);
    // Error cases stop after the message check, because the plan and capacity accessors would
    // throw the same error.
    if (!c.error.empty()) {
      EXPECT_EQ(messageOf([&] { p.resolvedKVCacheConfiguration(); }), c.error) << c.name;
      continue;
    }
    EXPECT_EQ(p.resolvedKVCacheConfiguration(), c.expected) << c.name;
    const KVCachePlan plan = p.kvCachePlan();
    EXPECT_EQ(plan.configuration(), c.expected) << c.name;
    // The source is legacy exactly when a configuration results. When nothing is requested, the
    // plan carries no source.
    EXPECT_EQ(plan.requestSource(),
              c.expected ? std::optional<KVCacheRequestSource>(KVCacheRequestSource::legacy) : std::nullopt)
        << c.name;
    // The effective capacity is the capacity of the resolved configuration, or nullopt when there
    // is no configuration or it sets no capacity.
    EXPECT_EQ(p.effectiveKVCacheCapacity(), c.expected ? c.expected->capacity : std::nullopt) << c.name;
  }
}

// The request source takes part in plan equality, and a plan built from a configuration alone
// defaults to typed. A plan without a configuration drops its source and equals the disabled plan.
TEST(KVCacheConfig, PlanSourceAndEquality) {
  const Config c(std::nullopt, Strategy::affine(AffineKVCacheConfiguration::fourBit()), Policy::allowPartial);
  EXPECT_FALSE(KVCachePlan(c, KVCacheRequestSource::legacy) == KVCachePlan(c, KVCacheRequestSource::typed));
  EXPECT_EQ(KVCachePlan(c).requestSource(), KVCacheRequestSource::typed);
  EXPECT_FALSE(KVCachePlan(std::nullopt, KVCacheRequestSource::legacy).requestSource());
  EXPECT_EQ(KVCachePlan(std::nullopt, KVCacheRequestSource::legacy), KVCachePlan::disabled());
}

}  // namespace
}  // namespace orvane

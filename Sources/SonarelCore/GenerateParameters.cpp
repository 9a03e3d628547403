/*
 * Turns the loose generation settings into typed sampling and cache configurations. Short legacy
 * cache scheme names resolve through a fixed table of turbo names, or through a family of
 * variance-normalized names whose bit widths and tile size are read from the name.
 * resolvedCacheConfiguration() refuses to mix a typed kvCache with any legacy field. Otherwise it
 * builds the capacity and strategy from maxKVSize, kvScheme and kvBits.
 */
#include "Sources/SonarelCore/GenerateParameters.h"

#include <algorithm>

namespace sonarel {

namespace {

bool endsWith(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

using KP = TurboQuantKVCacheConfiguration::KeyPrecision;
using VP = TurboQuantKVCacheConfiguration::ValuePrecision;

std::optional<std::pair<KP, VP>> turboScheme(const std::string& s) {
  if (s == "turbo0v4") return std::pair{KP::fp16(), VP::fourBit()};
  if (s == "turbo0v3") return std::pair{KP::fp16(), VP::threeBit()};
  if (s == "turbo0v2") return std::pair{KP::fp16(), VP::twoBit()};
  if (s == "turbo8v4") return std::pair{KP::affineEightBit(), VP::fourBit()};
  if (s == "turbo8v3") return std::pair{KP::affineEightBit(), VP::threeBit()};
  if (s == "turbo8v2") return std::pair{KP::affineEightBit(), VP::twoBit()};
  if (s == "turbo4") return std::pair{KP::fourBit(), VP::fourBit()};
  if (s == "turbo4v2") return std::pair{KP::fourBit(), VP::twoBit()};
  if (s == "turbo3") return std::pair{KP::threeBit(), VP::threeBit()};
  if (s == "turbo2") return std::pair{KP::twoBit(), VP::twoBit()};
  return std::nullopt;
}

bool varianceScheme(const std::string& s) {
  static const char* names[] = {"varn",      "varn4",       "varn4v2", "varn4v2t32", "varn4v2t64",
                                "varn4v2t128", "varn4v4",   "varn4v4t32", "varn2",   "varn2v2"};
  return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return s == n; });
}

}  // namespace

KVCacheConfiguration::Strategy legacySchemeStrategy(const std::string& scheme, std::int64_t start) {
  using Strategy = KVCacheConfiguration::Strategy;
  if (scheme == "affine4") return Strategy::affine(AffineKVCacheConfiguration(4, 64, start));
  if (scheme == "affine8") return Strategy::affine(AffineKVCacheConfiguration(8, 64, start));
  if (varianceScheme(scheme)) {
    // The tile comes from the suffix, else 128. Key bits are 2 only for names starting with varn2,
    // and value bits are 4 only for the three names listed. varn4v2t64 gives keys 4, values 2,
    // tile 64; plain varn gives 4, 2, 128. Sinkhorn iterations are always 8.
    std::int64_t tile = endsWith(scheme, "t32") ? 32 : endsWith(scheme, "t64") ? 64 : 128;
    std::int64_t keyBits = scheme.rfind("varn2", 0) == 0 ? 2 : 4;
    std::int64_t valueBits = (scheme == "varn4" || scheme == "varn4v4" || scheme == "varn4v4t32") ? 4 : 2;
    return Strategy::varianceNormalized(VarianceNormalizedKVCacheConfiguration(keyBits, valueBits, tile, 8, start));
  }
  if (auto t = turboScheme(scheme))
    return Strategy::turboQuant(TurboQuantKVCacheConfiguration(t->first, t->second, start));
  throw KVCacheConfigurationError::unsupportedLegacyScheme(scheme);
}

ModelSamplingOptions GenerateParameters::sampling() const {
  ModelSamplingOptions o;
  o.temperature = temperature;
  o.topP = topP;
  o.topK = topK;
  o.minP = minP;
  o.seed = seed;
  // Each penalty exists only when its factor is set; a context size alone never enables one.
  if (repetitionPenalty) o.repetition = ModelSamplingOptions::Penalty{*repetitionPenalty, repetitionContextSize};
  if (presencePenalty) o.presence = ModelSamplingOptions::Penalty{*presencePenalty, presenceContextSize};
  if (frequencyPenalty) o.frequency = ModelSamplingOptions::Penalty{*frequencyPenalty, frequencyContextSize};
  return o;
}

std::unique_ptr<LogitSampler> GenerateParameters::sampler() const { return sampling().makeKeyedSampler(); }

std::unique_ptr<LogitProcessor> GenerateParameters::processor() const {
  auto p = sampling().makeProcessor();
  // An empty processor becomes nullptr, so callers can skip processing with a null check.
  if (p->empty()) return nullptr;
  return p;
}

std::optional<KVCacheConfiguration> GenerateParameters::resolvedCacheConfiguration() const {
  if (kvCache) {
    // Legacy fields count as set only when they differ from their defaults (group size 64, start
    // 0), so a typed kvCache alongside explicit default values still passes.
    if (maxKVSize || kvBits || kvScheme || kvGroupSize != 64 || quantizedKVStart != 0)
      throw KVCacheConfigurationError::conflictingLegacyConfiguration();
    return kvCache;
  }
  std::optional<KVCacheConfiguration::Capacity> capacity;
  if (maxKVSize) {
    std::int64_t m = *maxKVSize;
    if (m < 1) throw KVCacheConfigurationError::invalidCapacity(m);
    // The preserved prefix is min(m - 1, 4), which keeps it below the capacity as Capacity
    // requires: m = 1 gives 0, m = 3 gives 2, m = 100 gives 4.
    capacity.emplace(m, std::min<std::int64_t>(m - 1, 4));
  }
  auto strategy = KVCacheConfiguration::Strategy::fullPrecision();
  // kvScheme wins over kvBits, and with a scheme kvGroupSize is not used.
  if (kvScheme) {
    strategy = legacySchemeStrategy(*kvScheme, quantizedKVStart);
  } else if (kvBits) {
    strategy = KVCacheConfiguration::Strategy::affine(AffineKVCacheConfiguration(*kvBits, kvGroupSize, quantizedKVStart));
  }
  // No capacity and full precision leave nothing to configure, so the result is reported as
  // absent.
  if (!capacity && strategy.isFullPrecision()) return std::nullopt;
  return KVCacheConfiguration{capacity, strategy, KVCacheConfiguration::CompatibilityPolicy::allowPartial};
}

}  // namespace sonarel

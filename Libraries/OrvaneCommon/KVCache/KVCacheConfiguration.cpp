/*
 * Builds the validated value types of a cache request. Each check throws a
 * KVCacheConfigurationError made by one of the factories below, so an invalid configuration object
 * never exists. The file also maps the older scheme names to their strategies through fixed
 * tables, and hashes the identifier and configuration types. Hashing covers exactly the fields
 * that equality compares.
 */
#include "Libraries/OrvaneCommon/KVCache/KVCacheConfiguration.h"

#include <algorithm>
#include <array>
#include <limits>
#include <functional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "Libraries/OrvaneCommon/KVCache/RotatingKVCache.h"

namespace orvane {

namespace {

std::string dec(std::int64_t v) { return std::to_string(v); }

// Folds v into seed with a constant and shifts of the seed, so the order of calls matters: mixing
// a then b gives a different result from b then a.
std::size_t mix(std::size_t seed, std::size_t v) { return seed ^ (v + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2)); }

}  // namespace

// --- Errors ---

KVCacheConfigurationError KVCacheConfigurationError::invalidCapacity(std::int64_t v) {
  // Each factory fills two integer payloads and a text payload, with unused slots left 0 or empty.
  // Equality compares these payloads and the case, never the message.
  return {Case::invalidCapacity, v, 0, {}, "KV-cache capacity must be positive; received " + dec(v) + "."};
}
KVCacheConfigurationError KVCacheConfigurationError::invalidSlidingWindow(std::int64_t v) {
  return {Case::invalidSlidingWindow, v, 0, {}, "Model sliding-window size must be positive; received " + dec(v) + "."};
}
// Both numbers are kept: prefix in the first payload and capacity in the second.
KVCacheConfigurationError KVCacheConfigurationError::invalidPreservedPrefix(std::int64_t prefix, std::int64_t capacity) {
  return {Case::invalidPreservedPrefix, prefix, capacity, {},
          "Preserved prefix " + dec(prefix) + " must be non-negative and smaller than capacity " + dec(capacity) + "."};
}
KVCacheConfigurationError KVCacheConfigurationError::invalidAffineBits(std::int64_t v) {
  return {Case::invalidAffineBits, v, 0, {},
          "Affine KV-cache bit width must be one of 2, 3, 4, 5, 6, or 8; received " + dec(v) + "."};
}
KVCacheConfigurationError KVCacheConfigurationError::invalidGroupSize(std::int64_t v) {
  return {Case::invalidGroupSize, v, 0, {}, "KV-cache group size must be positive; received " + dec(v) + "."};
}
KVCacheConfigurationError KVCacheConfigurationError::invalidTileSize(std::int64_t v) {
  return {Case::invalidTileSize, v, 0, {},
          "Variance-normalized KV-cache tile size must be 32, 64, or 128; received " + dec(v) + "."};
}
KVCacheConfigurationError KVCacheConfigurationError::invalidSinkhornIterations(std::int64_t v) {
  return {Case::invalidSinkhornIterations, v, 0, {},
          "Variance-normalized Sinkhorn iterations must be positive; received " + dec(v) + "."};
}
KVCacheConfigurationError KVCacheConfigurationError::invalidCompressionStart(std::int64_t v) {
  return {Case::invalidCompressionStart, v, 0, {},
          "KV-cache compression start must be non-negative; received " + dec(v) + "."};
}
// Only the text payload is set, holding the scheme exactly as given.
KVCacheConfigurationError KVCacheConfigurationError::unsupportedLegacyScheme(const std::string& scheme) {
  return {Case::unsupportedLegacyScheme, 0, 0, scheme, "Unsupported legacy KV-cache scheme: " + scheme + "."};
}
KVCacheConfigurationError KVCacheConfigurationError::incompatibleCapacity(std::int64_t expected, std::int64_t count) {
  // The expected capacity goes in the first payload and the layer count in the second.
  return {Case::incompatibleCapacity, expected, count, {},
          "KV-cache capacity " + dec(expected) + " is not realized by " + dec(count) + " attention layer(s)."};
}
KVCacheConfigurationError KVCacheConfigurationError::noCompatibleLayers(const std::string& strategy) {
  return {Case::noCompatibleLayers, 0, 0, strategy,
          "KV-cache strategy " + strategy + " is not supported by any attention layer."};
}
KVCacheConfigurationError KVCacheConfigurationError::incompatibleLayers(const std::string& strategy,
                                                                       std::int64_t count) {
  // Here the count is the first payload and the strategy name is the text, unlike
  // incompatibleCapacity.
  return {Case::incompatibleLayers, count, 0, strategy,
          "KV-cache strategy " + strategy + " is unsupported by " + dec(count) + " attention layer(s)."};
}
KVCacheConfigurationError KVCacheConfigurationError::conflictingLegacyConfiguration() {
  return {Case::conflictingLegacyConfiguration, 0, 0, {},
          "Set either GenerateParameters.kvCache or the legacy KV-cache fields, not both."};
}

// --- Value types ---

bool isSupportedKVCacheBitWidth(std::int64_t bits) {
  // Widths 1 and 7 are rejected, and so is any value outside these six.
  return bits == 2 || bits == 3 || bits == 4 || bits == 5 || bits == 6 || bits == 8;
}

bool isSupportedKVCacheTileSize(std::int64_t tileSize) { return tileSize == 32 || tileSize == 64 || tileSize == 128; }

AffineKVCacheConfiguration::AffineKVCacheConfiguration(std::int64_t bits, std::int64_t groupSize,
                                                       std::int64_t compressionStart)
    : bits_(bits), groupSize_(groupSize), compressionStart_(compressionStart) {
  // Checks run in order, so (7, 0, -1) reports invalidAffineBits and never reaches the later
  // checks.
  if (!isSupportedKVCacheBitWidth(bits)) throw KVCacheConfigurationError::invalidAffineBits(bits);
  if (groupSize < 1) throw KVCacheConfigurationError::invalidGroupSize(groupSize);
  if (compressionStart < 0) throw KVCacheConfigurationError::invalidCompressionStart(compressionStart);
}

std::optional<TurboQuantKVCacheConfiguration::KeyPrecision>
TurboQuantKVCacheConfiguration::KeyPrecision::fromLegacyBitWidth(std::int64_t bits) {
  // Zero is accepted and means unquantised keys, while 1, 5, 6 and 7 give nullopt.
  if (bits == 0 || bits == 2 || bits == 3 || bits == 4 || bits == 8) return KeyPrecision{bits};
  return std::nullopt;
}

std::optional<TurboQuantKVCacheConfiguration::ValuePrecision>
TurboQuantKVCacheConfiguration::ValuePrecision::fromLegacyBitWidth(std::int64_t bits) {
  if (bits >= 2 && bits <= 4) return ValuePrecision{bits};
  return std::nullopt;
}

TurboQuantKVCacheConfiguration::TurboQuantKVCacheConfiguration(KeyPrecision keyPrecision,
                                                               ValuePrecision valuePrecision,
                                                               std::int64_t compressionStart)
    : keyPrecision_(keyPrecision), valuePrecision_(valuePrecision), compressionStart_(compressionStart) {
  // Only the start is checked here. Precision values are taken as given, so a KeyPrecision built
  // directly with braces is not range-checked.
  if (compressionStart < 0) throw KVCacheConfigurationError::invalidCompressionStart(compressionStart);
}

VarianceNormalizedKVCacheConfiguration::VarianceNormalizedKVCacheConfiguration(std::int64_t keyBits,
                                                                               std::int64_t valueBits,
                                                                               std::int64_t tileSize,
                                                                               std::int64_t sinkhornIterations,
                                                                               std::int64_t compressionStart)
    : keyBits_(keyBits),
      valueBits_(valueBits),
      tileSize_(tileSize),
      sinkhornIterations_(sinkhornIterations),
      compressionStart_(compressionStart) {
  // Key and value widths share the invalidAffineBits case, so the error carries the bad value but
  // not which side it came from.
  if (!isSupportedKVCacheBitWidth(keyBits)) throw KVCacheConfigurationError::invalidAffineBits(keyBits);
  if (!isSupportedKVCacheBitWidth(valueBits)) throw KVCacheConfigurationError::invalidAffineBits(valueBits);
  if (!isSupportedKVCacheTileSize(tileSize)) throw KVCacheConfigurationError::invalidTileSize(tileSize);
  if (sinkhornIterations < 1) throw KVCacheConfigurationError::invalidSinkhornIterations(sinkhornIterations);
  if (compressionStart < 0) throw KVCacheConfigurationError::invalidCompressionStart(compressionStart);
}

KVCacheConfiguration::Capacity::Capacity(std::int64_t maxTokens, std::int64_t preservedPrefixTokens)
    : maxTokens(maxTokens), preservedPrefixTokens(preservedPrefixTokens) {
  if (maxTokens < 1) throw KVCacheConfigurationError::invalidCapacity(maxTokens);
  // The prefix must leave at least one evictable slot: with maxTokens 4, a prefix of 3 passes and
  // a prefix of 4 throws.
  if (preservedPrefixTokens < 0 || preservedPrefixTokens >= maxTokens)
    throw KVCacheConfigurationError::invalidPreservedPrefix(preservedPrefixTokens, maxTokens);
}

KVCacheConfiguration::Capacity KVCacheConfiguration::Capacity::unchecked(std::int64_t maxTokens,
                                                                         std::int64_t preservedPrefixTokens) {
  // Skips both checks, so the caller must already have ensured valid numbers.
  return Capacity(Unchecked{}, maxTokens, preservedPrefixTokens);
}

int clampedCacheTokens(std::int64_t tokens) {
  // Negative counts become 0 and counts above the int range become the int maximum. For example,
  // 3000000000 becomes 2147483647.
  return static_cast<int>(std::clamp<std::int64_t>(tokens, 0, std::numeric_limits<int>::max()));
}

std::shared_ptr<RotatingKVCache> KVCacheConfiguration::Capacity::makeRotatingCache() const {
  // Both counts are clamped to int before construction, and 256 is passed as the third argument.
  auto cache = std::make_shared<RotatingKVCache>(clampedCacheTokens(maxTokens), clampedCacheTokens(preservedPrefixTokens),
                                                 256);
  cache->setCapacityOrigin(CapacityOrigin::requested);
  return cache;
}

KVCacheStrategyIdentifier KVCacheConfiguration::Strategy::identifier() const {
  // The cases follow the order of the Storage alternatives (0 full precision, 1 affine, 2 turbo, 3
  // variance-normalized). Reordering the variant would silently remap identifiers. Any index
  // without a case, including a valueless variant, reads as full precision.
  switch (storage.index()) {
    case 1: return KVCacheStrategyIdentifier::affine();
    case 2: return KVCacheStrategyIdentifier::turboQuant();
    case 3: return KVCacheStrategyIdentifier::varianceNormalized();
    default: return KVCacheStrategyIdentifier::fullPrecision();
  }
}

std::int64_t KVCacheConfiguration::Strategy::compressionStart() const {
  return std::visit(
      [](const auto& s) -> std::int64_t {
        // FullPrecision has no compressionStart member, so it is special-cased to 0 at compile
        // time.
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, FullPrecision>)
          return 0;
        else
          return s.compressionStart();
      },
      storage);
}

// --- Legacy scheme names ---

std::optional<std::pair<std::int64_t, std::int64_t>> resolveAffineScheme(const std::optional<std::string>& scheme) {
  // Only two names are recognised and both use group size 64. An unknown name gives nullopt rather
  // than throwing, which leaves the caller to decide.
  if (!scheme) return std::nullopt;
  if (*scheme == "affine4") return std::pair<std::int64_t, std::int64_t>{4, 64};
  if (*scheme == "affine8") return std::pair<std::int64_t, std::int64_t>{8, 64};
  return std::nullopt;
}

std::optional<std::pair<std::int64_t, std::int64_t>> resolveTurboScheme(const std::optional<std::string>& scheme) {
  struct Row {
    std::string_view name;
    std::int64_t keyBits, valueBits;
  };
  static constexpr std::array<Row, 10> rows = {{{"turbo0v4", 0, 4},
                                                {"turbo0v3", 0, 3},
                                                {"turbo0v2", 0, 2},
                                                {"turbo8v4", 8, 4},
                                                {"turbo8v3", 8, 3},
                                                {"turbo8v2", 8, 2},
                                                {"turbo4", 4, 4},
                                                {"turbo4v2", 4, 2},
                                                {"turbo3", 3, 3},
                                                {"turbo2", 2, 2}}};
  if (!scheme) return std::nullopt;
  // Names are matched exactly and case-sensitively by linear search. A bare "turbo4" means 4-bit
  // keys and 4-bit values.
  for (const Row& r : rows)
    if (r.name == *scheme) return std::pair{r.keyBits, r.valueBits};
  return std::nullopt;
}

std::optional<std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>> resolveVarianceNormalizedScheme(
    const std::optional<std::string>& scheme) {
  struct Row {
    std::string_view name;
    std::int64_t keyBits, valueBits, tileSize, iterations;
  };
  // "varn" and "varn4v2" resolve to the same row values, as do "varn4" and "varn4v4". Every row
  // uses 8 iterations.
  static constexpr std::array<Row, 10> rows = {{{"varn", 4, 2, 128, 8},
                                                {"varn4v2", 4, 2, 128, 8},
                                                {"varn4", 4, 4, 128, 8},
                                                {"varn4v4", 4, 4, 128, 8},
                                                {"varn2", 2, 2, 128, 8},
                                                {"varn2v2", 2, 2, 128, 8},
                                                {"varn4v2t32", 4, 2, 32, 8},
                                                {"varn4v2t64", 4, 2, 64, 8},
                                                {"varn4v2t128", 4, 2, 128, 8},
                                                {"varn4v4t32", 4, 4, 32, 8}}};
  if (!scheme) return std::nullopt;
  for (const Row& r : rows)
    if (r.name == *scheme) return std::tuple{r.keyBits, r.valueBits, r.tileSize, r.iterations};
  return std::nullopt;
}

}  // namespace orvane

std::size_t std::hash<orvane::KVCacheStrategyIdentifier>::operator()(
    const orvane::KVCacheStrategyIdentifier& id) const noexcept {
  // Hashes only rawValue, matching the defaulted equality.
  return std::hash<std::string>()(id.rawValue);
}

std::size_t std::hash<orvane::KVCacheConfiguration>::operator()(const orvane::KVCacheConfiguration& c) const noexcept {

  // Starts from the compatibility policy, then mixes the capacity fields only when a capacity is
  // present.
  std::size_t h = std::hash<int>()(static_cast<int>(c.compatibility));
  if (c.capacity) {
    h = orvane::mix(h, std::hash<std::int64_t>()(c.capacity->maxTokens));
    h = orvane::mix(h, std::hash<std::int64_t>()(c.capacity->preservedPrefixTokens));
  }
  // Mixing the alternative index keeps strategies with equal field numbers apart, such as affine
  // bits 4 against variance-normalized key bits 4.
  h = orvane::mix(h, c.strategy.storage.index());
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, orvane::AffineKVCacheConfiguration>) {
          // Each alternative mixes its own fields. Group size and compression start are the only
          // fields besides the bit widths that affect the affine hash.
          h = orvane::mix(h, s.bits());
          h = orvane::mix(h, s.groupSize());
        } else if constexpr (std::is_same_v<S, orvane::TurboQuantKVCacheConfiguration>) {
          h = orvane::mix(h, s.keyPrecision().bitWidth);
          h = orvane::mix(h, s.valuePrecision().bitWidth);
        } else if constexpr (std::is_same_v<S, orvane::VarianceNormalizedKVCacheConfiguration>) {
          h = orvane::mix(h, s.keyBits());
          h = orvane::mix(h, s.valueBits());
          h = orvane::mix(h, s.tileSize());
          h = orvane::mix(h, s.sinkhornIterations());
        }
      },
      c.strategy.storage);
  // compressionStart is mixed last for every strategy, with full precision contributing 0. The
  // signed value is cast to size_t.
  return orvane::mix(h, static_cast<std::size_t>(c.strategy.compressionStart()));
}

/*
 * Holds the out-of-line parts of the cache configuration types: the four strategy identifier
 * strings, one factory per error case that fills kind, payload and message, and the validating
 * constructors. Each constructor stores its fields and then checks them in a fixed order, throwing
 * on the first rule that fails, so no object escapes with bad values. Strategy::identifier() maps
 * the variant's alternative index to an identifier, so it depends on the Storage order.
 */
#include "Sources/SonarelCore/LM/Cache/KVCacheConfiguration.h"

namespace sonarel {

namespace {

using Kind = KVCacheConfigurationError::Kind;

// Accepts 2, 3, 4, 5, 6 and 8 bits; 1, 7 and anything above 8 fail.
bool supportedBitWidth(std::int64_t bits) {
  return bits == 2 || bits == 3 || bits == 4 || bits == 5 || bits == 6 || bits == 8;
}

// Limits tiles to 32, 64 and 128.
bool supportedTileSize(std::int64_t tile) { return tile == 32 || tile == 64 || tile == 128; }

}  // namespace

const KVCacheStrategyIdentifier KVCacheStrategyIdentifier::fullPrecision{"full-precision"};
const KVCacheStrategyIdentifier KVCacheStrategyIdentifier::affine{"affine"};
const KVCacheStrategyIdentifier KVCacheStrategyIdentifier::turboQuant{"turbo-quant"};
const KVCacheStrategyIdentifier KVCacheStrategyIdentifier::varianceNormalized{"variance-normalized"};

KVCacheConfigurationError KVCacheConfigurationError::unsupportedLegacyScheme(std::string scheme) {
  // The message is built before scheme is moved into the payload; the reverse order would read a
  // moved-from string.
  std::string d = "Unsupported KV-cache scheme: " + scheme + ".";
  return {Kind::unsupportedLegacyScheme, std::move(scheme), 0, 0, std::move(d)};
}
KVCacheConfigurationError KVCacheConfigurationError::invalidCapacity(std::int64_t v) {
  // The bad value goes into first, and second stays 0, as in each single-value case.
  return {Kind::invalidCapacity, {}, v, 0, "KV-cache capacity must be positive; received " + std::to_string(v) + "."};
}
KVCacheConfigurationError KVCacheConfigurationError::invalidSlidingWindow(std::int64_t v) {
  return {Kind::invalidSlidingWindow, {}, v, 0,
          "Model sliding-window size must be positive; received " + std::to_string(v) + "."};
}
KVCacheConfigurationError KVCacheConfigurationError::invalidPreservedPrefix(std::int64_t prefix, std::int64_t capacity) {
  // first holds the prefix and second the capacity, so Capacity(4, 4) yields first 4 and second 4.
  return {Kind::invalidPreservedPrefix, {}, prefix, capacity,
          "Preserved prefix " + std::to_string(prefix) + " must be non-negative and smaller than capacity " +
              std::to_string(capacity) + "."};
}
KVCacheConfigurationError KVCacheConfigurationError::invalidAffineBits(std::int64_t v) {
  return {Kind::invalidAffineBits, {}, v, 0,
          "Affine KV-cache bit width must be one of 2, 3, 4, 5, 6, or 8; received " + std::to_string(v) + "."};
}
KVCacheConfigurationError KVCacheConfigurationError::invalidGroupSize(std::int64_t v) {
  return {Kind::invalidGroupSize, {}, v, 0, "KV-cache group size must be positive; received " + std::to_string(v) + "."};
}
KVCacheConfigurationError KVCacheConfigurationError::invalidTileSize(std::int64_t v) {
  return {Kind::invalidTileSize, {}, v, 0,
          "Variance-normalized KV-cache tile size must be 32, 64, or 128; received " + std::to_string(v) + "."};
}
KVCacheConfigurationError KVCacheConfigurationError::invalidSinkhornIterations(std::int64_t v) {
  return {Kind::invalidSinkhornIterations, {}, v, 0,
          "Variance-normalized Sinkhorn iterations must be positive; received " + std::to_string(v) + "."};
}
KVCacheConfigurationError KVCacheConfigurationError::invalidCompressionStart(std::int64_t v) {
  return {Kind::invalidCompressionStart, {}, v, 0,
          "KV-cache compression start must be non-negative; received " + std::to_string(v) + "."};
}
KVCacheConfigurationError KVCacheConfigurationError::incompatibleCapacity(std::int64_t expected, std::int64_t count) {
  // first is the expected capacity and second the count of attention layers.
  return {Kind::incompatibleCapacity, {}, expected, count,
          "KV-cache capacity " + std::to_string(expected) + " is not realized by " + std::to_string(count) +
              " attention layer(s)."};
}
KVCacheConfigurationError KVCacheConfigurationError::noCompatibleLayers(KVCacheStrategyIdentifier strategy) {
  std::string d = "KV-cache strategy " + strategy.rawValue + " is not supported by any attention layer.";
  // As above, the message reads rawValue before it is moved out of the by-value strategy.
  return {Kind::noCompatibleLayers, std::move(strategy.rawValue), 0, 0, std::move(d)};
}
KVCacheConfigurationError KVCacheConfigurationError::incompatibleLayers(KVCacheStrategyIdentifier strategy,
                                                                        std::int64_t count) {
  std::string d = "KV-cache strategy " + strategy.rawValue + " is unsupported by " + std::to_string(count) +
                  " attention layer(s).";
  // text carries the strategy and first the count of layers that do not support it.
  return {Kind::incompatibleLayers, std::move(strategy.rawValue), count, 0, std::move(d)};
}
KVCacheConfigurationError KVCacheConfigurationError::conflictingLegacyConfiguration() {
  return {Kind::conflictingLegacyConfiguration, {}, 0, 0,
          "Typed KV-cache configuration cannot be combined with legacy cache settings."};
}

AffineKVCacheConfiguration::AffineKVCacheConfiguration(std::int64_t bits, std::int64_t groupSize,
                                                       std::int64_t compressionStart)
    : bits_(bits), groupSize_(groupSize), compressionStart_(compressionStart) {
  // Bits are checked first, then group size, then start, so AffineKVCacheConfiguration(7, 0, -1)
  // reports invalidAffineBits(7).
  if (!supportedBitWidth(bits)) throw KVCacheConfigurationError::invalidAffineBits(bits);
  if (groupSize < 1) throw KVCacheConfigurationError::invalidGroupSize(groupSize);
  if (compressionStart < 0) throw KVCacheConfigurationError::invalidCompressionStart(compressionStart);
}

TurboQuantKVCacheConfiguration::TurboQuantKVCacheConfiguration(KeyPrecision keyPrecision,
                                                               ValuePrecision valuePrecision,
                                                               std::int64_t compressionStart)
    : keyPrecision_(keyPrecision), valuePrecision_(valuePrecision), compressionStart_(compressionStart) {
  // Only the start needs checking, because precisions can be built only from their fixed
  // factories.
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
  // Keys are checked before values, then tile, iterations and start. (1, 1, 16, 0, -1) reports
  // invalidAffineBits(1) for the key bits, and both bit widths use the affine error kind.
  if (!supportedBitWidth(keyBits)) throw KVCacheConfigurationError::invalidAffineBits(keyBits);
  if (!supportedBitWidth(valueBits)) throw KVCacheConfigurationError::invalidAffineBits(valueBits);
  if (!supportedTileSize(tileSize)) throw KVCacheConfigurationError::invalidTileSize(tileSize);
  if (sinkhornIterations < 1) throw KVCacheConfigurationError::invalidSinkhornIterations(sinkhornIterations);
  if (compressionStart < 0) throw KVCacheConfigurationError::invalidCompressionStart(compressionStart);
}

KVCacheConfiguration::Capacity::Capacity(std::int64_t maxTokens, std::int64_t preservedPrefixTokens)
    : maxTokens_(maxTokens), preservedPrefixTokens_(preservedPrefixTokens) {
  // maxTokens is checked first, so Capacity(0, 0) reports invalidCapacity rather than a prefix
  // error; Capacity(1, 0) is the smallest valid value.
  if (maxTokens < 1) throw KVCacheConfigurationError::invalidCapacity(maxTokens);
  if (preservedPrefixTokens < 0 || preservedPrefixTokens >= maxTokens)
    throw KVCacheConfigurationError::invalidPreservedPrefix(preservedPrefixTokens, maxTokens);
}

KVCacheStrategyIdentifier KVCacheConfiguration::Strategy::identifier() const {
  // Indices follow the Storage order: 0 is affine, 1 turbo-quant, 2 variance-normalized, and 3
  // (FullPrecision) falls to default. Reordering Storage would break this mapping.
  switch (storage_.index()) {
    case 0: return KVCacheStrategyIdentifier::affine;
    case 1: return KVCacheStrategyIdentifier::turboQuant;
    case 2: return KVCacheStrategyIdentifier::varianceNormalized;
    default: return KVCacheStrategyIdentifier::fullPrecision;
  }
}

}  // namespace sonarel

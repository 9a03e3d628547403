/*
 * Defines the typed key/value cache configuration: an optional token Capacity, plus a Strategy
 * that is either full precision or one of three compressed parameter records, plus a policy for
 * layers that cannot take the strategy. Errors share one exception type whose Kind, text and two
 * integers identify the case. KVCacheLayerStatus and KVCacheApplicationResult report, per layer
 * and in total, how a configuration was applied. The records compare by value, and nested records
 * are compared field by field.
 */
#pragma once
// How the key/value caches of a speech language model are sized and
// compressed. Every parameter record validates itself when it is built and
// throws KVCacheConfigurationError, so a record that exists is well-formed.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Sources/SonarelCore/LM/Cache/CacheConfiguration.h"

namespace sonarel {

// Names a strategy by its raw string; equality compares the strings, so any two identifiers with
// the same text are equal.
struct KVCacheStrategyIdentifier {
  std::string rawValue;

  static const KVCacheStrategyIdentifier fullPrecision;       // "full-precision"
  static const KVCacheStrategyIdentifier affine;              // "affine"
  static const KVCacheStrategyIdentifier turboQuant;          // "turbo-quant"
  static const KVCacheStrategyIdentifier varianceNormalized;  // "variance-normalized"

  // Returns the raw string itself, the same text the error messages embed.
  const std::string& description() const { return rawValue; }
  friend bool operator==(const KVCacheStrategyIdentifier&, const KVCacheStrategyIdentifier&) = default;
};

// Thrown by the validating constructors and by the GenerateParameters resolution. It can be built
// only through the static factories, since its constructor is private.
class KVCacheConfigurationError : public std::exception {
 public:
  // The order is part of the type.
  enum class Kind {
    unsupportedLegacyScheme,
    invalidCapacity,
    invalidSlidingWindow,
    invalidPreservedPrefix,
    invalidAffineBits,
    invalidGroupSize,
    invalidTileSize,
    invalidSinkhornIterations,
    invalidCompressionStart,
    incompatibleCapacity,
    noCompatibleLayers,
    incompatibleLayers,
    conflictingLegacyConfiguration,
  };

  static KVCacheConfigurationError unsupportedLegacyScheme(std::string scheme);
  static KVCacheConfigurationError invalidCapacity(std::int64_t value);
  static KVCacheConfigurationError invalidSlidingWindow(std::int64_t value);
  static KVCacheConfigurationError invalidPreservedPrefix(std::int64_t prefix, std::int64_t capacity);
  static KVCacheConfigurationError invalidAffineBits(std::int64_t value);
  static KVCacheConfigurationError invalidGroupSize(std::int64_t value);
  static KVCacheConfigurationError invalidTileSize(std::int64_t value);
  static KVCacheConfigurationError invalidSinkhornIterations(std::int64_t value);
  static KVCacheConfigurationError invalidCompressionStart(std::int64_t value);
  static KVCacheConfigurationError incompatibleCapacity(std::int64_t expected, std::int64_t count);
  static KVCacheConfigurationError noCompatibleLayers(KVCacheStrategyIdentifier strategy);
  static KVCacheConfigurationError incompatibleLayers(KVCacheStrategyIdentifier strategy, std::int64_t count);
  static KVCacheConfigurationError conflictingLegacyConfiguration();

  Kind kind() const { return kind_; }
  // Payload: the scheme or strategy text, and up to two integers in the order of the case.
  const std::string& text() const { return text_; }
  // The meaning depends on the kind. It holds the rejected value in single-value cases, prefix and
  // capacity for invalidPreservedPrefix, expected capacity and layer count for
  // incompatibleCapacity, and the layer count for incompatibleLayers; unused slots are 0.
  std::int64_t first() const { return first_; }
  std::int64_t second() const { return second_; }
  const std::string& errorDescription() const { return description_; }
  // The pointer points into description_ and stays valid as long as this error object exists.
  const char* what() const noexcept override { return description_.c_str(); }

  // The description is left out, so two errors with the same case and payload are equal whatever
  // their text.
  friend bool operator==(const KVCacheConfigurationError& a, const KVCacheConfigurationError& b) {
    return a.kind_ == b.kind_ && a.text_ == b.text_ && a.first_ == b.first_ && a.second_ == b.second_;
  }

 private:
  KVCacheConfigurationError(Kind kind, std::string text, std::int64_t first, std::int64_t second,
                            std::string description)
      : kind_(kind), text_(std::move(text)), first_(first), second_(second), description_(std::move(description)) {}
  Kind kind_;
  std::string text_;
  std::int64_t first_ = 0;
  std::int64_t second_ = 0;
  std::string description_;
};

// Group-wise affine quantisation once compression starts.
class AffineKVCacheConfiguration {
 public:
  // bits in {2, 3, 4, 5, 6, 8}, groupSize >= 1, compressionStart >= 0.
  AffineKVCacheConfiguration(std::int64_t bits, std::int64_t groupSize, std::int64_t compressionStart = 0);
  // Presets use groups of 64 and compress from the first token.
  static AffineKVCacheConfiguration fourBit() { return {4, 64, 0}; }
  static AffineKVCacheConfiguration eightBit() { return {8, 64, 0}; }

  std::int64_t bits() const { return bits_; }
  std::int64_t groupSize() const { return groupSize_; }
  std::int64_t compressionStart() const { return compressionStart_; }
  friend bool operator==(const AffineKVCacheConfiguration&, const AffineKVCacheConfiguration&) = default;

 private:
  std::int64_t bits_, groupSize_, compressionStart_;
};

class TurboQuantKVCacheConfiguration {
 public:
  // Precisions come only from the named factories, so each value's bit width is one of a fixed
  // set.
  class KeyPrecision {
   public:
    // fp16 is stored as bit width 0.
    static KeyPrecision fp16() { return KeyPrecision(0); }
    static KeyPrecision twoBit() { return KeyPrecision(2); }
    static KeyPrecision threeBit() { return KeyPrecision(3); }
    static KeyPrecision fourBit() { return KeyPrecision(4); }
    static KeyPrecision affineEightBit() { return KeyPrecision(8); }
    std::int64_t bitWidth() const { return bitWidth_; }
    friend bool operator==(const KeyPrecision&, const KeyPrecision&) = default;

   private:
    explicit KeyPrecision(std::int64_t w) : bitWidth_(w) {}
    std::int64_t bitWidth_;
  };
  class ValuePrecision {
   public:
    static ValuePrecision twoBit() { return ValuePrecision(2); }
    static ValuePrecision threeBit() { return ValuePrecision(3); }
    static ValuePrecision fourBit() { return ValuePrecision(4); }
    std::int64_t bitWidth() const { return bitWidth_; }
    friend bool operator==(const ValuePrecision&, const ValuePrecision&) = default;

   private:
    explicit ValuePrecision(std::int64_t w) : bitWidth_(w) {}
    std::int64_t bitWidth_;
  };

  // compressionStart >= 0.
  TurboQuantKVCacheConfiguration(KeyPrecision keyPrecision, ValuePrecision valuePrecision,
                                 std::int64_t compressionStart = 0);
  // Presets trade key precision against value bits: quality-first keeps fp16 keys with 4-bit
  // values, while balanced and memory-first use 8-bit affine keys with 3-bit and 2-bit values.
  static TurboQuantKVCacheConfiguration qualityFirst() { return {KeyPrecision::fp16(), ValuePrecision::fourBit(), 0}; }
  static TurboQuantKVCacheConfiguration balanced() { return {KeyPrecision::affineEightBit(), ValuePrecision::threeBit(), 0}; }
  static TurboQuantKVCacheConfiguration memoryFirst() { return {KeyPrecision::affineEightBit(), ValuePrecision::twoBit(), 0}; }

  KeyPrecision keyPrecision() const { return keyPrecision_; }
  ValuePrecision valuePrecision() const { return valuePrecision_; }
  std::int64_t compressionStart() const { return compressionStart_; }
  friend bool operator==(const TurboQuantKVCacheConfiguration&, const TurboQuantKVCacheConfiguration&) = default;

 private:
  KeyPrecision keyPrecision_;
  ValuePrecision valuePrecision_;
  std::int64_t compressionStart_;
};

class VarianceNormalizedKVCacheConfiguration {
 public:
  // keyBits and valueBits in {2, 3, 4, 5, 6, 8}, tileSize in {32, 64, 128},
  // sinkhornIterations >= 1, compressionStart >= 0; checked in that order.
  VarianceNormalizedKVCacheConfiguration(std::int64_t keyBits, std::int64_t valueBits, std::int64_t tileSize,
                                         std::int64_t sinkhornIterations, std::int64_t compressionStart = 0);
  // Both presets use 4-bit keys, 128-wide tiles and 8 Sinkhorn iterations; they differ only in
  // value bits (2 or 4).
  static VarianceNormalizedKVCacheConfiguration memoryFirst() { return {4, 2, 128, 8, 0}; }
  static VarianceNormalizedKVCacheConfiguration balanced() { return {4, 4, 128, 8, 0}; }

  std::int64_t keyBits() const { return keyBits_; }
  std::int64_t valueBits() const { return valueBits_; }
  std::int64_t tileSize() const { return tileSize_; }
  std::int64_t sinkhornIterations() const { return sinkhornIterations_; }
  std::int64_t compressionStart() const { return compressionStart_; }
  friend bool operator==(const VarianceNormalizedKVCacheConfiguration&,
                         const VarianceNormalizedKVCacheConfiguration&) = default;

 private:
  std::int64_t keyBits_, valueBits_, tileSize_, sinkhornIterations_, compressionStart_;
};

struct KVCacheConfiguration {
  // A token bound with a count of leading tokens to keep; the constructor rules guarantee the
  // prefix is strictly smaller than the bound.
  class Capacity {
   public:
    // maxTokens >= 1, then 0 <= preservedPrefixTokens < maxTokens.
    Capacity(std::int64_t maxTokens, std::int64_t preservedPrefixTokens);
    std::int64_t maxTokens() const { return maxTokens_; }
    std::int64_t preservedPrefixTokens() const { return preservedPrefixTokens_; }
    friend bool operator==(const Capacity&, const Capacity&) = default;

   private:
    std::int64_t maxTokens_, preservedPrefixTokens_;
  };

  // allowPartial is the policy that legacy settings resolve to in GenerateParameters.
  enum class CompatibilityPolicy { allowPartial, requireAtLeastOneLayer, requireAllLayers };

  class Strategy {
   public:
    // An empty alternative that lets the uncompressed case fit the same variant; it sits last in
    // Storage, which identifier() relies on.
    struct FullPrecision {
      friend bool operator==(const FullPrecision&, const FullPrecision&) = default;
    };
    using Storage = std::variant<AffineKVCacheConfiguration, TurboQuantKVCacheConfiguration,
                                 VarianceNormalizedKVCacheConfiguration, FullPrecision>;

    // Strategies come only from these four factories, each wrapping a record that was validated
    // when it was built.
    static Strategy fullPrecision() { return Strategy(FullPrecision{}); }
    static Strategy affine(AffineKVCacheConfiguration c) { return Strategy(c); }
    static Strategy turboQuant(TurboQuantKVCacheConfiguration c) { return Strategy(c); }
    static Strategy varianceNormalized(VarianceNormalizedKVCacheConfiguration c) { return Strategy(c); }

    KVCacheStrategyIdentifier identifier() const;
    const Storage& storage() const { return storage_; }
    // Each as... accessor returns null unless the strategy holds that record.
    const AffineKVCacheConfiguration* asAffine() const { return std::get_if<AffineKVCacheConfiguration>(&storage_); }
    const TurboQuantKVCacheConfiguration* asTurboQuant() const { return std::get_if<TurboQuantKVCacheConfiguration>(&storage_); }
    const VarianceNormalizedKVCacheConfiguration* asVarianceNormalized() const {
      return std::get_if<VarianceNormalizedKVCacheConfiguration>(&storage_);
    }
    // Full precision is the one strategy without parameters, and GenerateParameters uses this test
    // to decide whether any cache configuration is needed.
    bool isFullPrecision() const { return std::holds_alternative<FullPrecision>(storage_); }
    friend bool operator==(const Strategy&, const Strategy&) = default;

   private:
    explicit Strategy(Storage s) : storage_(std::move(s)) {}
    Storage storage_;
  };

  std::optional<Capacity> capacity;
  // A default configuration has no capacity, full precision and allowPartial.
  Strategy strategy = Strategy::fullPrecision();
  CompatibilityPolicy compatibility = CompatibilityPolicy::allowPartial;

  friend bool operator==(const KVCacheConfiguration&, const KVCacheConfiguration&) = default;
};

// The state of one cache layer under a configuration.
struct KVCacheLayerStatus {
  enum class State { active, pending, skipped, notApplicable };
  enum class Reason {
    awaitingCompressionStart,
    boundaryProtection,
    slidingWindow,
    unsupportedShape,
    modelRequirement,
    differentStrategy,
    nonAttentionState,
  };
  enum class CapacitySource { unbounded, modelDefined, requested, implementationDefined };

  std::vector<std::int64_t> path;  // index in the cache list, then inside each nested group
  // CacheLayerKind has no default constructor, so a default kind must be given here for the struct
  // to be default-constructible; stateSpace() serves as that default.
  CacheLayerKind kind = CacheLayerKind::stateSpace();
  std::optional<CapacitySource> capacitySource;
  State state = State::notApplicable;
  std::optional<KVCacheStrategyIdentifier> resolvedStrategy;
  std::optional<Reason> reason;

  friend bool operator==(const KVCacheLayerStatus&, const KVCacheLayerStatus&) = default;
};

struct KVCacheApplicationResult {
  // The three counts and skipped are all compared by ==, so the order of skipped matters for
  // equality.
  std::int64_t convertedLayerCount = 0;
  std::int64_t alreadyCompatibleLayerCount = 0;
  std::int64_t pendingLayerCount = 0;
  std::vector<KVCacheLayerStatus> skipped;  // in layer order

  friend bool operator==(const KVCacheApplicationResult&, const KVCacheApplicationResult&) = default;
};

}  // namespace sonarel

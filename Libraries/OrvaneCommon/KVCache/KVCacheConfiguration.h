#pragma once
// The typed cache request of a generation: an optional bound on the cached
// tokens of attention layers, a storage strategy for keys and values, and how
// many attention layers must be able to take that strategy. Plain values.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <variant>

namespace orvane {

class RotatingKVCache;

// Where a cache request came from: the older generation fields or the typed field.
enum class KVCacheRequestSource { legacy, typed };

// Every fault of cache configuration, validation and application.
class KVCacheConfigurationError : public std::exception {
 public:
  enum class Case {
    invalidCapacity,
    invalidSlidingWindow,
    invalidPreservedPrefix,
    invalidAffineBits,
    invalidGroupSize,
    invalidTileSize,
    invalidSinkhornIterations,
    invalidCompressionStart,
    unsupportedLegacyScheme,
    incompatibleCapacity,
    noCompatibleLayers,
    incompatibleLayers,
    conflictingLegacyConfiguration,
  };

  static KVCacheConfigurationError invalidCapacity(std::int64_t value);
  static KVCacheConfigurationError invalidSlidingWindow(std::int64_t value);
  static KVCacheConfigurationError invalidPreservedPrefix(std::int64_t prefix, std::int64_t capacity);
  static KVCacheConfigurationError invalidAffineBits(std::int64_t value);
  static KVCacheConfigurationError invalidGroupSize(std::int64_t value);
  static KVCacheConfigurationError invalidTileSize(std::int64_t value);
  static KVCacheConfigurationError invalidSinkhornIterations(std::int64_t value);
  static KVCacheConfigurationError invalidCompressionStart(std::int64_t value);
  static KVCacheConfigurationError unsupportedLegacyScheme(const std::string& scheme);
  static KVCacheConfigurationError incompatibleCapacity(std::int64_t expected, std::int64_t count);
  static KVCacheConfigurationError noCompatibleLayers(const std::string& strategy);
  static KVCacheConfigurationError incompatibleLayers(const std::string& strategy, std::int64_t count);
  static KVCacheConfigurationError conflictingLegacyConfiguration();

  Case kind() const { return case_; }
  const std::string& errorDescription() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

  // Case and payloads; the message follows from them.
  friend bool operator==(const KVCacheConfigurationError& a, const KVCacheConfigurationError& b) {
    return a.case_ == b.case_ && a.first_ == b.first_ && a.second_ == b.second_ && a.text_ == b.text_;
  }

 private:
  KVCacheConfigurationError(Case c, std::int64_t first, std::int64_t second, std::string text, std::string message)
      : case_(c), first_(first), second_(second), text_(std::move(text)), message_(std::move(message)) {}
  Case case_;
  std::int64_t first_;
  std::int64_t second_;
  std::string text_;
  std::string message_;
};

// Printed and compared by its raw string.
struct KVCacheStrategyIdentifier {
  std::string rawValue;

  static KVCacheStrategyIdentifier fullPrecision() { return {"full-precision"}; }
  static KVCacheStrategyIdentifier affine() { return {"affine"}; }
  static KVCacheStrategyIdentifier turboQuant() { return {"turbo-quant"}; }
  static KVCacheStrategyIdentifier varianceNormalized() { return {"variance-normalized"}; }

  const std::string& description() const { return rawValue; }
  friend bool operator==(const KVCacheStrategyIdentifier&, const KVCacheStrategyIdentifier&) = default;
};

// A token count as a cache size: counts beyond int's range (more than any
// context holds) become its largest value.
int clampedCacheTokens(std::int64_t tokens);

// Bit widths of the affine and variance-normalized storages: 2, 3, 4, 5, 6 or 8.
bool isSupportedKVCacheBitWidth(std::int64_t bits);
// Tile sizes of the variance-normalized storage: 32, 64 or 128.
bool isSupportedKVCacheTileSize(std::int64_t tileSize);

// Group-wise affine quantisation, once more than compressionStart tokens are cached.
class AffineKVCacheConfiguration {
 public:
  // Throws invalidAffineBits, invalidGroupSize, invalidCompressionStart, in that order.
  AffineKVCacheConfiguration(std::int64_t bits, std::int64_t groupSize, std::int64_t compressionStart);

  static AffineKVCacheConfiguration fourBit() { return {4, 64, 0}; }
  static AffineKVCacheConfiguration eightBit() { return {8, 64, 0}; }

  std::int64_t bits() const { return bits_; }
  std::int64_t groupSize() const { return groupSize_; }
  std::int64_t compressionStart() const { return compressionStart_; }
  friend bool operator==(const AffineKVCacheConfiguration&, const AffineKVCacheConfiguration&) = default;

 private:
  std::int64_t bits_;
  std::int64_t groupSize_;
  std::int64_t compressionStart_;
};

// Random rotation and a scalar codebook.
class TurboQuantKVCacheConfiguration {
 public:
  struct KeyPrecision {
    std::int64_t bitWidth;
    static KeyPrecision fp16() { return {0}; }  // keys stay unquantised
    static KeyPrecision twoBit() { return {2}; }
    static KeyPrecision threeBit() { return {3}; }
    static KeyPrecision fourBit() { return {4}; }
    static KeyPrecision affineEightBit() { return {8}; }  // affine 8-bit keys instead of the codebook
    // 0, 2, 3, 4 and 8; none otherwise.
    static std::optional<KeyPrecision> fromLegacyBitWidth(std::int64_t bits);
    friend bool operator==(const KeyPrecision&, const KeyPrecision&) = default;
  };
  struct ValuePrecision {
    std::int64_t bitWidth;
    static ValuePrecision twoBit() { return {2}; }
    static ValuePrecision threeBit() { return {3}; }
    static ValuePrecision fourBit() { return {4}; }
    // 2, 3 and 4; none otherwise.
    static std::optional<ValuePrecision> fromLegacyBitWidth(std::int64_t bits);
    friend bool operator==(const ValuePrecision&, const ValuePrecision&) = default;
  };

  // Throws invalidCompressionStart for a negative start.
  TurboQuantKVCacheConfiguration(KeyPrecision keyPrecision, ValuePrecision valuePrecision,
                                 std::int64_t compressionStart);

  static TurboQuantKVCacheConfiguration qualityFirst() { return {KeyPrecision::fp16(), ValuePrecision::fourBit(), 0}; }
  static TurboQuantKVCacheConfiguration balanced() {
    return {KeyPrecision::affineEightBit(), ValuePrecision::threeBit(), 0};
  }
  static TurboQuantKVCacheConfiguration memoryFirst() {
    return {KeyPrecision::affineEightBit(), ValuePrecision::twoBit(), 0};
  }

  KeyPrecision keyPrecision() const { return keyPrecision_; }
  ValuePrecision valuePrecision() const { return valuePrecision_; }
  std::int64_t compressionStart() const { return compressionStart_; }
  friend bool operator==(const TurboQuantKVCacheConfiguration&, const TurboQuantKVCacheConfiguration&) = default;

 private:
  KeyPrecision keyPrecision_;
  ValuePrecision valuePrecision_;
  std::int64_t compressionStart_;
};

// Tiles of tileSize tokens, variance-normalised by Sinkhorn passes, then quantised.
class VarianceNormalizedKVCacheConfiguration {
 public:
  // Throws, in this order: invalidAffineBits (keys, then values), invalidTileSize,
  // invalidSinkhornIterations, invalidCompressionStart.
  VarianceNormalizedKVCacheConfiguration(std::int64_t keyBits, std::int64_t valueBits, std::int64_t tileSize,
                                         std::int64_t sinkhornIterations, std::int64_t compressionStart);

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
  std::int64_t keyBits_;
  std::int64_t valueBits_;
  std::int64_t tileSize_;
  std::int64_t sinkhornIterations_;
  std::int64_t compressionStart_;
};

struct KVCacheConfiguration {
  struct Capacity {
    std::int64_t maxTokens;
    std::int64_t preservedPrefixTokens;  // oldest tokens a bounded cache never evicts

    // Throws invalidCapacity (maxTokens < 1), then invalidPreservedPrefix
    // (prefix negative or not below maxTokens).
    Capacity(std::int64_t maxTokens, std::int64_t preservedPrefixTokens);
    static Capacity unchecked(std::int64_t maxTokens, std::int64_t preservedPrefixTokens = 4);

    // A new sliding-window cache of maxTokens keeping the prefix, step 256,
    // whose capacity origin is "requested".
    std::shared_ptr<RotatingKVCache> makeRotatingCache() const;
    friend bool operator==(const Capacity&, const Capacity&) = default;

   private:
    struct Unchecked {};
    Capacity(Unchecked, std::int64_t maxTokens, std::int64_t preservedPrefixTokens)
        : maxTokens(maxTokens), preservedPrefixTokens(preservedPrefixTokens) {}
  };

  enum class CompatibilityPolicy { allowPartial, requireAtLeastOneLayer, requireAllLayers };

  struct Strategy {
    struct FullPrecision {
      friend bool operator==(const FullPrecision&, const FullPrecision&) = default;
    };
    using Storage = std::variant<FullPrecision, AffineKVCacheConfiguration, TurboQuantKVCacheConfiguration,
                                 VarianceNormalizedKVCacheConfiguration>;
    Storage storage;

    static Strategy fullPrecision() { return {FullPrecision{}}; }
    static Strategy affine(AffineKVCacheConfiguration c) { return {c}; }
    static Strategy turboQuant(TurboQuantKVCacheConfiguration c) { return {c}; }
    static Strategy varianceNormalized(VarianceNormalizedKVCacheConfiguration c) { return {c}; }

    bool isFullPrecision() const { return storage.index() == 0; }
    KVCacheStrategyIdentifier identifier() const;
    std::int64_t compressionStart() const;  // 0 for full precision
    friend bool operator==(const Strategy&, const Strategy&) = default;
  };

  KVCacheConfiguration(std::optional<Capacity> capacity, Strategy strategy, CompatibilityPolicy compatibility)
      : capacity(capacity), strategy(std::move(strategy)), compatibility(compatibility) {}

  std::optional<Capacity> capacity;  // absent: unbounded
  Strategy strategy;
  CompatibilityPolicy compatibility;

  friend bool operator==(const KVCacheConfiguration&, const KVCacheConfiguration&) = default;
};

// Scheme names of the older generation field: "affine4"/"affine8" to (bits, group size).
std::optional<std::pair<std::int64_t, std::int64_t>> resolveAffineScheme(const std::optional<std::string>& scheme);
// "turbo..." names to (key bits, value bits).
std::optional<std::pair<std::int64_t, std::int64_t>> resolveTurboScheme(const std::optional<std::string>& scheme);
// "varn..." names to (key bits, value bits, tile size, Sinkhorn iterations).
std::optional<std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>> resolveVarianceNormalizedScheme(
    const std::optional<std::string>& scheme);

}  // namespace orvane

template <>
struct std::hash<orvane::KVCacheStrategyIdentifier> {
  std::size_t operator()(const orvane::KVCacheStrategyIdentifier& id) const noexcept;
};
template <>
struct std::hash<orvane::KVCacheConfiguration> {
  std::size_t operator()(const orvane::KVCacheConfiguration& c) const noexcept;
};

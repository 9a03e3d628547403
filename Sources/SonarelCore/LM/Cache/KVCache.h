#pragma once
// The per-layer cache contract of the speech library's language models.
// Keys and values are [batch, kvHeads, tokens, headDim], tokens on axis 2.
// These are the speech side's own types; they never mix with the runtime's.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Platform/Array/array.h"
#include "Platform/Array/fast.h"
#include "Platform/Array/transforms.h"

namespace sonarel {

// Position from which rotary embeddings of new tokens start: one for every
// row, or one per row.
class RoPEOffset {
 public:
  static RoPEOffset scalar(std::int64_t offset) { return RoPEOffset(offset); }
  static RoPEOffset batch(mx::array offsets) { return RoPEOffset(std::move(offsets)); }
  const std::int64_t* asScalar() const { return std::get_if<std::int64_t>(&value_); }
  const mx::array* asBatch() const { return std::get_if<mx::array>(&value_); }

 private:
  template <class T>
  explicit RoPEOffset(T v) : value_(std::move(v)) {}
  std::variant<std::int64_t, mx::array> value_;
};

struct CacheCapabilities {
  std::int64_t rawValue = 0;

  static constexpr std::int64_t attention = 1;
  static constexpr std::int64_t recurrent = 2;
  static constexpr std::int64_t snapshot = 4;
  static constexpr std::int64_t fullRewind = 8;
  static constexpr std::int64_t prefixRewind = 16;
  static constexpr std::int64_t sequenceLengths = 32;

  bool contains(std::int64_t member) const { return (rawValue & member) == member; }
  CacheCapabilities operator|(CacheCapabilities o) const { return {rawValue | o.rawValue}; }
  CacheCapabilities operator&(CacheCapabilities o) const { return {rawValue & o.rawValue}; }
  friend bool operator==(const CacheCapabilities&, const CacheCapabilities&) = default;
};

// A recoverable failure of a cache conversion; what() is the message.
class KVCacheError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using MaskMode = mx::fast::ScaledDotProductAttentionMaskMode;

class KVCache : public mx::Evaluatable {
 public:
  ~KVCache() override = default;

  virtual std::int64_t offset() const = 0;
  virtual RoPEOffset ropeOffset() const { return RoPEOffset::scalar(offset()); }
  virtual std::optional<std::int64_t> maxSize() const = 0;
  // Appends the step's keys and values; returns those attention must use.
  virtual std::pair<mx::array, mx::array> update(const mx::array& keys, const mx::array& values) = 0;
  virtual std::vector<mx::array> state() const = 0;
  virtual void setState(std::vector<mx::array> state) = 0;
  virtual std::vector<std::string> metaState() const = 0;
  virtual void setMetaState(std::vector<std::string> metaState) = 0;
  virtual bool isTrimmable() const = 0;
  virtual bool isTrimmableAfter(std::int64_t /*n*/) const { return isTrimmable(); }
  virtual std::int64_t trim(std::int64_t n) = 0;
  virtual MaskMode makeMask(std::int64_t n, std::optional<std::int64_t> windowSize, bool returnArray) const = 0;
  virtual std::shared_ptr<KVCache> copy() const = 0;
  virtual void prepare(const std::optional<std::vector<std::int64_t>>& lengths) = 0;
  virtual void prepareArray(const std::optional<mx::array>& lengths) = 0;
  virtual void finalize() = 0;
  virtual CacheCapabilities capabilities() const { return {}; }
};

using KVCacheList = std::vector<std::shared_ptr<KVCache>>;

}  // namespace sonarel

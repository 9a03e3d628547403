#pragma once
// Keys and values kept in affine quantized form (packed words with per-group
// scales and biases along the head axis), attended without dequantizing.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Libraries/OrvaneCommon/KVCache/BaseKVCache.h"
#include "Platform/Array/quantized.h"

namespace orvane {

class KVCacheSimple;

// One quantized array as quantize() returns it; axis -2 counts positions.
struct QuantizedTensor {
  mx::array wq;
  mx::array scales;
  std::optional<mx::array> biases;

  // Every part cut to its first n positions (views).
  QuantizedTensor prefix(int n) const;
  std::vector<mx::array> parts() const;
};

// Implemented, next to KVCache, by caches that store quantized keys and
// values; attention then multiplies with the packed arrays directly.
class QuantizedKVCacheProtocol {
 public:
  virtual ~QuantizedKVCacheProtocol() = default;
  virtual int groupSize() const = 0;
  virtual int bits() const = 0;
  virtual mx::QuantizationMode mode() const = 0;
  // keys: [B, H, S, Dk], values: [B, H, S, Dv] -> both triples cut to offset.
  virtual std::pair<QuantizedTensor, QuantizedTensor> updateQuantized(const mx::array& keys,
                                                                      const mx::array& values) = 0;
  virtual std::optional<std::pair<QuantizedTensor, QuantizedTensor>> getQuantizedState() const = 0;
};

class QuantizedKVCache : public BaseKVCache, public QuantizedKVCacheProtocol {
 public:
  explicit QuantizedKVCache(int groupSize = 64, int bits = 8,
                            mx::QuantizationMode mode = mx::QuantizationMode::affine);

  const std::optional<QuantizedTensor>& keys() const { return keys_; }
  const std::optional<QuantizedTensor>& values() const { return values_; }
  void setKeys(std::optional<QuantizedTensor> keys) { keys_ = std::move(keys); }
  void setValues(std::optional<QuantizedTensor> values) { values_ = std::move(values); }
  int groupSize() const override { return groupSize_; }
  void setGroupSize(int groupSize) { groupSize_ = groupSize; }
  int bits() const override { return bits_; }
  void setBits(int bits) { bits_ = bits; }
  mx::QuantizationMode mode() const override { return mode_; }
  int step() const { return step_; }

  // The quantized form of zeros of shape `shape` + [dim].
  QuantizedTensor initQuant(int dim, const mx::Shape& shape, mx::Dtype dtype) const;
  std::optional<std::pair<QuantizedTensor, QuantizedTensor>> getQuantizedState() const override;
  // Throws KVCacheError when no supported group size divides both head dims.
  std::pair<QuantizedTensor, QuantizedTensor> updateQuantized(const mx::array& keys,
                                                              const mx::array& values) override;
  // A growing cache with the dequantized positions.
  std::shared_ptr<KVCacheSimple> toUnquantized() const;

  std::vector<mx::array> innerState() const override;
  // Stops the process: quantized caches take updateQuantized().
  std::pair<mx::array, mx::array> update(const mx::array& keys, const mx::array& values) override;
  // [kq, kscales, (kbiases), vq, vscales, (vbiases)] cut to offset.
  std::vector<mx::array> state() const override;
  void setState(std::vector<mx::array> state) override;
  // step, offset, groupSize, bits.
  std::vector<std::string> metaState() const override;
  void setMetaState(std::vector<std::string> metaState) override;
  bool isTrimmable() const override { return true; }
  int trim(int n) override;
  std::shared_ptr<KVCache> copy() const override;

 private:
  std::optional<QuantizedTensor> keys_;
  std::optional<QuantizedTensor> values_;
  int step_ = 256;
  int groupSize_;
  int bits_;
  mx::QuantizationMode mode_;
};

// The supported group size (32, 64 or 128, dividing both head dims) closest
// to the requested one, the smaller on a tie; absent when none divides both.
std::optional<int> resolvedKVQuantizationGroupSize(int requested, int keyHeadDim, int valueHeadDim);

// The message for head dims no supported group size divides.
std::string kvQuantizationGroupSizeMessage(int requested, int keyHeadDim, int valueHeadDim);

// queries: [B, Hq, L, D] -> [B, Hq, L, Dv]; query heads sharing a key/value
// head are folded into an extra axis instead of repeating the cache.
mx::array quantizedScaledDotProductAttention(const mx::array& queries, const QuantizedTensor& quantizedKeys,
                                             const QuantizedTensor& quantizedValues, float scale,
                                             const ScaledDotProductAttentionMaskMode& mask, int groupSize, int bits,
                                             mx::QuantizationMode mode = mx::QuantizationMode::affine);

}  // namespace orvane

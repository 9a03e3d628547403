#pragma once
// The bounded key/value cache: at most maxCacheSize positions, the first
// `keep` never overwritten; once full, single-token writes rotate through the
// rest of the ring, so physical order differs from token order.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Libraries/OrvaneCommon/KVCache/BaseKVCache.h"

namespace orvane {

// Where a bounded cache's capacity came from.
enum class CapacityOrigin { modelNative, requested };

std::string_view toString(CapacityOrigin origin);  // "modelNative", "requested"
std::optional<CapacityOrigin> capacityOriginFromString(std::string_view text);

class RotatingKVCache : public BaseKVCache {
 public:
  explicit RotatingKVCache(int maxSize, int keep = 0, int step = 256);

  int keep() const { return keep_; }
  void setKeep(int keep) { keep_ = keep; }
  const std::optional<mx::array>& keys() const { return keys_; }
  const std::optional<mx::array>& values() const { return values_; }
  void setKeys(std::optional<mx::array> keys) { keys_ = std::move(keys); }
  void setValues(std::optional<mx::array> values) { values_ = std::move(values); }
  int maxCacheSize() const { return maxCacheSize_; }
  void setMaxCacheSize(int size) { maxCacheSize_ = size; }
  int step() const { return step_; }
  void setStep(int step) { step_ = step; }
  int idx() const { return idx_; }
  void setIdx(int idx) { idx_ = idx; }
  std::optional<bool> wrappedFlag() const { return wrappedFlag_; }
  void setWrappedFlag(std::optional<bool> flag) { wrappedFlag_ = flag; }
  // The stored flag, else derived: idx < capacity and idx < offset.
  bool wrapped() const;
  CapacityOrigin capacityOrigin() const { return capacityOrigin_; }
  void setCapacityOrigin(CapacityOrigin origin) { capacityOrigin_ = origin; }
  int preservedPrefixTokens() const { return keep_; }
  // Preserved-prefix positions the ring actually holds: min(keep, held).
  int keepCount() const;

  std::optional<int> maxSize() const override { return maxCacheSize_; }
  std::vector<mx::array> innerState() const override;
  std::pair<mx::array, mx::array> update(const mx::array& keys, const mx::array& values) override;
  std::vector<mx::array> state() const override;
  void setState(std::vector<mx::array> state) override;
  // keep, maxCacheSize, step, offset, idx, capacity origin, wrapped.
  std::vector<std::string> metaState() const override;
  void setMetaState(std::vector<std::string> metaState) override;
  bool isTrimmable() const override { return offset_ < maxCacheSize_; }
  bool isTrimmableAfter(int n) const override { return offset_ + n < maxCacheSize_; }
  int trim(int n) override;
  ScaledDotProductAttentionMaskMode makeMask(int n, std::optional<int> windowSize, bool returnArray) const override;
  std::shared_ptr<KVCache> copy() const override;

  // v with positions keep ..< keep + trimSize removed (when trimSize > 0),
  // then `append` joined along axis 2.
  mx::array trim(int trimSize, const mx::array& v, const std::optional<mx::array>& append = std::nullopt) const;
  // v in token order.
  mx::array temporalOrder(const mx::array& v) const;
  // Keys and values in token order: the preserved prefix and at least the
  // newest `tail` positions; absent without buffers.
  std::optional<std::pair<mx::array, mx::array>> logicalView(int tail) const;
  // Multi-token path: back to token order, then append.
  std::pair<mx::array, mx::array> updateConcat(const mx::array& keys, const mx::array& values);
  // Single-token path: writes at idx, rotating from keep once full.
  std::pair<mx::array, mx::array> updateInPlace(const mx::array& keys, const mx::array& values);

  std::string debugDescription() const;
  // Always throws KVCacheError: the ring's order has no quantized form yet.
  std::shared_ptr<KVCache> toQuantized(int groupSize = 64, int bits = 8) const;

 private:
  int capacity() const { return keys_ ? keys_->dim(2) : 0; }

  int keep_ = 0;
  std::optional<mx::array> keys_;
  std::optional<mx::array> values_;
  int maxCacheSize_ = 0;
  int step_ = 256;
  int idx_ = 0;
  std::optional<bool> wrappedFlag_ = false;
  CapacityOrigin capacityOrigin_ = CapacityOrigin::modelNative;
};

}  // namespace orvane

#pragma once
// The plain, unbounded key/value cache. Buffers grow in blocks of `step`
// positions, so decoding one token writes in place into space already there;
// update() hands out views of the filled part.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Libraries/OrvaneCommon/KVCache/BaseKVCache.h"

namespace orvane {

class QuantizedKVCache;

class KVCacheSimple : public BaseKVCache {
 public:
  KVCacheSimple() = default;

  // keys: [B, H, capacity, Dk], values: [B, H, capacity, Dv]; positions
  // 0 ..< offset are the cached ones.
  const std::optional<mx::array>& keys() const { return keys_; }
  const std::optional<mx::array>& values() const { return values_; }
  void setKeys(std::optional<mx::array> keys) { keys_ = std::move(keys); }
  void setValues(std::optional<mx::array> values) { values_ = std::move(values); }
  int step() const { return step_; }
  void setStep(int step) { step_ = step; }

  std::vector<mx::array> innerState() const override;
  // keys: [B, H, S, Dk], values: [B, H, S, Dv] -> the first offset positions.
  std::pair<mx::array, mx::array> update(const mx::array& keys, const mx::array& values) override;
  // [keys, values] cut to offset; empty without buffers.
  std::vector<mx::array> state() const override;
  // Exactly [keys, values]; offset becomes keys.dim(2).
  void setState(std::vector<mx::array> state) override;
  bool isTrimmable() const override { return true; }
  int trim(int n) override;
  std::shared_ptr<KVCache> copy() const override;

  // Throws KVCacheError when no supported group size divides both head dims.
  std::shared_ptr<QuantizedKVCache> toQuantized(int groupSize = 64, int bits = 8) const;
  std::string debugDescription() const;

 protected:
  // Writes S positions at buffer position `start`, growing the buffers by
  // whole steps when they lack room; returns the first start + S positions.
  std::pair<mx::array, mx::array> writeAt(int start, const mx::array& keys, const mx::array& values);
  // A fresh copy of each state array into `target` (independent buffers).
  void copyStateInto(KVCacheSimple& target) const;

  std::optional<mx::array> keys_;
  std::optional<mx::array> values_;
  int step_ = 256;
};

}  // namespace orvane

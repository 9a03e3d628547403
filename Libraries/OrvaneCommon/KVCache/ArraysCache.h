#pragma once
// The cache of recurrent and state-space layers: a fixed number of optional
// state arrays rewritten at every step, with per-row left padding and lengths
// for batched prompts. The position counter is never advanced here and is not
// saved.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Libraries/OrvaneCommon/KVCache/BaseKVCache.h"

namespace orvane {

class ArraysCache : public BaseKVCache {
 public:
  explicit ArraysCache(int size, const std::optional<std::vector<int>>& leftPadding = std::nullopt);

  const std::vector<std::optional<mx::array>>& cache() const { return cache_; }
  void setCache(std::vector<std::optional<mx::array>> cache) { cache_ = std::move(cache); }
  const std::optional<mx::array>& leftPadding() const { return leftPadding_; }
  void setLeftPadding(std::optional<mx::array> padding) { leftPadding_ = std::move(padding); }
  const std::optional<mx::array>& lengths() const { return lengths_; }
  void setLengths(std::optional<mx::array> lengths) { lengths_ = std::move(lengths); }

  int slotCount() const { return static_cast<int>(cache_.size()); }
  // Slot i, 0 <= i < slotCount(); another index stops the process.
  const std::optional<mx::array>& operator[](int i) const;
  std::optional<mx::array>& operator[](int i);

  // The present slots in slot order.
  std::vector<mx::array> innerState() const override;
  std::vector<mx::array> state() const override { return innerState(); }
  // Every given array becomes a present slot; the slot count follows.
  void setState(std::vector<mx::array> state) override;
  // Slot count; present slot indices joined by ","; then, when padding or
  // lengths are set, the padding values; then, when set, the lengths.
  std::vector<std::string> metaState() const override;
  // Ignored: restoring goes through restoreFromMetaState.
  void setMetaState(std::vector<std::string>) override {}
  std::shared_ptr<KVCache> copy() const override;

  void prepare(const std::optional<std::vector<int>>& lengths) override;
  void prepareArray(const std::optional<mx::array>& lengths) override;
  void finalize() override;

  // Writes slots (same arrays), offset, padding and lengths into target.
  void copyContents(ArraysCache& target) const;
  // Dimension 0 of the first present slot, else the size of the padding,
  // else of the lengths, else 1.
  int batchSize() const;
  // Keeps the named batch rows, in the index array's order.
  void filter(const mx::array& batchIndices);
  // Appends other's batch rows after this cache's.
  void extend(const ArraysCache& other);
  // Subtracts n from the padding and lengths; the offset stays.
  void advance(int n);
  const std::optional<mx::array>& currentLengths() const { return lengths_; }
  std::vector<int> presentSlotIndices() const;
  // Boolean [B, N], false on padding (left padding wins over lengths); none
  // when neither is set.
  std::optional<mx::array> makeMask(int N) const;
  using BaseKVCache::makeMask;
  // Rebuilds slots, padding and lengths from a saved pair; never fails.
  void restoreFromMetaState(std::vector<mx::array> state, const std::vector<std::string>& savedMetaState);

 protected:
  std::vector<std::optional<mx::array>> cache_;
  std::optional<mx::array> leftPadding_;
  std::optional<mx::array> lengths_;
};

// Two slots (0: convolution state, 1: recurrent state) and at most one
// speculative checkpoint to roll back a rejected draft token.
class MambaCache : public ArraysCache {
 public:
  explicit MambaCache(const std::optional<std::vector<int>>& leftPadding = std::nullopt);

  // Replaces any checkpoint by the given states, the current offset and the
  // padding and lengths as advance(n) would leave them; live slots untouched.
  void saveSpeculativeCheckpoint(const mx::array& convState, const mx::array& recurrentState, int advancedBy);
  bool hasSpeculativeCheckpoint() const { return checkpoint_.has_value(); }
  // Puts the checkpoint back and clears it; false (and no change) without one.
  bool restoreSpeculativeCheckpoint();
  void discardSpeculativeCheckpoint() { checkpoint_.reset(); }

  // Slots, offset, padding and lengths; never the checkpoint.
  std::shared_ptr<KVCache> copy() const override;

 private:
  struct SpeculativeCheckpoint {
    std::vector<std::optional<mx::array>> state;
    int offset = 0;
    std::optional<mx::array> leftPadding;
    std::optional<mx::array> lengths;
  };
  std::optional<SpeculativeCheckpoint> checkpoint_;
};

}  // namespace orvane

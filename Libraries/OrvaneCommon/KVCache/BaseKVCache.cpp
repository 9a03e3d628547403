/*
 * Default behaviour at the root of the cache tree. Methods a concrete cache must override stop the
 * process. The stateless defaults accept only the empty state they report themselves.
 * createCausalMask builds a boolean mask on the host, row by row. defaultMaskRule picks between no
 * mask, that array and the causal mode, and makeMask passes it the cache's offset.
 */
#include "Libraries/OrvaneCommon/KVCache/BaseKVCache.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "Libraries/OrvaneCommon/SerialAccessContainer.h"
#include "Platform/Array/ops.h"

namespace orvane {

std::pair<mx::array, mx::array> BaseKVCache::update(const mx::array&, const mx::array&) {
  detail::stopWithProgrammingFault("update(keys:values:) must be implemented by subclass");
}

void BaseKVCache::setState(std::vector<mx::array> state) {
  // This pairs with state(), which reports an empty list, so restoring arrays into a cache that
  // keeps none stops the process.
  if (!state.empty()) detail::stopWithProgrammingFault("This cache has no state but a state was set.");
}

void BaseKVCache::setMetaState(std::vector<std::string> metaState) {
  // The only value accepted is what metaState() returns, one empty string, so a save and restore
  // round trip passes.
  if (metaState.size() != 1 || !metaState.front().empty())
    detail::stopWithProgrammingFault("This cache has no meta_state but a meta_state was set.");
}

ScaledDotProductAttentionMaskMode BaseKVCache::makeMask(int n, std::optional<int> windowSize,
                                                        bool returnArray) const {
  return defaultMaskRule(n, offset_, windowSize, returnArray);
}

std::shared_ptr<KVCache> BaseKVCache::copy() const {
  detail::stopWithProgrammingFault("copy() must be implemented by subclass");
}

RoPEOffset BatchPositionedKVCache::ropeOffset() const { return RoPEOffset::batch(mx::copy(batchOffsets())); }

mx::array createCausalMask(int n, int offset, std::optional<int> windowSize, const std::optional<mx::array>& lengths) {
  const int64_t total = int64_t(offset) + n;
  // The sum is checked in 64 bits so offset + n cannot overflow before the test, and every column
  // index below must fit a 32-bit int.
  if (n < 0 || offset < 0 || total > std::numeric_limits<int32_t>::max()) {
    throw std::invalid_argument("[createCausalMask] Positions must fit 32-bit integers; got " + std::to_string(n) +
                                " new positions at offset " + std::to_string(offset) + ".");
  }
  // Row i is query position offset + i; column j is key position j.
  mx::array mask = mx::array::empty({n, static_cast<int>(total)}, mx::bool_);
  bool* out = mask.data<bool>();
  const int64_t w = windowSize ? *windowSize : 0;
  for (int i = 0; i < n; ++i) {
    const int64_t q = int64_t(offset) + i;
    bool* row = out + int64_t(i) * total;
    // Visible keys: max(0, q - w + 1) <= k <= q.
    const int64_t first = windowSize ? std::clamp<int64_t>(q - w + 1, 0, q + 1) : 0;
    std::fill(row, row + first, false);
    std::fill(row + first, row + q + 1, true);
    std::fill(row + q + 1, row + total, false);
  }
  if (!lengths) return mask;
  // lengths: [B] -> [B, 1, 1, 1]; keys at or past a row's length are hidden.
  mx::array keyPositions = mx::arange(0, static_cast<int>(total), 1);
  mx::array rowLengths = mx::reshape(*lengths, {-1, 1, 1, 1});
  // [total] against [B, 1, 1, 1] broadcasts to [B, 1, 1, total], and with the [n, total] mask it
  // becomes [B, 1, n, total].
  return mx::logical_and(mask, mx::less(keyPositions, rowLengths));
}

ScaledDotProductAttentionMaskMode defaultMaskRule(int n, int offset, std::optional<int> windowSize,
                                                  bool returnArray) {
  // A single new query returns none before any window is looked at.
  if (n == 1) return ScaledDotProductAttentionMaskMode::none();
  // Example: window 4 with n = 8 gives an array, while window 8 with n = 8, or no window, gives
  // causal.
  if (returnArray || (windowSize && *windowSize < n))
    return ScaledDotProductAttentionMaskMode::array(createCausalMask(n, offset, windowSize));
  return ScaledDotProductAttentionMaskMode::causal();
}

bool canTrimPromptCache(const KVCacheList& cache) {
  // A null layer makes the answer false, and an empty list gives true.
  return std::all_of(cache.begin(), cache.end(), [](const auto& layer) { return layer && layer->isTrimmable(); });
}

}  // namespace orvane

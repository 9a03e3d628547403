/*
 * Keeps keys and values in buffers that grow along axis 2 in blocks of step_ positions, with
 * offset_ counting the filled positions. update() writes through writeAt at offset_ and then
 * advances offset_. state() and setState() exchange only the filled prefix. trim() moves offset_
 * back without touching the buffers, so later writes overwrite the old tail. copy() and
 * toQuantized() build new caches from the prefix; in every method the buffers count as present
 * only when both keys_ and values_ are set.
 */
#include "Libraries/OrvaneCommon/KVCache/KVCacheSimple.h"

#include <algorithm>
#include <cstdio>

#include "Libraries/OrvaneCommon/KVCache/Detail/CacheArrays.h"
#include "Libraries/OrvaneCommon/KVCache/KVCacheError.h"
#include "Libraries/OrvaneCommon/KVCache/QuantizedKVCache.h"
#include "Libraries/OrvaneCommon/SerialAccessContainer.h"
#include "Platform/Array/ops.h"

namespace orvane {

std::vector<mx::array> KVCacheSimple::innerState() const {
  std::vector<mx::array> out;
  if (keys_) out.push_back(*keys_);
  if (values_) out.push_back(*values_);
  return out;
}

// Growth adds ceil(S / step_) whole steps. Example: step_ 256, capacity 256, start 250, S 10 gives
// nSteps = (256 + 9) / 256 = 1, so the buffers are first cut to 250 positions and 256 zeros are
// appended, for a capacity of 506.
std::pair<mx::array, mx::array> KVCacheSimple::writeAt(int start, const mx::array& keys, const mx::array& values) {
  // keys: [B, H, S, Dk], values: [B, H, S, Dv]
  detail::checkKeysValues(keys, values, "KVCacheSimple");
  if (keys_ && values_) detail::checkMatchesBuffers(keys, values, *keys_, *values_, "KVCacheSimple");
  const int S = keys.dim(2);
  if (!keys_ || !values_ || start + S > keys_->dim(2)) {
    const int B = keys.dim(0), H = keys.dim(1);
    const int nSteps = (step_ + S - 1) / step_;
    mx::array newKeys = mx::zeros({B, H, nSteps * step_, keys.dim(3)}, keys.dtype());
    mx::array newValues = mx::zeros({B, H, nSteps * step_, values.dim(3)}, values.dtype());
    if (keys_ && values_) {
      // Off a step boundary, positions from start onward are dropped before appending, so the new
      // block begins exactly at start.
      if (start % step_ != 0) {
        keys_ = detail::prefixPositions(*keys_, start);
        values_ = detail::prefixPositions(*values_, start);
      }
      mx::array grownKeys = mx::concatenate({*keys_, newKeys}, 2);
      mx::array grownValues = mx::concatenate({*values_, newValues}, 2);
      keys_ = std::move(grownKeys);
      values_ = std::move(grownValues);
    } else {
      keys_ = std::move(newKeys);
      values_ = std::move(newValues);
    }
  }
  // Rvalue writes: no copy while nothing else holds the buffers.
  keys_ = detail::writePositions(std::move(*keys_), keys, start);
  values_ = detail::writePositions(std::move(*values_), values, start);
  const int end = start + S;
  // The views cover positions 0 ..< start + S, so callers get everything cached so far, not just
  // the new positions.
  return {detail::slicePositions(*keys_, 0, end), detail::slicePositions(*values_, 0, end)};
}

// Consecutive calls append. Example: offset 3 and S 1 write position 3, return 4 positions and
// leave offset at 4.
std::pair<mx::array, mx::array> KVCacheSimple::update(const mx::array& keys, const mx::array& values) {
  auto result = writeAt(offset_, keys, values);
  offset_ += keys.dim(2);
  return result;
}

std::vector<mx::array> KVCacheSimple::state() const {
  if (!keys_ || !values_) return {};
  // A full buffer is returned whole, without slicing.
  if (offset_ == keys_->dim(2)) return {*keys_, *values_};
  return {detail::prefixPositions(*keys_, offset_), detail::prefixPositions(*values_, offset_)};
}

// The capacity becomes exactly the arrays' length, so the next update() grows the buffers. The
// values' length is not checked against the keys'.
void KVCacheSimple::setState(std::vector<mx::array> state) {
  if (state.size() != 2) detail::stopWithProgrammingFault("KVCacheSimple state must have exactly 2 arrays (keys, values)");
  keys_ = std::move(state[0]);
  values_ = std::move(state[1]);
  offset_ = keys_->dim(2);
}

// Only offset_ moves. Example: offset 5 and n 8 trim 5 and return 5, while a negative n trims 0.
int KVCacheSimple::trim(int n) {
  const int k = std::clamp(n, 0, offset_);
  offset_ -= k;
  return k;
}

// A source without buffers leaves the target untouched; otherwise each prefix array is copied
// fresh, so the two caches never share storage.
void KVCacheSimple::copyStateInto(KVCacheSimple& target) const {
  auto saved = state();
  if (saved.empty()) return;
  for (auto& a : saved) a = detail::freshCopy(a);
  target.setState(std::move(saved));
}

std::shared_ptr<KVCache> KVCacheSimple::copy() const {
  auto out = std::make_shared<KVCacheSimple>();
  // step_ is set before the state so later growth in the copy uses the same block size.
  out->step_ = step_;
  copyStateInto(*out);
  return out;
}

// Without buffers, this returns an empty quantized cache with the unresolved groupSize and the
// same offset. Otherwise only the filled prefix is quantized, with a group size resolved against
// both head dims, and the keys' quantized parts come before the values' in the state list.
std::shared_ptr<QuantizedKVCache> KVCacheSimple::toQuantized(int groupSize, int bits) const {
  if (!keys_ || !values_) {
    auto out = std::make_shared<QuantizedKVCache>(groupSize, bits, mx::QuantizationMode::affine);
    out->setOffset(offset_);
    return out;
  }
  mx::array k = detail::prefixPositions(*keys_, offset_);
  mx::array v = detail::prefixPositions(*values_, offset_);
  auto g = resolvedKVQuantizationGroupSize(groupSize, k.dim(3), v.dim(3));
  if (!g) throw KVCacheError(kvQuantizationGroupSizeMessage(groupSize, k.dim(3), v.dim(3)));
  auto out = std::make_shared<QuantizedKVCache>(*g, bits, mx::QuantizationMode::affine);
  out->setOffset(offset_);
  std::vector<mx::array> parts = mx::quantize(k, *g, bits, mx::QuantizationMode::affine);
  for (auto& p : mx::quantize(v, *g, bits, mx::QuantizationMode::affine)) parts.push_back(std::move(p));
  out->setState(std::move(parts));
  return out;
}

std::string KVCacheSimple::debugDescription() const {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  return "KVCacheSimple " + std::string(address) + ", offset: " + std::to_string(offset_) +
         ", step: " + std::to_string(step_) + ", keys: " + (keys_ ? detail::shapeText(*keys_) : "-") +
         ", values: " + (values_ ? detail::shapeText(*values_) : "-");
}

}  // namespace orvane

/*
 * Keeps a bounded attention cache: at most maxCacheSize_ positions, the first keep_ of which are
 * never evicted once the ring is full. idx_ is the next write slot, offset_ the total tokens seen,
 * and wrappedFlag_ a stored answer to whether writes have wrapped back to keep_. update() fixes
 * that flag before dispatching. One-token updates write in place, growing the buffer by step_.
 * Longer updates rebuild the buffer in time order and append, possibly past capacity, which the
 * next in-place update trims back. state/metaState and setState/setMetaState round-trip these
 * fields, and trim() and makeMask() read them.
 */
#include "Libraries/OrvaneCommon/KVCache/RotatingKVCache.h"

#include <algorithm>
#include <stdexcept>

#include "Libraries/OrvaneCommon/KVCache/Detail/CacheArrays.h"
#include "Libraries/OrvaneCommon/KVCache/KVCacheError.h"
#include "Libraries/OrvaneCommon/SerialAccessContainer.h"
#include "Platform/Array/ops.h"

namespace orvane {

// Any value other than requested is written as "modelNative".
std::string_view toString(CapacityOrigin origin) {
  return origin == CapacityOrigin::requested ? "requested" : "modelNative";
}

std::optional<CapacityOrigin> capacityOriginFromString(std::string_view text) {
  if (text == "modelNative") return CapacityOrigin::modelNative;
  if (text == "requested") return CapacityOrigin::requested;
  return std::nullopt;
}

// For example, maxSize 4 with keep 4 is refused, since no slot would be left to rotate.
RotatingKVCache::RotatingKVCache(int maxSize, int keep, int step) : keep_(keep), maxCacheSize_(maxSize), step_(step) {
  if (maxSize < 1 || keep < 0 || keep >= maxSize || step < 1) {
    throw std::invalid_argument("[RotatingKVCache] A rotating cache needs a capacity of at least 1 above the " +
                                std::string("preserved prefix and a positive step; got maxSize ") +
                                std::to_string(maxSize) + ", keep " + std::to_string(keep) + ", step " +
                                std::to_string(step) + ".");
  }
}

// A stored flag wins. Otherwise writes count as wrapped when idx_ is below both capacity() and
// offset_: with capacity 8, offset 10 and idx 3, slots after 3 hold older tokens.
bool RotatingKVCache::wrapped() const {
  if (wrappedFlag_) return *wrappedFlag_;
  const int c = capacity();
  return idx_ < c && idx_ < offset_;
}

// The preserved prefix can never exceed the positions actually held.
int RotatingKVCache::keepCount() const {
  const int held = wrapped() ? capacity() : std::min(idx_, capacity());
  return std::min(keep_, held);
}

std::vector<mx::array> RotatingKVCache::innerState() const {
  std::vector<mx::array> out;
  if (keys_) out.push_back(*keys_);
  if (values_) out.push_back(*values_);
  return out;
}

// Drops trimSize positions right after the kept prefix, then appends. For 10 positions, keep 2 and
// trimSize 3, positions 0-1 and 5-9 stay.
mx::array RotatingKVCache::trim(int trimSize, const mx::array& v, const std::optional<mx::array>& append) const {
  std::vector<mx::array> pieces;
  if (trimSize > 0) {
    pieces.push_back(detail::slicePositions(v, 0, keep_));
    pieces.push_back(detail::slicePositions(v, keep_ + trimSize, v.dim(2)));
  } else {
    pieces.push_back(v);
  }
  if (append) pieces.push_back(*append);
  if (pieces.size() == 1) return pieces.front();
  return mx::concatenate(std::move(pieces), 2);
}

// For a wrapped buffer of 8 with keep 2 and idx 5, the order is slots 0-1, then 5-7 (oldest), then
// 2-4 (newest). An unwrapped buffer is cut to its first idx_ slots.
mx::array RotatingKVCache::temporalOrder(const mx::array& v) const {
  const int c = v.dim(2);
  if (idx_ == c) return v;
  if (wrapped()) {
    // [prefix, oldest .. end of ring, keep .. newest]
    return mx::concatenate({detail::slicePositions(v, 0, keep_), detail::slicePositions(v, idx_, c),
                            detail::slicePositions(v, keep_, idx_)},
                           2);
  }
  return detail::slicePositions(v, 0, idx_);
}

// Keeps the prefix plus the newest positions, up to `tail` in all. For length 20, keep 4 and tail
// 10, positions 0-3 and 14-19 remain. A tail of 0 or less leaves only the prefix, and with keep 0
// that is nothing.
std::optional<std::pair<mx::array, mx::array>> RotatingKVCache::logicalView(int tail) const {
  if (!keys_ || !values_) return std::nullopt;
  mx::array k = temporalOrder(*keys_);
  mx::array v = temporalOrder(*values_);
  const int length = k.dim(2);
  const int t = tail <= 0 ? 0 : std::min(tail, length);
  const int kept = std::max(std::min(length, keep_), t);
  const int cut = length - kept;
  if (cut > 0 && keep_ == 0)
    return std::make_pair(detail::slicePositions(k, cut, length), detail::slicePositions(v, cut, v.dim(2)));
  if (cut > 0) return std::make_pair(trim(cut, k), trim(cut, v));
  return std::make_pair(std::move(k), std::move(v));
}

std::pair<mx::array, mx::array> RotatingKVCache::update(const mx::array& keys, const mx::array& values) {
  // The flag is fixed before either path changes idx_, since wrapped() derives its answer from
  // idx_ when no flag is stored.
  wrappedFlag_ = wrapped();
  if (keys.dim(2) == 1) return updateInPlace(keys, values);
  return updateConcat(keys, values);
}

std::pair<mx::array, mx::array> RotatingKVCache::updateInPlace(const mx::array& keys, const mx::array& values) {
  // keys: [B, H, S, Dk], values: [B, H, S, Dv]
  detail::checkKeysValues(keys, values, "RotatingKVCache");
  if (keys_ && values_) detail::checkMatchesBuffers(keys, values, *keys_, *values_, "RotatingKVCache");
  const int S = keys.dim(2);
  int c = capacity();
  // The buffer grows only while unwrapped and full below the maximum, by at most step_. For
  // maximum 1000, step 256 and capacity 768 it grows by 232.
  if (!keys_ || !values_ || (!wrapped() && idx_ >= c && c < maxCacheSize_)) {
    const int grow = std::min(maxCacheSize_ - c, step_);
    const int B = keys.dim(0), H = keys.dim(1);
    mx::array newKeys = mx::zeros({B, H, grow, keys.dim(3)}, keys.dtype());
    mx::array newValues = mx::zeros({B, H, grow, values.dim(3)}, values.dtype());
    if (keys_ && values_) {
      mx::array grownKeys = mx::concatenate({*keys_, newKeys}, 2);
      mx::array grownValues = mx::concatenate({*values_, newValues}, 2);
      keys_ = std::move(grownKeys);
      values_ = std::move(grownValues);
    } else {
      keys_ = std::move(newKeys);
      values_ = std::move(newValues);
    }
    c = capacity();
  }
  // A buffer longer than the maximum can only come from updateConcat. Cutting the positions right
  // after the prefix and restarting at keep_ returns it to ring form.
  const int t = c - maxCacheSize_;
  if (t > 0) {
    // A long prefill left more than the capacity: keep the prefix and the newest.
    keys_ = trim(t, *keys_);
    values_ = trim(t, *values_);
    idx_ = keep_;
    wrappedFlag_ = true;
  } else if (idx_ == maxCacheSize_) {
    idx_ = keep_;
    wrappedFlag_ = true;
  }
  keys_ = detail::writePositions(std::move(*keys_), keys, idx_);
  values_ = detail::writePositions(std::move(*values_), values, idx_);
  offset_ += S;
  idx_ += S;
  // Until the ring wraps or fills, only the written slots are returned.
  if (!wrapped() && idx_ < capacity())
    return {detail::slicePositions(*keys_, 0, idx_), detail::slicePositions(*values_, 0, idx_)};
  return {*keys_, *values_};
}

std::pair<mx::array, mx::array> RotatingKVCache::updateConcat(const mx::array& keys, const mx::array& values) {
  detail::checkKeysValues(keys, values, "RotatingKVCache");
  if (keys_ && values_) detail::checkMatchesBuffers(keys, values, *keys_, *values_, "RotatingKVCache");
  if (keys_ && values_) {
    // Time order lets the append go on the end.
    mx::array orderedKeys = temporalOrder(*keys_);
    mx::array orderedValues = temporalOrder(*values_);
    idx_ = orderedKeys.dim(2);
    // At most maxCacheSize - 1 earlier positions stay in front of the new ones.
    const int t = idx_ - maxCacheSize_ + 1;
    keys_ = trim(t, orderedKeys, keys);
    values_ = trim(t, orderedValues, values);
  } else {
    keys_ = keys;
    values_ = values;
  }
  offset_ += keys.dim(2);
  idx_ = keys_->dim(2);
  // The rebuilt buffer is in time order with idx_ at its end, so it is unwrapped.
  wrappedFlag_ = false;
  return {*keys_, *values_};
}

// An unfilled ring is saved cut to idx_, and a wrapped or full one as stored, in ring order.
std::vector<mx::array> RotatingKVCache::state() const {
  if (!keys_ || !values_) return {};
  if (!wrapped() && idx_ < capacity())
    return {detail::slicePositions(*keys_, 0, idx_), detail::slicePositions(*values_, 0, idx_)};
  return {*keys_, *values_};
}

void RotatingKVCache::setState(std::vector<mx::array> state) {
  if (state.size() != 2) detail::stopWithProgrammingFault("RotatingKVCache state must have exactly 2 arrays");
  keys_ = std::move(state[0]);
  values_ = std::move(state[1]);
}

// All seven values are always written, including the capacity origin and the current wrapped
// state.
std::vector<std::string> RotatingKVCache::metaState() const {
  return {std::to_string(keep_), std::to_string(maxCacheSize_), std::to_string(step_), std::to_string(offset_),
          std::to_string(idx_),  std::string(toString(capacityOrigin_)), wrapped() ? "true" : "false"};
}

void RotatingKVCache::setMetaState(std::vector<std::string> metaState) {
  if (metaState.size() < 5 || metaState.size() > 7)
    detail::stopWithProgrammingFault("RotatingKVCache metaState must have 5 to 7 values");
  auto keep = detail::parseDecimal(metaState[0]);
  auto step = detail::parseDecimal(metaState[2]);
  auto offset = detail::parseDecimal(metaState[3]);
  auto idx = detail::parseDecimal(metaState[4]);
  if (!keep || !step || !offset || !idx)
    detail::stopWithProgrammingFault("Failed to convert metaState values to integers");
  if (metaState[1] == "None")
    detail::stopWithProgrammingFault(
        "RotatingKVCache requires a non-nil maxSize. Cannot load cache with maxSize=None.");
  auto maxSize = detail::parseDecimal(metaState[1]);
  if (!maxSize) detail::stopWithProgrammingFault("Failed to convert maxCacheSize '" + metaState[1] + "' to integer");
  // Five values imply a modelNative origin and no stored flag, so wrapped() derives the state from
  // idx_ and offset_.
  std::optional<CapacityOrigin> origin = CapacityOrigin::modelNative;
  std::optional<bool> wrappedFlag;
  if (metaState.size() >= 6) {
    origin = capacityOriginFromString(metaState[5]);
    if (!origin) detail::stopWithProgrammingFault("Invalid RotatingKVCache capacity origin '" + metaState[5] + "'");
  }
  if (metaState.size() == 7) {
    if (metaState[6] == "true") wrappedFlag = true;
    else if (metaState[6] == "false") wrappedFlag = false;
    else detail::stopWithProgrammingFault("Invalid RotatingKVCache wrapped flag '" + metaState[6] + "'");
  }
  // Fields are assigned only after every value has parsed.
  keep_ = *keep;
  maxCacheSize_ = *maxSize;
  step_ = *step;
  offset_ = *offset;
  idx_ = *idx;
  capacityOrigin_ = *origin;
  wrappedFlag_ = wrappedFlag;
}

int RotatingKVCache::trim(int n) {
  if (n <= 0 || !keys_ || !values_) return 0;
  wrappedFlag_ = wrapped();
  const int c = capacity();
  // These are the positions actually held.
  const int physical = *wrappedFlag_ ? c : idx_;
  // Once positions have been dropped the preserved prefix is never taken back.
  const int protectedCount = physical < offset_ ? std::min(physical, keep_) : 0;
  const int available = physical - protectedCount;
  if (available <= 0) return 0;
  const int k = std::min(available, n);
  const int newLength = physical - k;
  // A wrapped or oversized buffer is put in time order and cut. Otherwise moving idx_ is enough,
  // since later writes overwrite the rest.
  if (*wrappedFlag_ || c > maxCacheSize_) {
    mx::array orderedKeys = temporalOrder(*keys_);
    mx::array orderedValues = temporalOrder(*values_);
    keys_ = detail::slicePositions(orderedKeys, 0, newLength);
    values_ = detail::slicePositions(orderedValues, 0, newLength);
  }
  idx_ = newLength;
  offset_ -= k;
  // After the cut the buffer is in time order, so it is unwrapped.
  wrappedFlag_ = false;
  return k;
}

ScaledDotProductAttentionMaskMode RotatingKVCache::makeMask(int n, std::optional<int> windowSize,
                                                            bool returnArray) const {
  const bool isWrapped = wrapped();
  if (n >= 2) {
    const int window = windowSize.value_or(maxCacheSize_);
    // The start is capped at maxCacheSize_ - 1. For maximum 4096, idx 100 and n 50, the default
    // window covers 150 positions, so the plain causal mode is returned.
    const int start = std::min(isWrapped ? maxCacheSize_ : idx_, maxCacheSize_ - 1);
    if (window < n + start || returnArray)
      return ScaledDotProductAttentionMaskMode::array(createCausalMask(n, start, window));
    return ScaledDotProductAttentionMaskMode::causal();
  }
  if (!windowSize) return ScaledDotProductAttentionMaskMode::none();
  const int w = *windowSize;
  // A one-token step needs a mask only when the window is smaller than the ring and at least w
  // tokens have been seen.
  if (offset_ >= w && w < maxCacheSize_) {
    // The mask spans the slots being attended, including the one the new token will fill.
    const int h = isWrapped ? maxCacheSize_ : (idx_ < maxCacheSize_ ? idx_ + 1 : maxCacheSize_);
    // The last w of h positions, rolled so the window ends at the new token's slot.
    const int shift = (idx_ < maxCacheSize_ ? idx_ : 0) + 1;
    mx::array mask = mx::array::empty({h}, mx::bool_);
    bool* out = mask.data<bool>();
    for (int i = 0; i < h; ++i) {
      // Unwrapped, with idx 5, maximum 16 and w 4: h = 6 and shift = 6, so source = i and slots
      // 2-5 are true, ending at slot 5 where the new token goes.
      const int source = ((i - shift) % h + h) % h;
      out[i] = source >= h - w;
    }
    return ScaledDotProductAttentionMaskMode::array(std::move(mask));
  }
  return ScaledDotProductAttentionMaskMode::none();
}

std::shared_ptr<KVCache> RotatingKVCache::copy() const {
  // state() is cut for an unfilled ring, and each array is freshly copied. setMetaState then
  // restores offset, idx, origin and the wrapped state from this cache.
  auto out = std::make_shared<RotatingKVCache>(maxCacheSize_, keep_, step_);
  auto saved = state();
  if (!saved.empty()) {
    for (auto& a : saved) a = detail::freshCopy(a);
    out->setState(std::move(saved));
  }
  out->setMetaState(metaState());
  return out;
}

std::string RotatingKVCache::debugDescription() const {
  return "RotatingKVCache offset: " + std::to_string(offset_) + ", maxSize: " + std::to_string(maxCacheSize_) +
         ", keep: " + std::to_string(keep_) + ", idx: " + std::to_string(idx_) +
         ", wrapped: " + (wrapped() ? "true" : "false");
}

// Always throws, whatever the group size and bits.
std::shared_ptr<KVCache> RotatingKVCache::toQuantized(int, int) const {
  throw KVCacheError(
      "RotatingKVCache quantization is not implemented because its temporal ordering requires dedicated handling.");
}

}  // namespace orvane

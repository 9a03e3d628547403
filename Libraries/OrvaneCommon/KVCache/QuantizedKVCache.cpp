/*
 * Stores keys and values as quantized (packed, scales, optional biases) triples and runs attention
 * on them without dequantizing. Buffers grow in blocks of step_ positions along axis -2. offset_
 * counts the filled positions, so reads, state() and prefix views are cut to it, and trim() only
 * moves offset_. updateQuantized quantizes each incoming block and writes it at offset_. The group
 * size may be adjusted on the very first write. quantizedScaledDotProductAttention folds query
 * heads that share a key/value head into one product. product() goes head by head only when a
 * buffer view is strided.
 */
#include "Libraries/OrvaneCommon/KVCache/QuantizedKVCache.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "Libraries/OrvaneCommon/KVCache/Detail/CacheArrays.h"
#include "Libraries/OrvaneCommon/KVCache/Detail/MaskApply.h"
#include "Libraries/OrvaneCommon/KVCache/KVCacheError.h"
#include "Libraries/OrvaneCommon/KVCache/KVCacheSimple.h"
#include "Libraries/OrvaneCommon/SerialAccessContainer.h"
#include "Platform/Array/ops.h"
#include "Platform/Concurrency/WorkerPool.h"

namespace orvane {

namespace {

// Parts are [B, H, S, ...], so positions sit on the second-to-last axis.
constexpr int kPositionAxis = -2;

// quantize() returns two arrays, or three when it produces biases. The parts are moved out, so the
// input vector is left hollow.
QuantizedTensor fromParts(std::vector<mx::array>&& parts) {
  QuantizedTensor t{std::move(parts[0]), std::move(parts[1]), std::nullopt};
  if (parts.size() > 2) t.biases = std::move(parts[2]);
  return t;
}

// Every part of t extended by `positions` zero positions along axis -2.
void extend(QuantizedTensor& t, int positions) {
  // Only the position axis is replaced. A part [1,8,256,16] grown by 256 becomes [1,8,512,16] of
  // zeros appended after the existing positions.
  auto grow = [positions](mx::array& p) {
    mx::Shape shape(p.shape().begin(), p.shape().end());
    shape[shape.size() - 2] = positions;
    mx::array block = mx::zeros(shape, p.dtype());
    p = mx::concatenate({std::move(p), std::move(block)}, kPositionAxis);
  };
  grow(t.wq);
  grow(t.scales);
  if (t.biases) grow(*t.biases);
}

// Writes each part of src at position `start` of dst. Biases are written only when both tensors
// carry them.
void writeInto(QuantizedTensor& dst, const QuantizedTensor& src, int start) {
  dst.wq = detail::writePositions(std::move(dst.wq), src.wq, start, kPositionAxis);
  dst.scales = detail::writePositions(std::move(dst.scales), src.scales, start, kPositionAxis);
  if (dst.biases && src.biases)
    dst.biases = detail::writePositions(std::move(*dst.biases), *src.biases, start, kPositionAxis);
}

}  // namespace

QuantizedTensor QuantizedTensor::prefix(int n) const {
  QuantizedTensor out{detail::prefixPositions(wq, n, kPositionAxis), detail::prefixPositions(scales, n, kPositionAxis),
                      std::nullopt};
  if (biases) out.biases = detail::prefixPositions(*biases, n, kPositionAxis);
  return out;
}

std::vector<mx::array> QuantizedTensor::parts() const {
  std::vector<mx::array> out{wq, scales};
  if (biases) out.push_back(*biases);
  return out;
}

QuantizedKVCache::QuantizedKVCache(int groupSize, int bits, mx::QuantizationMode mode)
    : groupSize_(groupSize), bits_(bits), mode_(mode) {}

// Quantizing real zeros in affine mode gives packed, scale and bias buffers whose layouts match
// those quantize() gives for live keys.
QuantizedTensor QuantizedKVCache::initQuant(int dim, const mx::Shape& shape, mx::Dtype dtype) const {
  mx::Shape full(shape.begin(), shape.end());
  full.push_back(dim);
  return fromParts(mx::quantize(mx::zeros(full, dtype), groupSize_, bits_, mx::QuantizationMode::affine));
}

// Absent until both buffers exist. Otherwise both are views cut to offset_, never including unused
// capacity.
std::optional<std::pair<QuantizedTensor, QuantizedTensor>> QuantizedKVCache::getQuantizedState() const {
  if (!keys_ || !values_) return std::nullopt;
  return std::make_pair(keys_->prefix(offset_), values_->prefix(offset_));
}

std::pair<QuantizedTensor, QuantizedTensor> QuantizedKVCache::updateQuantized(const mx::array& keys,
                                                                              const mx::array& values) {
  // keys: [B, H, S, Dk], values: [B, H, S, Dv]
  detail::checkKeysValues(keys, values, "QuantizedKVCache");
  // A non-empty cache only accepts blocks with its own batch and head counts.
  if (keys_ && values_ &&
      (keys_->wq.ndim() != 4 || values_->wq.ndim() != 4 || keys_->wq.dim(0) != keys.dim(0) ||
       keys_->wq.dim(1) != keys.dim(1) || values_->wq.dim(0) != values.dim(0) || values_->wq.dim(1) != values.dim(1))) {
    throw std::invalid_argument("[QuantizedKVCache] Keys " + detail::shapeText(keys) +
                                " do not match the cached batch and heads " + detail::shapeText(keys_->wq) + ".");
  }
  const int B = keys.dim(0), H = keys.dim(1), S = keys.dim(2);
  const int dk = keys.dim(3), dv = values.dim(3);
  const int previous = offset_;
  // The group size is adopted only before anything is stored, so packed data never mixes group
  // sizes. With 64 requested and head dims 96, only 32 divides both, so the cache switches to 32.
  auto g = resolvedKVQuantizationGroupSize(groupSize_, dk, dv);
  if (!g) throw KVCacheError(kvQuantizationGroupSizeMessage(groupSize_, dk, dv));
  if (*g != groupSize_ && !keys_ && !values_ && offset_ == 0) groupSize_ = *g;

  // Growth happens when no buffers exist yet or the new block would run past the buffer length.
  if (!keys_ || previous + S > keys_->wq.dim(kPositionAxis)) {
    // The block length is rounded up to whole steps: S = 300 with step 256 gives 512.
    const int newSteps = ((step_ + S - 1) / step_) * step_;
    if (keys_ && values_) {
      // After a trim the buffer may hold stale positions past `previous`. Cutting to `previous`
      // first places the added capacity right after the filled part, so the buffer then has
      // previous + newSteps >= previous + S positions.
      if (previous % step_ != 0) {
        keys_ = keys_->prefix(previous);
        values_ = values_->prefix(previous);
      }
      extend(*keys_, newSteps);
      extend(*values_, newSteps);
    } else {
      const mx::Shape shape{B, H, newSteps};
      keys_ = initQuant(dk, shape, keys.dtype());
      values_ = initQuant(dv, shape, values.dtype());
    }
  }
  if (!keys_ || !values_) detail::stopWithProgrammingFault("Quantized cache not properly initialized");
  // New blocks are quantized with the same group size and bits as the stored ones before being
  // written at the old offset.
  const QuantizedTensor newKeys = fromParts(mx::quantize(keys, groupSize_, bits_, mx::QuantizationMode::affine));
  const QuantizedTensor newValues = fromParts(mx::quantize(values, groupSize_, bits_, mx::QuantizationMode::affine));
  writeInto(*keys_, newKeys, previous);
  writeInto(*values_, newValues, previous);
  offset_ = previous + S;
  return {keys_->prefix(offset_), values_->prefix(offset_)};
}

// offset_ is copied even when there are no buffers, so an empty result still reports the token
// count. mode_ is used for dequantizing.
std::shared_ptr<KVCacheSimple> QuantizedKVCache::toUnquantized() const {
  auto out = std::make_shared<KVCacheSimple>();
  out->setOffset(offset_);
  if (!keys_ || !values_) return out;
  const QuantizedTensor k = keys_->prefix(offset_);
  const QuantizedTensor v = values_->prefix(offset_);
  out->setState({mx::dequantize(k.wq, k.scales, k.biases, groupSize_, bits_, mode_),
                 mx::dequantize(v.wq, v.scales, v.biases, groupSize_, bits_, mode_)});
  return out;
}

// Unlike state(), these are the whole buffers, including capacity past offset_.
std::vector<mx::array> QuantizedKVCache::innerState() const {
  std::vector<mx::array> out;
  if (keys_)
    for (auto& p : keys_->parts()) out.push_back(std::move(p));
  if (values_)
    for (auto& p : values_->parts()) out.push_back(std::move(p));
  return out;
}

std::pair<mx::array, mx::array> QuantizedKVCache::update(const mx::array&, const mx::array&) {
  detail::stopWithProgrammingFault("`update` was called on `QuantizedKVCache`. Use `updateQuantized` instead.");
}

// Keys' parts come first, then values' parts. A buffer is cut only when it is longer than offset_.
std::vector<mx::array> QuantizedKVCache::state() const {
  if (!keys_ || !values_) return {};
  const bool cut = offset_ < keys_->wq.dim(kPositionAxis);
  std::vector<mx::array> out = cut ? keys_->prefix(offset_).parts() : keys_->parts();
  for (auto& p : cut ? values_->prefix(offset_).parts() : values_->parts()) out.push_back(std::move(p));
  return out;
}

// Six arrays are read as triples with biases and four as pairs without. Any other count stops the
// process.
void QuantizedKVCache::setState(std::vector<mx::array> state) {
  if (state.size() == 6) {
    keys_ = QuantizedTensor{std::move(state[0]), std::move(state[1]), std::move(state[2])};
    values_ = QuantizedTensor{std::move(state[3]), std::move(state[4]), std::move(state[5])};
  } else if (state.size() == 4) {
    keys_ = QuantizedTensor{std::move(state[0]), std::move(state[1]), std::nullopt};
    values_ = QuantizedTensor{std::move(state[2]), std::move(state[3]), std::nullopt};
  } else {
    detail::stopWithProgrammingFault(
        "QuantizedKVCache state must have exactly 6 or 4 arrays (3/2 for keys, 3/2 for values)");
  }
}

std::vector<std::string> QuantizedKVCache::metaState() const {
  return {std::to_string(step_), std::to_string(offset_), std::to_string(groupSize_), std::to_string(bits_)};
}

// Only offset, group size and bits are read back; metaState[0] leaves step_ as it is.
void QuantizedKVCache::setMetaState(std::vector<std::string> metaState) {
  if (metaState.size() != 4) detail::stopWithProgrammingFault("QuantizedKVCache metaState must have exactly 4 values");
  auto offset = detail::parseDecimal(metaState[1]);
  auto groupSize = detail::parseDecimal(metaState[2]);
  auto bits = detail::parseDecimal(metaState[3]);
  if (!offset || !groupSize || !bits)
    detail::stopWithProgrammingFault("Failed to convert QuantizedKVCache metaState values to integers");
  offset_ = *offset;
  groupSize_ = *groupSize;
  bits_ = *bits;
}

// The buffers are untouched, and later writes overwrite the dropped positions. Trimming 15 from
// offset 10 removes 10 and returns 10.
int QuantizedKVCache::trim(int n) {
  const int k = std::clamp(n, 0, offset_);
  offset_ -= k;
  return k;
}

// state() is already cut to offset_. Each array is freshly copied so the copy shares no buffer,
// and setMetaState follows setState so offset and group size come from this cache.
std::shared_ptr<KVCache> QuantizedKVCache::copy() const {
  auto out = std::make_shared<QuantizedKVCache>(groupSize_, bits_, mode_);
  auto saved = state();
  if (!saved.empty()) {
    for (auto& a : saved) a = detail::freshCopy(a);
    out->setState(std::move(saved));
  }
  out->setMetaState(metaState());
  return out;
}

// Requests below 1 count as 1. With 48 requested and head dims 128, 32 and 64 are both 16 away, so
// 32 wins. With dims 96 and 80 no candidate divides both and the result is absent.
std::optional<int> resolvedKVQuantizationGroupSize(int requested, int keyHeadDim, int valueHeadDim) {
  const int target = requested < 1 ? 1 : requested;
  std::optional<int> best;
  for (int candidate : {32, 64, 128}) {
    if (keyHeadDim % candidate != 0 || valueHeadDim % candidate != 0) continue;
    // Candidates ascend, so a strict comparison keeps the smaller on a tie.
    if (!best || std::abs(candidate - target) < std::abs(*best - target)) best = candidate;
  }
  return best;
}

std::string kvQuantizationGroupSizeMessage(int requested, int keyHeadDim, int valueHeadDim) {
  return "KV cache quantization requires head dimensions divisible by one of the supported group sizes (32, 64, "
         "128). Requested group size: " +
         std::to_string(requested) + ". Key head dim: " + std::to_string(keyHeadDim) +
         ". Value head dim: " + std::to_string(valueHeadDim) + ".";
}

namespace {

// A part counts as dense only if it is row-contiguous. Any strided part, such as a prefix view of
// a larger buffer, routes the product through the per-head path.
bool dense(const QuantizedTensor& t) {
  return t.wq.flags().row_contiguous && t.scales.flags().row_contiguous &&
         (!t.biases || t.biases->flags().row_contiguous);
}

// Each part is sliced to one batch entry and one head, keeping four axes: [1, 1, N, ...].
QuantizedTensor headOf(const QuantizedTensor& t, int b, int h) {
  auto one = [b, h](const mx::array& p) {
    return mx::slice(p, {b, h, 0, 0}, {b + 1, h + 1, p.dim(2), p.dim(3)});
  };
  QuantizedTensor out{one(t.wq), one(t.scales), std::nullopt};
  if (t.biases) out.biases = one(*t.biases);
  return out;
}

// x: [B, Hkv, M, K] against packed [B, Hkv, N, ...] per head. The filled part
// of one head of a cache buffer is dense even where the whole prefix view is
// strided, so nothing is copied on the way into the product. Heads run in
// parallel when there are enough of them, else each product splits its rows.
mx::array perHeadProduct(const mx::array& x, const QuantizedTensor& w, bool transpose, int groupSize, int bits,
                         mx::QuantizationMode mode) {
  // Results are indexed i = b * hkv + h, so each batch entry's heads are adjacent when reassembled
  // below.
  const int B = x.dim(0), hkv = x.dim(1);
  const size_t heads = size_t(B) * size_t(hkv);
  std::vector<mx::array> results(heads);
  auto run = [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const int b = int(i / size_t(hkv)), h = int(i % size_t(hkv));
      const QuantizedTensor wh = headOf(w, b, h);
      const mx::array xh = mx::slice(x, {b, h, 0, 0}, {b + 1, h + 1, x.dim(2), x.dim(3)});
      results[i] = mx::quantized_matmul(xh, wh.wq, wh.scales, wh.biases, transpose, groupSize, bits, mode);
    }
  };
  auto& pool = platform::WorkerPool::shared();
  // Heads are spread over the pool only when there is at least one per thread. Otherwise they run
  // in this thread.
  if (heads >= pool.threadCount())
    pool.parallelFor(heads, 1, run);
  else
    run(0, heads);
  // The heads of each batch entry are joined on axis 1 and the entries on axis 0, skipping
  // concatenate when there is only one piece.
  std::vector<mx::array> rows;
  rows.reserve(B);
  for (int b = 0; b < B; ++b) {
    std::vector<mx::array> row(results.begin() + ptrdiff_t(b) * hkv, results.begin() + ptrdiff_t(b + 1) * hkv);
    rows.push_back(row.size() == 1 ? row.front() : mx::concatenate(std::move(row), 1));
  }
  return rows.size() == 1 ? rows.front() : mx::concatenate(std::move(rows), 0);
}

mx::array product(const mx::array& x, const QuantizedTensor& w, bool transpose, int groupSize, int bits,
                  mx::QuantizationMode mode) {
  // The per-head path is taken only for 4-D operands with matching batch and heads, more than one
  // head in total, and a non-dense buffer. Every other case is a single quantized_matmul.
  if (x.ndim() == 4 && w.wq.ndim() == 4 && x.dim(0) == w.wq.dim(0) && x.dim(1) == w.wq.dim(1) &&
      x.dim(0) * x.dim(1) > 1 && !dense(w))
    return perHeadProduct(x, w, transpose, groupSize, bits, mode);
  return mx::quantized_matmul(x, w.wq, w.scales, w.biases, transpose, groupSize, bits, mode);
}

}  // namespace

mx::array quantizedScaledDotProductAttention(const mx::array& queries, const QuantizedTensor& quantizedKeys,
                                             const QuantizedTensor& quantizedValues, float scale,
                                             const ScaledDotProductAttentionMaskMode& mask, int groupSize, int bits,
                                             mx::QuantizationMode mode) {
  // queries: [B, Hq, L, D]; packed keys: [B, Hkv, S, D * bits / 32]
  const int B = queries.dim(0), hq = queries.dim(1), L = queries.dim(2), D = queries.dim(3);
  // The key/value head count comes from axis -3 of the packed keys.
  const int hkv = quantizedKeys.wq.dim(-3);
  // Zero key/value heads give r = 0 and reach the throw. For example, 32 query heads over 8
  // key/value heads give r = 4, while 10 over 4 are refused.
  const int r = hkv > 0 ? hq / hkv : 0;
  if (r < 1 || hq % hkv != 0) {
    throw std::invalid_argument("[quantizedScaledDotProductAttention] " + std::to_string(hq) +
                                " query heads cannot share " + std::to_string(hkv) + " key/value heads.");
  }
  // Scaling the queries first puts the softmax temperature into the scores product.
  mx::array q = mx::multiply(queries, mx::array(scale));
  // The r query heads of one key/value head become r * L rows of one product,
  // so every packed key row is read once per key/value head.
  if (r > 1) q = mx::reshape(q, {B, hkv, r * L, D});
  mx::array scores = product(q, quantizedKeys, true, groupSize, bits, mode);
  const int S = scores.dim(-1);
  // Splitting the rows back into [r, L] lets the mask line up with each query's L positions.
  if (r > 1) scores = mx::reshape(scores, {B, hkv, r, L, S});
  scores = detail::applyMask(scores, mask, r > 1);
  mx::array weights = mx::softmax(scores, -1, false);
  // The weights are folded the same way as the queries, so they can multiply the packed values in
  // one product.
  if (r > 1) weights = mx::reshape(weights, {B, hkv, r * L, S});
  mx::array out = product(weights, quantizedValues, false, groupSize, bits, mode);
  // The last axis is the value head dim, which can differ from D.
  if (r > 1) out = mx::reshape(out, {B, hq, L, out.dim(-1)});
  return out;
}

}  // namespace orvane

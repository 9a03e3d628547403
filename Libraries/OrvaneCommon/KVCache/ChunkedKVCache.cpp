/*
 * Extends the simple growing cache with a moving start. maybeTrimFront slices old positions off
 * the front of the buffers and raises startPosition, while writes, trims and saved state all use
 * the buffer-relative position offset - startPosition. Meta state carries the chunk size and the
 * start, so a restore can rebuild the absolute offset.
 */
#include "Libraries/OrvaneCommon/KVCache/ChunkedKVCache.h"

#include <algorithm>

#include "Libraries/OrvaneCommon/KVCache/Detail/CacheArrays.h"
#include "Libraries/OrvaneCommon/SerialAccessContainer.h"

namespace orvane {

ChunkedKVCache::ChunkedKVCache(std::optional<int> chunkSize) : chunkSize_(chunkSize) {}

void ChunkedKVCache::maybeTrimFront() {
  if (!keys_ || !chunkSize_) return;
  const int capacity = keys_->dim(2);
  if (capacity < *chunkSize_) return;
  // The cut counts from the capacity, which may include unfilled room; it
  // never reaches past the filled part, so the next write position stays >= 0.
  const int filled = offset_ - startPosition_;
  // Example: capacity 300, chunk 256, offset 290 and start 0 give filled 290 and cut 44. The start
  // becomes 44 and the buffers keep positions 44 to 299, leaving 246 filled.
  const int cut = std::min(capacity - *chunkSize_, std::max(filled, 0));
  if (cut == 0) return;
  startPosition_ += cut;
  keys_ = detail::slicePositions(*keys_, cut, capacity);
  if (values_) values_ = detail::slicePositions(*values_, cut, values_->dim(2));
}

std::pair<mx::array, mx::array> ChunkedKVCache::update(const mx::array& keys, const mx::array& values) {
  // Writes land at the buffer-relative position while offset advances in absolute positions.
  auto result = writeAt(offset_ - startPosition_, keys, values);
  offset_ += keys.dim(2);
  return result;
}

int ChunkedKVCache::trim(int n) {
  // Only filled positions can be taken back: with 10 filled, trim(15) returns 10, and a negative n
  // trims nothing.
  const int k = std::clamp(n, 0, std::max(offset_ - startPosition_, 0));
  offset_ -= k;
  return k;
}

std::vector<mx::array> ChunkedKVCache::state() const {
  if (!keys_ || !values_) return {};
  const int filled = offset_ - startPosition_;
  return {detail::prefixPositions(*keys_, filled), detail::prefixPositions(*values_, filled)};
}

void ChunkedKVCache::setState(std::vector<mx::array> state) {
  KVCacheSimple::setState(std::move(state));
  // Shifts the restored offset by startPosition so it counts absolute positions.
  offset_ += startPosition_;
}

std::vector<std::string> ChunkedKVCache::metaState() const {
  return {chunkSize_ ? std::to_string(*chunkSize_) : std::string("None"), std::to_string(startPosition_)};
}

void ChunkedKVCache::setMetaState(std::vector<std::string> metaState) {
  if (metaState.size() != 2) detail::stopWithProgrammingFault("ChunkedKVCache metaState must have exactly 2 values");
  // An unparsable chunk size becomes none, and an unparsable start becomes 0.
  chunkSize_ = metaState[0] == "None" ? std::nullopt : detail::parseDecimal(metaState[0]);
  const int start = detail::parseDecimal(metaState[1]).value_or(0);
  // offset stays the absolute count of the positions the buffers hold.
  offset_ += start - startPosition_;
  startPosition_ = start;
}

std::shared_ptr<KVCache> ChunkedKVCache::copy() const {
  auto out = std::make_shared<ChunkedKVCache>(chunkSize_);
  out->step_ = step_;
  // Meta state goes first so the start is in place before the arrays are copied. Offset is
  // assigned last, overriding any shift the earlier steps made.
  out->setMetaState(metaState());
  copyStateInto(*out);
  out->offset_ = offset_;
  return out;
}

}  // namespace orvane

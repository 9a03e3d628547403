/*
 * Implements the slot store of recurrent and state-space layers, plus a two-slot variant that
 * keeps one rollback checkpoint. Slots are optional arrays, and state() and setState() carry only
 * the present ones. metaState() therefore records the slot count and which indices were present,
 * and restoreFromMetaState() uses that record to put each array back at its own index. Padding and
 * lengths are per-row integer vectors: the constructor and prepare() set them, advance() shifts
 * them, filter() and extend() reorder or join them with the slot rows, and finalize() clears them.
 * makeMask() turns them into a boolean row mask.
 */
#include "Libraries/OrvaneCommon/KVCache/ArraysCache.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "Libraries/OrvaneCommon/KVCache/PromptCacheRestore.h"
#include "Libraries/OrvaneCommon/SerialAccessContainer.h"
#include "Platform/Array/ops.h"

namespace orvane {

namespace {

// Gives a 1-D int32 array of the values; an empty vector gives shape [0].
mx::array intArray(const std::vector<int>& values) {
  return mx::array(values, mx::Shape{static_cast<mx::ShapeElem>(values.size())}, mx::int32);
}

// Flattens any shape and widens to int64, so the text does not depend on the stored dtype;
// contiguous() lets the raw pointer be walked in order. An empty array gives an empty string.
std::string joined(const mx::array& a) {
  const mx::array c = mx::contiguous(mx::astype(mx::reshape(a, {-1}), mx::int64));
  const std::int64_t* p = c.data<std::int64_t>();
  std::string out;
  for (size_t i = 0; i < c.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(p[i]);
  }
  return out;
}

// Pieces of a comma list that are integers; empty and other pieces are skipped.
std::vector<std::int64_t> integerPieces(std::string_view text) {
  std::vector<std::int64_t> out;
  size_t start = 0;
  // The <= lets the loop visit the piece after a trailing comma: "1,,2," yields 1 and 2, and ""
  // yields nothing.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    if (auto v = parseCacheInteger(text.substr(start, end - start))) out.push_back(*v);
    start = end + 1;
  }
  return out;
}

std::optional<mx::array> integerField(const std::vector<std::string>& meta, size_t index) {
  // An empty field means not set, which is how metaState() marks absent padding ahead of present
  // lengths. A non-empty field with no integers gives an empty array, not nullopt, and each value
  // is narrowed to int.
  if (index >= meta.size() || meta[index].empty()) return std::nullopt;
  std::vector<int> values;
  for (std::int64_t v : integerPieces(meta[index])) values.push_back(static_cast<int>(v));
  return intArray(values);
}

std::optional<mx::array> minus(const std::optional<mx::array>& a, int n) {
  if (!a) return std::nullopt;
  // The scalar takes a's dtype, so the subtraction does not change the array's type.
  return mx::subtract(*a, mx::array(n, a->dtype()));
}

// An absent side of a pair becomes zeros shaped like the present side, with
// its own cache's batch size in front; then both join along axis 0.
std::optional<mx::array> joinRows(const std::optional<mx::array>& mine, int myBatch,
                                  const std::optional<mx::array>& theirs, int theirBatch) {
  if (!mine && !theirs) return std::nullopt;
  auto zerosFor = [](const mx::array& like, int batch) {
    mx::Shape shape = like.shape();
    if (shape.empty()) shape.push_back(batch);
    else shape[0] = batch;
    return mx::zeros(shape, like.dtype());
  };
  // Example: mine [2,4,16] and theirs absent with theirBatch 3 make b zeros [3,4,16], and the
  // result is [5,4,16]. A 0-d side becomes zeros of shape [batch].
  const mx::array a = mine ? *mine : zerosFor(*theirs, myBatch);
  const mx::array b = theirs ? *theirs : zerosFor(*mine, theirBatch);
  return mx::concatenate({a, b}, 0);
}

}  // namespace

ArraysCache::ArraysCache(int size, const std::optional<std::vector<int>>& leftPadding)
    : cache_(static_cast<size_t>(std::max(size, 0))) {
  if (leftPadding) leftPadding_ = intArray(*leftPadding);
}

const std::optional<mx::array>& ArraysCache::operator[](int i) const {
  if (i < 0 || i >= slotCount()) detail::stopWithProgrammingFault("ArraysCache slot index out of range");
  return cache_[static_cast<size_t>(i)];
}

std::optional<mx::array>& ArraysCache::operator[](int i) {
  if (i < 0 || i >= slotCount()) detail::stopWithProgrammingFault("ArraysCache slot index out of range");
  return cache_[static_cast<size_t>(i)];
}

std::vector<mx::array> ArraysCache::innerState() const {
  std::vector<mx::array> out;
  // Absent slots are dropped, so positions shift: slots {a, absent, b} give [a, b]. metaState()
  // keeps the indices needed to undo this.
  for (const auto& slot : cache_)
    if (slot) out.push_back(*slot);
  return out;
}

void ArraysCache::setState(std::vector<mx::array> state) {
  // Offset, padding and lengths are left as they are.
  cache_.clear();
  cache_.reserve(state.size());
  for (auto& a : state) cache_.emplace_back(std::move(a));
}

std::vector<std::string> ArraysCache::metaState() const {
  std::vector<std::string> out;
  out.push_back(std::to_string(cache_.size()));
  std::string present;
  for (int i : presentSlotIndices()) {
    if (!present.empty()) present += ',';
    present += std::to_string(i);
  }
  out.push_back(std::move(present));
  // When only lengths are set, an empty third field is written so the lengths stay at index 3. For
  // example, two slots with only slot 1 present and lengths [5,3] give {"2", "1", "", "5,3"}, and
  // restoreFromMetaState reads the empty field back as no padding.
  if (leftPadding_ || lengths_) out.push_back(leftPadding_ ? joined(*leftPadding_) : std::string());
  if (lengths_) out.push_back(joined(*lengths_));
  return out;
}

std::shared_ptr<KVCache> ArraysCache::copy() const {
  // copyContents replaces the slots wholesale, so the count given here does not affect the result.
  auto out = std::make_shared<ArraysCache>(slotCount());
  copyContents(*out);
  return out;
}

void ArraysCache::prepare(const std::optional<std::vector<int>>& lengths) {
  // Absent lengths clear any earlier ones rather than keeping them.
  if (lengths) lengths_ = intArray(*lengths);
  else lengths_.reset();
}

void ArraysCache::prepareArray(const std::optional<mx::array>& lengths) { lengths_ = lengths; }

void ArraysCache::finalize() {
  // Slots and offset are kept; only the per-pass row data is dropped.
  lengths_.reset();
  leftPadding_.reset();
}

void ArraysCache::copyContents(ArraysCache& target) const {
  // Arrays are immutable values: sharing them is a copy of the contents.
  target.cache_ = cache_;
  target.offset_ = offset_;
  target.leftPadding_ = leftPadding_;
  target.lengths_ = lengths_;
}

int ArraysCache::batchSize() const {
  for (const auto& slot : cache_)
    if (slot) return slot->ndim() > 0 ? slot->dim(0) : 1;
  if (leftPadding_) return static_cast<int>(leftPadding_->size());
  if (lengths_) return static_cast<int>(lengths_->size());
  return 1;
}

void ArraysCache::filter(const mx::array& batchIndices) {
  // take gathers along axis 0, so indices may reorder or repeat rows. Every present slot and both
  // row vectors use the same indices, which keeps their rows aligned.
  for (auto& slot : cache_)
    if (slot) slot = mx::take(*slot, batchIndices, 0);
  if (leftPadding_) leftPadding_ = mx::take(*leftPadding_, batchIndices, 0);
  if (lengths_) lengths_ = mx::take(*lengths_, batchIndices, 0);
}

void ArraysCache::extend(const ArraysCache& other) {
  // Both batch sizes are read before cache_ is replaced, because batchSize() looks at the slots.
  const int b1 = batchSize();
  const int b2 = other.batchSize();
  // Slots past the shorter cache's count are dropped, and a slot absent on both sides stays
  // absent.
  const size_t n = std::min(cache_.size(), other.cache_.size());
  std::vector<std::optional<mx::array>> slots(n);
  for (size_t i = 0; i < n; ++i) slots[i] = joinRows(cache_[i], b1, other.cache_[i], b2);
  cache_ = std::move(slots);
  leftPadding_ = joinRows(leftPadding_, b1, other.leftPadding_, b2);
  lengths_ = joinRows(lengths_, b1, other.lengths_, b2);
}

void ArraysCache::advance(int n) {
  // Example: padding [3,0] after advance(2) is [1,-2], and a negative padding masks nothing in
  // makeMask(). Lengths [5,3] become [3,1].
  lengths_ = minus(lengths_, n);
  leftPadding_ = minus(leftPadding_, n);
}

std::vector<int> ArraysCache::presentSlotIndices() const {
  std::vector<int> out;
  for (size_t i = 0; i < cache_.size(); ++i)
    if (cache_[i]) out.push_back(static_cast<int>(i));
  return out;
}

std::optional<mx::array> ArraysCache::makeMask(int N) const {
  if (N < 0) detail::stopWithProgrammingFault("ArraysCache mask length must not be negative");
  // Positions [N] compared with padding or lengths reshaped to [B,1] broadcast to [B,N]. With
  // padding [2,0] and N=4 the rows are [F,F,T,T] and [T,T,T,T]; with lengths [3,1] they are
  // [T,T,T,F] and [T,F,F,F].
  const mx::array positions = mx::arange(N);
  if (leftPadding_) return mx::greater_equal(positions, mx::expand_dims(*leftPadding_, 1));
  if (lengths_) return mx::less(positions, mx::expand_dims(*lengths_, 1));
  return std::nullopt;
}

void ArraysCache::restoreFromMetaState(std::vector<mx::array> state, const std::vector<std::string>& savedMetaState) {
  std::optional<std::int64_t> count;
  // The count is used only when the present-index field exists too.
  if (savedMetaState.size() >= 2) count = parseCacheInteger(savedMetaState[0]);
  // A slot count beyond the arrays given could only describe absent slots;
  // bound it so a damaged file cannot ask for an unbounded allocation.
  if (!count || *count < 0 || *count > static_cast<std::int64_t>(state.size()) + (1 << 16)) {
    // In this fallback every array becomes a present slot, and padding and lengths keep their
    // current values.
    setState(std::move(state));
    return;
  }
  // Example: count "3", indices "0,2" and arrays [a, b] give slots [a, absent, b]. An out-of-range
  // index drops its array, entries past the shorter of the two lists are ignored, and a repeated
  // index keeps the later array.
  cache_.assign(static_cast<size_t>(*count), std::nullopt);
  const std::vector<std::int64_t> indices = integerPieces(savedMetaState[1]);
  for (size_t k = 0; k < indices.size() && k < state.size(); ++k) {
    const std::int64_t index = indices[k];
    if (index >= 0 && index < *count) cache_[static_cast<size_t>(index)] = std::move(state[k]);
  }
  // Padding and lengths are replaced even when their saved fields are missing, which clears
  // earlier values; the offset is not restored.
  leftPadding_ = integerField(savedMetaState, 2);
  lengths_ = integerField(savedMetaState, 3);
}

// --- MambaCache ---

MambaCache::MambaCache(const std::optional<std::vector<int>>& leftPadding) : ArraysCache(2, leftPadding) {}

// The stored slots are exactly these two arrays, both present, whatever the live slots hold.
void MambaCache::saveSpeculativeCheckpoint(const mx::array& convState, const mx::array& recurrentState,
                                           int advancedBy) {
  // Padding and lengths are stored as advance(advancedBy) would leave them, so restoring yields
  // that shifted row state.
  checkpoint_ = SpeculativeCheckpoint{{convState, recurrentState}, offset_, minus(leftPadding_, advancedBy),
                                      minus(lengths_, advancedBy)};
}

bool MambaCache::restoreSpeculativeCheckpoint() {
  if (!checkpoint_) return false;
  // Moving out of the checkpoint is fine because it is reset below; a second call then returns
  // false.
  cache_ = std::move(checkpoint_->state);
  offset_ = checkpoint_->offset;
  leftPadding_ = std::move(checkpoint_->leftPadding);
  lengths_ = std::move(checkpoint_->lengths);
  checkpoint_.reset();
  return true;
}

std::shared_ptr<KVCache> MambaCache::copy() const {
  // The copy starts without a checkpoint.
  auto out = std::make_shared<MambaCache>();
  copyContents(*out);
  return out;
}

}  // namespace orvane

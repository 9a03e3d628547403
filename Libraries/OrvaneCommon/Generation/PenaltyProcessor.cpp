/*
 * Applies repetition, presence and frequency penalties to the logits of ids found in a window of
 * recent tokens. Each context keeps a TokenRing that prompt() fills and didSample() extends.
 * process() turns the window into distinct in-vocabulary ids with their counts, gathers those
 * columns of every row, changes them and scatters them back with put_along_axis. The single
 * contexts go through applyAtWindow. PenaltyProcessor merges the ids of its windows into one
 * sorted union, so all three penalties share one gather and one scatter. Calls are expected in
 * order: prompt once, then process and didSample for each step.
 */
#include "Libraries/OrvaneCommon/Generation/PenaltyProcessor.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "Platform/Array/ops.h"

namespace orvane {

namespace {

// Flattens any shape to int32. An invalid or empty array gives an empty vector, which callers
// treat as no token.
std::vector<std::int32_t> tokensAsInt32(const mx::array& tokens) {
  std::vector<std::int32_t> out;
  if (!tokens.valid() || tokens.size() == 0) return out;
  // The data pointer is read linearly, so the flat array must be contiguous.
  const mx::array flat = mx::contiguous(mx::astype(mx::reshape(tokens, {-1}), mx::int32));
  const std::int32_t* data = flat.data<std::int32_t>();
  out.assign(data, data + flat.size());
  return out;
}

// The distinct ids of the window inside [0, V), with their occurrence counts.
std::vector<std::pair<std::uint32_t, int>> windowIds(std::span<const std::int32_t> window, std::int64_t vocabulary) {
  // Sort, then count runs. E.g. window {5, 3, 5, -1} with V = 10 gives sorted {-1, 3, 5, 5}, then
  // {(3, 1), (5, 2)}.
  std::vector<std::int32_t> sorted(window.begin(), window.end());
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::pair<std::uint32_t, int>> ids;
  for (std::size_t i = 0; i < sorted.size();) {
    std::size_t j = i;
    while (j < sorted.size() && sorted[j] == sorted[i]) ++j;
    // Ids outside [0, V) are dropped so the gather never indexes past the vocabulary.
    if (sorted[i] >= 0 && sorted[i] < vocabulary) ids.push_back({std::uint32_t(sorted[i]), int(j - i)});
    i = j;
  }
  return ids;
}

// Gathers the logits at the window's ids, changes them and scatters them back.
// logits: [B, V] or [V].
template <class Change>
mx::array applyAtWindow(const mx::array& logits, const TokenRing& ring, Change change) {
  // An empty window or scalar logits are returned unchanged.
  if (ring.count() == 0 || logits.ndim() < 1) return logits;
  const auto ids = windowIds(ring.window(), logits.shape(-1));
  if (ids.empty()) return logits;
  std::vector<std::uint32_t> index(ids.size());
  std::vector<float> occurrences(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    index[i] = ids[i].first;
    occurrences[i] = static_cast<float>(ids[i].second);
  }
  // [1, K] for [B, V] logits or [K] for [V]; broadcasting to [B, K] makes every row gather the
  // same K columns.
  mx::Shape shape(logits.ndim(), 1);
  shape.back() = static_cast<mx::ShapeElem>(index.size());
  mx::array indices(index.data(), shape, mx::uint32);
  mx::Shape full = logits.shape();
  full.back() = shape.back();
  indices = mx::broadcast_to(indices, full);
  const mx::array selected = mx::take_along_axis(logits, indices, -1);
  const mx::array counts(occurrences.data(), shape, mx::float32);
  mx::array updated = change(selected, counts);
  // The float32 penalty scalars can promote lower-precision logits, so the result is cast back
  // before the scatter.
  if (updated.dtype() != logits.dtype()) updated = mx::astype(updated, logits.dtype());
  return mx::put_along_axis(logits, indices, updated, -1);
}

}  // namespace

// The slots grow as tokens arrive, so a huge context size costs nothing
// until that many tokens have been seen.
TokenRing::TokenRing(std::int64_t capacity) : capacity_(capacity) {
  // Besides rejecting a useless window, this keeps the modulo by capacity_ in append and
  // loadPrompt from dividing by zero.
  if (capacity < 1) throw std::invalid_argument("A penalty's context size must be at least 1.");
}

void TokenRing::loadPrompt(const mx::array& prompt) {
  const std::vector<std::int32_t> tokens = tokensAsInt32(prompt);
  loadPrompt(std::span<const std::int32_t>(tokens));
}

void TokenRing::loadPrompt(std::span<const std::int32_t> prompt) {
  const std::int64_t n = static_cast<std::int64_t>(prompt.size());
  if (n > capacity_) {
    // Keeps only the last capacity tokens. E.g. capacity 3 and prompt {a, b, c, d, e} give buffer
    // {c, d, e}, count 3 and writeIndex 0, so the next append overwrites c, the oldest.
    buffer_.assign(prompt.end() - capacity_, prompt.end());
    count_ = capacity_;
    writeIndex_ = 0;
  } else {
    buffer_.assign(prompt.begin(), prompt.end());
    count_ = n;
    // A prompt of exactly capacity tokens leaves writeIndex 0 and the ring full.
    writeIndex_ = n % capacity_;
  }
}

void TokenRing::append(const mx::array& token) {
  const std::vector<std::int32_t> tokens = tokensAsInt32(token);
  if (!tokens.empty()) append(tokens.front());
}

void TokenRing::append(std::int32_t token) {
  const auto slot = static_cast<std::size_t>(writeIndex_);
  // While the ring grows, writeIndex equals buffer_.size(), so the slot is appended; once full,
  // the oldest slot is overwritten. window() ignores slot order, since windowIds sorts.
  if (slot < buffer_.size()) buffer_[slot] = token;
  else buffer_.push_back(token);
  writeIndex_ = (writeIndex_ + 1) % capacity_;
  count_ = std::min(capacity_, count_ + 1);
}

RepetitionContext::RepetitionContext(float repetitionPenalty, std::int64_t repetitionContextSize)
    : ring(repetitionContextSize), repetitionPenalty(repetitionPenalty) {}

// Negative logits are multiplied and the others divided, so a penalty above 1 lowers both; e.g. p
// = 1.2 turns 2.4 into 2.0 and -1.0 into -1.2. Counts are not used.
mx::array RepetitionContext::process(const mx::array& logits) const {
  const float p = repetitionPenalty;
  return applyAtWindow(logits, ring, [p](const mx::array& selected, const mx::array&) {
    return mx::where(mx::less(selected, mx::array(0.0f)), mx::multiply(selected, mx::array(p)),
                     mx::divide(selected, mx::array(p)));
  });
}

PresencePenaltyContext::PresencePenaltyContext(float presencePenalty, std::int64_t presenceContextSize)
    : ring(presenceContextSize), presencePenalty(presencePenalty) {}

mx::array PresencePenaltyContext::process(const mx::array& logits) const {
  const float p = presencePenalty;
  // One subtraction per distinct id, however often it appears.
  return applyAtWindow(logits, ring, [p](const mx::array& selected, const mx::array&) {
    return mx::subtract(selected, mx::array(p));
  });
}

FrequencyPenaltyContext::FrequencyPenaltyContext(float frequencyPenalty, std::int64_t frequencyContextSize)
    : ring(frequencyContextSize), frequencyPenalty(frequencyPenalty) {}

mx::array FrequencyPenaltyContext::process(const mx::array& logits) const {
  const float p = frequencyPenalty;
  // E.g. an id seen 3 times with penalty 0.5 loses 1.5.
  return applyAtWindow(logits, ring, [p](const mx::array& selected, const mx::array& counts) {
    return mx::subtract(selected, mx::multiply(counts, mx::array(p)));
  });
}

PenaltyProcessor::PenaltyProcessor(std::optional<RepetitionContext> repetitionContext,
                                   std::optional<PresencePenaltyContext> presenceContext,
                                   std::optional<FrequencyPenaltyContext> frequencyContext)
    : repetitionContext(std::move(repetitionContext)),
      presenceContext(std::move(presenceContext)),
      frequencyContext(std::move(frequencyContext)) {}

// Each present ring is replaced by the prompt's last tokens up to its own capacity.
void PenaltyProcessor::prompt(const mx::array& tokens) {
  // Read the prompt once for all three windows.
  const std::vector<std::int32_t> ids = tokensAsInt32(tokens);
  const std::span<const std::int32_t> view(ids);
  if (repetitionContext) repetitionContext->ring.loadPrompt(view);
  if (presenceContext) presenceContext->ring.loadPrompt(view);
  if (frequencyContext) frequencyContext->ring.loadPrompt(view);
}

// One gather of the logits at the ids of all windows, the three penalties in
// order on those few values, one scatter back.
mx::array PenaltyProcessor::process(const mx::array& logits) const {
  if (logits.ndim() < 1) return logits;
  const std::int64_t vocabulary = logits.shape(-1);
  const auto rep = repetitionContext ? windowIds(repetitionContext->ring.window(), vocabulary)
                                     : std::vector<std::pair<std::uint32_t, int>>{};
  const auto pres = presenceContext ? windowIds(presenceContext->ring.window(), vocabulary)
                                    : std::vector<std::pair<std::uint32_t, int>>{};
  const auto freq = frequencyContext ? windowIds(frequencyContext->ring.window(), vocabulary)
                                     : std::vector<std::pair<std::uint32_t, int>>{};
  std::vector<std::uint32_t> index;
  for (const auto* list : {&rep, &pres, &freq})
    for (const auto& [id, count] : *list) index.push_back(id);
  // Sorted and deduplicated, because column() finds each id's position by binary search.
  std::sort(index.begin(), index.end());
  index.erase(std::unique(index.begin(), index.end()), index.end());
  if (index.empty()) return logits;
  // Per id of the union: 1 where a window holds it (repetition, presence), its count (frequency).
  auto column = [&](const std::vector<std::pair<std::uint32_t, int>>& ids, bool counts) {
    std::vector<float> out(index.size(), 0.0f);
    for (const auto& [id, count] : ids) {
      const auto at = std::lower_bound(index.begin(), index.end(), id) - index.begin();
      out[std::size_t(at)] = counts ? float(count) : 1.0f;
    }
    return out;
  };
  mx::Shape shape(logits.ndim(), 1);
  shape.back() = static_cast<mx::ShapeElem>(index.size());
  mx::Shape full = logits.shape();
  full.back() = shape.back();
  const mx::array indices = mx::broadcast_to(mx::array(index.data(), shape, mx::uint32), full);
  mx::array selected = mx::take_along_axis(logits, indices, -1);
  if (repetitionContext && !rep.empty()) {
    const std::vector<float> in = column(rep, false);
    const float p = repetitionContext->repetitionPenalty;
    const mx::array penalised = mx::where(mx::less(selected, mx::array(0.0f)), mx::multiply(selected, mx::array(p)),
                                          mx::divide(selected, mx::array(p)));
    // The 1/0 column acts as a mask: ids outside the repetition window keep their value.
    selected = mx::where(mx::array(in.data(), shape, mx::float32), penalised, selected);
  }
  // The order matters, because repetition scales and the others shift. E.g. logit 2.0, repetition
  // 2, presence 0.5 gives 2 / 2 - 0.5 = 0.5, while the reverse order would give 0.75.
  if (presenceContext && !pres.empty()) {
    const std::vector<float> in = column(pres, false);
    // Ids outside the presence window have 0 in the column and lose nothing.
    selected = mx::subtract(selected, mx::multiply(mx::array(in.data(), shape, mx::float32),
                                                   mx::array(presenceContext->presencePenalty)));
  }
  if (frequencyContext && !freq.empty()) {
    const std::vector<float> counts = column(freq, true);
    selected = mx::subtract(selected, mx::multiply(mx::array(counts.data(), shape, mx::float32),
                                                   mx::array(frequencyContext->frequencyPenalty)));
  }
  // Cast back for the same promotion reason as in applyAtWindow.
  if (selected.dtype() != logits.dtype()) selected = mx::astype(selected, logits.dtype());
  return mx::put_along_axis(logits, indices, selected, -1);
}

void PenaltyProcessor::didSample(const mx::array& token) {
  const std::vector<std::int32_t> ids = tokensAsInt32(token);
  // Only the first element of the sampled array is appended to each ring.
  if (ids.empty()) return;
  if (repetitionContext) repetitionContext->ring.append(ids.front());
  if (presenceContext) presenceContext->ring.append(ids.front());
  if (frequencyContext) frequencyContext->ring.append(ids.front());
}

}  // namespace orvane

/*
 * Implements token sampling and logit penalties over MLX-style arrays. ModelSamplingOptions picks
 * a sampler and builds a PenaltyProcessor from its settings. Each penalty context keeps its own
 * TokenRing of recent token ids: prompt fills the ring, process adjusts logits at the ids in the
 * window, and didSample records the chosen token. The PrefillParameters helpers split a prompt of
 * a given length into step-sized or evenly balanced chunks, with cancellation and progress checks
 * between chunks. The tool-call policy helpers map enum values to fixed strings and back.
 */
#include "Sources/SonarelCore/Sampling.h"

#include <cmath>
#include <limits>

#include "Platform/Array/ops.h"
#include "Platform/Array/random.h"
#include "Sources/SonarelCore/Cancellation.h"

namespace sonarel {

namespace {

const float kNegInf = -std::numeric_limits<float>::infinity();

std::shared_ptr<mx::random::RandomState> makeState(const std::optional<std::uint64_t>& seed) {
  // Without a seed, the state is built by its default constructor.
  return seed ? std::make_shared<mx::random::RandomState>(*seed) : std::make_shared<mx::random::RandomState>();
}

// The window as uint32 indices with a leading axis of size 1: [1, count].
mx::array windowIndices(const TokenRing& ring) {
  mx::array w = mx::astype(ring.window(), mx::uint32);
  return mx::reshape(w, {1, static_cast<int>(w.size())});
}

// Logits as [rows, V] so the window indices broadcast over rows.
mx::array asRows(const mx::array& logits) {
  if (logits.ndim() == 1) return mx::reshape(logits, {1, logits.shape()[0]});
  return logits;
}

// Gathers the logits at the window's token ids, applies change and scatters the results back. A
// token that appears several times in the window reads the same value each time and writes the
// same changed value, so it is changed only once.
mx::array penalised(const mx::array& logits, const TokenRing& ring,
                    const std::function<mx::array(const mx::array&)>& change) {
  if (ring.count() <= 0) return logits;
  mx::array rows = asRows(logits);
  mx::array idx = windowIndices(ring);
  // For a batch of rows, the single index row is repeated so that every row is penalised at the
  // same ids.
  if (rows.shape()[0] != 1) idx = mx::broadcast_to(idx, {rows.shape()[0], idx.shape()[1]});
  mx::array picked = mx::take_along_axis(rows, idx, -1);
  mx::array out = mx::put_along_axis(rows, idx, change(picked), -1);
  return logits.ndim() == 1 ? mx::reshape(out, logits.shape()) : out;
}

}  // namespace

mx::array ArgMaxSampler::sample(const mx::array& logits) { return mx::argmax(logits, -1); }
mx::array ArgMaxSampler::sample(const mx::array& logits, const mx::array&) { return sample(logits); }

TopPSampler::TopPSampler(float temperature, std::optional<float> topP, std::optional<std::int64_t> topK,
                         std::optional<float> minP, std::shared_ptr<mx::random::RandomState> randomState)
    : temp_(temperature), topP_(topP), topK_(topK), minP_(minP), randomState_(std::move(randomState)) {}

// The key comes from the shared random state, so samplers that share that state draw a common
// sequence of keys.
mx::array TopPSampler::sample(const mx::array& logits) { return sample(logits, randomState_->next()); }

mx::array TopPSampler::filteredLogProbabilities(const mx::array& input) const {
  // bfloat16 input is widened to float32 before the log-softmax; other dtypes are used as they
  // are.
  mx::array logits = input.dtype() == mx::bfloat16 ? mx::astype(input, mx::float32) : input;
  mx::array logprobs = mx::subtract(logits, mx::logsumexp(logits, -1, true));
  mx::array negInf(kNegInf, logprobs.dtype());
  if (topP_) {
    // Keep the smallest set whose mass reaches topP: ascending order, running sum.
    mx::array order = mx::argsort(logprobs, -1);
    mx::array sorted = mx::take_along_axis(logprobs, order, -1);
    mx::array cumulative = mx::cumsum(mx::exp(sorted), -1);
    mx::array kept = mx::where(mx::greater(cumulative, mx::array(1.0f - *topP_)), sorted, negInf);
    logprobs = mx::put_along_axis(logprobs, order, kept, -1);
  }
  if (minP_) {
    // In probability terms this drops any token below minP times the best token's probability:
    // with a best probability of 0.5 and minP 0.1, tokens under 0.05 go to -inf.
    mx::array threshold = mx::add(mx::max(logprobs, -1, true), mx::array(std::log(*minP_)));
    logprobs = mx::where(mx::less(logprobs, threshold), negInf, logprobs);
  }
  if (topK_) {
    int vocab = logprobs.shape().back();
    // When topK is at least the vocabulary size, nothing would be dropped, so the step is skipped.
    if (*topK_ < vocab) {
      int k = static_cast<int>(*topK_);
      // Partitioning the negated values at k - 1 puts the k largest log-probabilities in the first
      // k slots, so the indices from slot k onward are the ones dropped.
      mx::array part = mx::argpartition(mx::negative(logprobs), k - 1, -1);
      mx::Shape start(part.ndim(), 0), stop(part.shape().begin(), part.shape().end());
      start.back() = k;
      mx::array dropped = mx::slice(part, start, stop);
      mx::Shape fillShape(dropped.shape().begin(), dropped.shape().end());
      logprobs = mx::put_along_axis(logprobs, dropped, mx::full(fillShape, kNegInf, logprobs.dtype()), -1);
    }
  }
  return logprobs;
}

mx::array TopPSampler::sample(const mx::array& logits, const mx::array& key) {
  // Temperature divides the filtered log-probabilities, and the draw is over the last axis, so
  // entries set to -inf can never be picked.
  mx::array scores = mx::multiply(filteredLogProbabilities(logits), mx::array(1.0f / temp_));
  return mx::random::categorical(scores, -1, key);
}

CategoricalSampler::CategoricalSampler(float temperature, std::shared_ptr<mx::random::RandomState> randomState)
    : temp_(temperature), randomState_(std::move(randomState)) {}

mx::array CategoricalSampler::sample(const mx::array& logits) { return sample(logits, randomState_->next()); }

mx::array CategoricalSampler::sample(const mx::array& logits, const mx::array& key) {
  return mx::random::categorical(mx::multiply(logits, mx::array(1.0f / temp_)), -1, key);
}

TokenRing::TokenRing(std::int64_t capacity)
    : buffer_(mx::zeros({static_cast<int>(capacity)}, mx::int32)),
      capacity_(capacity),
      positions_(mx::arange(0, static_cast<int>(capacity))) {
  // Rejects a non-positive capacity; ring arithmetic below takes a modulo by capacity_.
  if (capacity < 1) throw std::invalid_argument("TokenRing capacity must be positive");
}

void TokenRing::loadPrompt(const mx::array& prompt) {
  mx::array tokens = mx::flatten(mx::astype(prompt, mx::int32));
  auto n = static_cast<std::int64_t>(tokens.size());
  int cap = static_cast<int>(capacity_);
  // For a prompt longer than the ring, only the newest capacity tokens are kept: with capacity 4
  // and prompt [a,b,c,d,e,f], the buffer becomes [c,d,e,f] with writeIndex 0, so the next append
  // overwrites c, the oldest.
  if (n > capacity_) {
    buffer_ = mx::slice(tokens, {static_cast<int>(n - capacity_)}, {static_cast<int>(n)});
    count_ = capacity_;
    writeIndex_ = 0;
  } else {
    // A shorter prompt is padded with zeros, and writeIndex points just past it; a prompt that
    // exactly fills the ring wraps writeIndex to 0. An empty prompt leaves count 0.
    buffer_ = n == capacity_ ? tokens
                             : mx::concatenate({tokens, mx::zeros({cap - static_cast<int>(n)}, mx::int32)}, 0);
    count_ = n;
    writeIndex_ = n % capacity_;
  }
}

void TokenRing::append(const mx::array& token) {
  mx::array value = mx::reshape(mx::astype(token, mx::int32), {});
  // The slot is replaced through a select against positions_, never by an indexed write into
  // buffer_.
  buffer_ = mx::where(mx::equal(positions_, mx::array(static_cast<int>(writeIndex_))), value, buffer_);
  writeIndex_ = (writeIndex_ + 1) % capacity_;
  // count saturates at capacity, after which every append overwrites the oldest slot.
  count_ = std::min(count_ + 1, capacity_);
}

mx::array TokenRing::window() const {
  // Until the ring is full, its slots are filled from 0 upward, so the first count slots are
  // exactly the tokens seen. Once full, the whole buffer is returned in slot order rather than age
  // order, which the set-based penalties do not depend on.
  if (count_ < capacity_) return mx::slice(buffer_, {0}, {static_cast<int>(count_)});
  return buffer_;
}

mx::array RepetitionContext::process(const mx::array& logits) {
  float p = penalty_;
  return penalised(logits, ring_, [p](const mx::array& v) {
    // Negative logits are multiplied and the others divided, so a penalty above 1 lowers both:
    // with p = 2, 3 becomes 1.5 and -3 becomes -6.
    return mx::where(mx::less(v, mx::array(0.0f)), mx::multiply(v, mx::array(p)), mx::divide(v, mx::array(p)));
  });
}

mx::array PresencePenaltyContext::process(const mx::array& logits) {
  float p = penalty_;
  return penalised(logits, ring_, [p](const mx::array& v) { return mx::subtract(v, mx::array(p)); });
}

mx::array FrequencyPenaltyContext::process(const mx::array& logits) {
  if (ring_.count() <= 0) return logits;
  int vocab = logits.shape().back();
  mx::array tokens = mx::astype(ring_.window(), mx::uint32);
  int n = static_cast<int>(tokens.size());
  // Counts each occurrence, unlike the presence penalty: a token seen three times with penalty 0.5
  // loses 1.5. The counts are reshaped to one row so they subtract from every batch row.
  mx::array counts = mx::scatter_add(mx::zeros({vocab}, mx::float32), tokens, mx::ones({n, 1}, mx::float32), 0);
  mx::array penalty = mx::reshape(mx::multiply(counts, mx::array(penalty_)), {1, vocab});
  mx::array out = mx::subtract(asRows(logits), penalty);
  return logits.ndim() == 1 ? mx::reshape(out, logits.shape()) : out;
}

void PenaltyProcessor::prompt(const mx::array& tokens) {
  if (repetitionContext) repetitionContext->prompt(tokens);
  if (presenceContext) presenceContext->prompt(tokens);
  if (frequencyContext) frequencyContext->prompt(tokens);
}

mx::array PenaltyProcessor::process(const mx::array& logits) {
  mx::array out = logits;
  if (repetitionContext) out = repetitionContext->process(out);
  if (presenceContext) out = presenceContext->process(out);
  if (frequencyContext) out = frequencyContext->process(out);
  return out;
}

void PenaltyProcessor::didSample(const mx::array& token) {
  if (repetitionContext) repetitionContext->didSample(token);
  if (presenceContext) presenceContext->didSample(token);
  if (frequencyContext) frequencyContext->didSample(token);
}

std::unique_ptr<KeyedLogitSampler> ModelSamplingOptions::makeKeyedSampler() const {
  // A temperature of exactly 0 means greedy decoding, and every filter setting is ignored.
  if (temperature == 0) return std::make_unique<ArgMaxSampler>();
  // topP counts as a filter only strictly between 0 and 1, so the default of 1 disables it.
  bool useTopP = topP > 0 && topP < 1;
  // With no filter active, plain categorical sampling is used; each call builds its own
  // RandomState from the seed.
  if (!useTopP && topK <= 0 && minP <= 0) return std::make_unique<CategoricalSampler>(temperature, makeState(seed));
  return std::make_unique<TopPSampler>(temperature, useTopP ? std::optional<float>(topP) : std::nullopt,
                                       topK > 0 ? std::optional<std::int64_t>(topK) : std::nullopt,
                                       minP > 0 ? std::optional<float>(minP) : std::nullopt, makeState(seed));
}

std::unique_ptr<PenaltyProcessor> ModelSamplingOptions::makeProcessor() const {
  auto processor = std::make_unique<PenaltyProcessor>();
  // A penalty is built only when it is present, its value is nonzero and its context size is
  // positive; if none qualify, the processor is empty.
  auto usable = [](const std::optional<Penalty>& p) { return p && p->value != 0 && p->contextSize > 0; };
  if (usable(repetition)) processor->repetitionContext.emplace(repetition->value, repetition->contextSize);
  if (usable(presence)) processor->presenceContext.emplace(presence->value, presence->contextSize);
  if (usable(frequency)) processor->frequencyContext.emplace(frequency->value, frequency->contextSize);
  return processor;
}

std::int64_t PrefillParameters::resolvedStepSize(std::int64_t defaultStep,
                                                 std::optional<std::int64_t> maximumStepSize) const {
  // With stepSize unset, a default of 512 and a maximum of 256, the step is 256; a step of 0 or
  // less is raised to 1.
  std::int64_t step = stepSize.value_or(defaultStep);
  if (maximumStepSize && *maximumStepSize < step) step = *maximumStepSize;
  return std::max<std::int64_t>(step, 1);
}

namespace {
// Evens out the chunk sizes: for 1000 positions and step 512 it computes two chunks, then
// ceil(1000 / 2) = 500 each, instead of 512 and 488.
std::int64_t balancedLength(std::int64_t total, std::int64_t step) {
  if (step >= total) return std::max<std::int64_t>(total, 1);
  std::int64_t chunks = (total + step - 1) / step;
  return (total + chunks - 1) / chunks;
}
}  // namespace

std::optional<std::int64_t> PrefillParameters::chunkLength(std::int64_t total, std::int64_t defaultStep,
                                                           std::optional<std::int64_t> maximumStepSize) const {
  std::int64_t step = resolvedStepSize(defaultStep, maximumStepSize);
  switch (chunking) {
    case Chunking::remainder: return step;
    case Chunking::unchunked: return std::nullopt;
    case Chunking::balanced: return balancedLength(total, step);
  }
  return step;
}

std::int64_t PrefillParameters::forEachChunk(std::int64_t total, std::int64_t reserving, std::int64_t defaultStep,
                                             std::optional<std::int64_t> maximumStepSize,
                                             const std::function<void(std::int64_t, std::int64_t)>& body,
                                             const std::function<bool()>& isCancelled) const {
  // Unchunked prefill hands nothing to body and reports zero positions done.
  if (chunking == Chunking::unchunked) return 0;
  std::int64_t step = resolvedStepSize(defaultStep, maximumStepSize);
  if (chunking == Chunking::balanced) step = balancedLength(total - reserving, step);
  std::int64_t start = 0;
  std::int64_t remaining = total;
  while (remaining > reserving) {
    // Cancellation is checked before each chunk, so a chunk that has started always runs to
    // completion.
    if (isCancelled && isCancelled()) throw CancellationError();
    // A nonzero reserve holds back at least one position from every chunk. For total 1000,
    // reserving 1 and balanced step 500, the chunks are [0,500) and [500,999), and the loop stops
    // with start 999.
    std::int64_t chunk = std::min(step, remaining - std::min<std::int64_t>(reserving, 1));
    body(start, start + chunk);
    if (progress) progress(start + chunk, total);
    start += chunk;
    remaining = total - start;
  }
  return start;
}

std::string_view rawValue(ToolCallRecoveryPolicy policy) {
  switch (policy) {
    case ToolCallRecoveryPolicy::disabled: return "disabled";
    case ToolCallRecoveryPolicy::conservative: return "conservative";
    case ToolCallRecoveryPolicy::permissive: return "permissive";
  }
  // Reached only for a value outside the three enumerators.
  return "conservative";
}

std::string_view rawValue(ToolCallValidationPolicy policy) {
  // Any value other than strict maps to "permissive".
  return policy == ToolCallValidationPolicy::strict ? "strict" : "permissive";
}

std::optional<ToolCallRecoveryPolicy> toolCallRecoveryPolicy(std::string_view text) {
  // Parsing is exact and case-sensitive; any other text gives no policy.
  if (text == "disabled") return ToolCallRecoveryPolicy::disabled;
  if (text == "conservative") return ToolCallRecoveryPolicy::conservative;
  if (text == "permissive") return ToolCallRecoveryPolicy::permissive;
  return std::nullopt;
}

std::optional<ToolCallValidationPolicy> toolCallValidationPolicy(std::string_view text) {
  if (text == "strict") return ToolCallValidationPolicy::strict;
  if (text == "permissive") return ToolCallValidationPolicy::permissive;
  return std::nullopt;
}

}  // namespace sonarel

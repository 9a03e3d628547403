/*
 * Runs token-by-token generation. A constructor sets up the processor, sampler, token limit and
 * prefill settings, then prepare() passes the prompt through the model's prepare, commits the
 * processed positions to the cache storage and samples the first token into y_. Each next()
 * returns the token held in y_ and replaces it with the one step() produces, so generation always
 * runs one token ahead, with that token's evaluation started asynchronously. convertToToken links
 * the parts: last-position logits go through the processor, then the sampler, and the processor
 * records the result.
 */
#include "Libraries/OrvaneCommon/Generation/TokenIterator.h"

#include <chrono>
#include <utility>

#include "Libraries/OrvaneCommon/GenerateParameters.h"
#include "Libraries/OrvaneCommon/Generation/GenerationError.h"
#include "Libraries/OrvaneCommon/Generation/LogitSampler.h"
#include "Libraries/OrvaneCommon/KVCache/KVCachePlan.h"
#include "Libraries/OrvaneCommon/KVCache/KVCacheStorage.h"
#include "Libraries/OrvaneCommon/LanguageModel.h"
#include "Platform/Array/memory.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/transforms.h"

namespace orvane {

const char* TokenIteratorError::what() const noexcept {
  switch (case_) {
    case Case::emptyPrompt:
      return "The prompt has no tokens to generate from.";
    case Case::prefillLeftoverTooLong:
      return "The model's prefill left more tokens than the prompt holds.";
    case Case::emptyPrefillLeftover:
      return "The model's prefill left no token to start generating from.";
    case Case::emptyLogits:
      return "The model returned logits without a position to sample from.";
  }
  return "The token iterator could not be built.";
}

namespace {

double secondsNow() {
  // A steady clock, so the measured prefill time does not jump when the wall clock is changed.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void requireTokens(const LMInput& input) {
  if (!input.text.tokens.valid() || input.text.tokens.size() == 0) throw TokenIteratorError::emptyPrompt();
}

// Uses the caller's caches or new ones from the model, wraps them with the parameters' plan and
// validates before any model call.
std::shared_ptr<KVCacheStorage> planStorage(const LMInput& input, const std::shared_ptr<LanguageModel>& model,
                                            std::optional<KVCacheList> cache, const GenerateParameters& parameters) {
  requireTokens(input);
  KVCachePlan plan = parameters.kvCachePlan();
  KVCacheList caches = cache ? std::move(*cache) : model->newCache(parameters);
  auto storage = std::make_shared<KVCacheStorage>(std::move(caches), std::move(plan));
  storage->plan().validated(*storage);
  return storage;
}

std::shared_ptr<KVCacheStorage> plainStorage(const LMInput& input, const std::shared_ptr<LanguageModel>& model,
                                             std::optional<KVCacheList> cache) {
  requireTokens(input);
  KVCacheList caches = cache ? std::move(*cache) : model->newCache(std::nullopt);
  return std::make_shared<KVCacheStorage>(std::move(caches), KVCachePlan::disabled());
}

// Calls finalize() on every cache when the pass ends, also by an exception.
struct FinalizeCaches {
  const KVCacheList* caches = nullptr;
  ~FinalizeCaches() {
    if (caches)
      for (const auto& c : *caches)
        if (c) c->finalize();
  }
};

// The step input with a leading batch axis.
mx::array batched(const mx::array& tokens) {
  // A scalar becomes [1, 1] and [L] becomes [1, L].
  if (tokens.ndim() == 0) return mx::reshape(tokens, {1, 1});
  if (tokens.ndim() == 1) return mx::expand_dims(tokens, 0);
  return tokens;
}

}  // namespace

TokenIterator::TokenIterator(Uninitialized, std::shared_ptr<LanguageModel> model,
                             std::shared_ptr<KVCacheStorage> storage, std::optional<LMOutput::State> state)
    : model_(std::move(model)), state_(std::move(state)), y_(mx::array(0)), cacheStorage_(std::move(storage)) {}

TokenIterator::TokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> model,
                             std::shared_ptr<KVCacheStorage> cacheStorage, std::optional<LMOutput::State> state,
                             const GenerateParameters& parameters, const GenerationComponents& components)
    : TokenIterator(Uninitialized{}, std::move(model), std::move(cacheStorage), std::move(state)) {
  requireTokens(input);
  // The storage comes from the caller here, so its plan is validated now; the other constructors
  // validate in planStorage or use a disabled plan.
  cacheStorage_->plan().validated(*cacheStorage_);
  fromParameters(parameters, components);
  timedPrepare(input, prefill_);
}

TokenIterator::TokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> model,
                             std::optional<KVCacheList> cache, std::optional<LMOutput::State> state,
                             const GenerateParameters& parameters, const GenerationComponents& components)
    : TokenIterator(Uninitialized{}, model, planStorage(input, model, std::move(cache), parameters),
                    std::move(state)) {
  fromParameters(parameters, components);
  timedPrepare(input, prefill_);
}

TokenIterator::TokenIterator(const mx::array& prompt, std::shared_ptr<LanguageModel> model,
                             std::optional<KVCacheList> cache, const GenerateParameters& parameters,
                             const GenerationComponents& components)
    : TokenIterator(LMInput(prompt), std::move(model), std::move(cache), std::nullopt, parameters, components) {}

TokenIterator::TokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> model,
                             std::optional<KVCacheList> cache, std::optional<LMOutput::State> state,
                             std::unique_ptr<LogitProcessor> processor, std::shared_ptr<const LogitSampler> sampler,
                             PrefillParameters prefill, std::optional<std::int64_t> maxTokens)
    : TokenIterator(Uninitialized{}, model, plainStorage(input, model, std::move(cache)), std::move(state)) {
  processor_ = std::move(processor);
  // A null sampler falls back to greedy arg-max.
  sampler_ = sampler ? std::move(sampler) : std::make_shared<ArgMaxSampler>();
  maxTokens_ = maxTokens;
  prefill_ = std::move(prefill);
  timedPrepare(input, prefill_);
}

TokenIterator::TokenIterator(const TokenIterator& other)
    : model_(other.model_),
      state_(other.state_),
      y_(other.y_),
      cacheStorage_(other.cacheStorage_),
      processor_(other.processor_ ? other.processor_->copy() : nullptr),
      sampler_(other.sampler_),
      tokenCount_(other.tokenCount_),
      maxTokens_(other.maxTokens_),
      promptPrefillTime_(other.promptPrefillTime_),
      prefill_(other.prefill_) {}

TokenIterator& TokenIterator::operator=(const TokenIterator& other) {
  if (this != &other) {
    // The copy is built first, so a throwing processor copy leaves *this unchanged.
    TokenIterator copy(other);
    *this = std::move(copy);
  }
  return *this;
}

TokenIterator::TokenIterator(TokenIterator&&) noexcept = default;
TokenIterator& TokenIterator::operator=(TokenIterator&&) noexcept = default;
TokenIterator::~TokenIterator() = default;

void TokenIterator::fromParameters(const GenerateParameters& parameters, const GenerationComponents& components) {
  // Parameters are validated before the processor and sampler are built from them.
  components.validate(parameters);
  processor_ = components.logitProcessor(parameters);
  sampler_ = parameters.sampler();
  maxTokens_ = parameters.maxTokens;
  prefill_ = parameters.prefill;
}

void TokenIterator::timedPrepare(const LMInput& input, const PrefillParameters& prefill) {
  const double start = secondsNow();
  prepare(input, prefill);
  promptPrefillTime_ = secondsNow() - start;
}

void TokenIterator::prepare(const LMInput& input, const PrefillParameters& prefill) {
  // The processor sees the whole prompt before prefill, so penalties cover prompt tokens too.
  if (processor_) processor_->prompt(input.text.tokens);
  const std::int64_t promptLength = input.text.cacheSequenceLength();
  PrepareResult result = model_->prepare(input, cacheStorage_->cache(), state_, prefill);
  if (LMInput::Text* rest = std::get_if<LMInput::Text>(&result.value)) {
    const std::int64_t leftover = rest->cacheSequenceLength();
    // The model's prepare returns either leftover text to step through or a finished output.
    if (leftover > promptLength) throw TokenIteratorError::prefillLeftoverTooLong();
    if (leftover == 0 || rest->tokens.size() == 0) throw TokenIteratorError::emptyPrefillLeftover();
    // E.g. a 100-position prompt with 1 leftover commits 99 here; step() commits the last one.
    cacheStorage_->commitProcessedTokens(promptLength - leftover);
    y_ = LMInput::Text(step(*rest));
    mx::async_eval(y_.tokens);
    if (prefill.progress) {
      const auto count = static_cast<std::int64_t>(input.text.tokens.size());
      // Progress is reported once, as complete, counted in prompt tokens.
      prefill.progress(count, count);
    }
  } else {
    LMOutput& output = std::get<LMOutput>(result.value);
    // The model consumed the whole prompt, so its logits are sampled directly.
    cacheStorage_->commitProcessedTokens(promptLength);
    state_ = std::move(output.state);
    y_ = LMInput::Text(convertToToken(output.logits));
    mx::async_eval(y_.tokens);
  }
  cacheStorage_->plan().applyAndValidate(*cacheStorage_);
}

mx::array TokenIterator::step(const LMInput::Text& previous) {
  const KVCacheList& caches = cacheStorage_->cache();
  const std::optional<mx::array> lengths = previous.sequenceLengths();
  FinalizeCaches finalize;
  if (lengths) {
    for (const auto& c : caches)
      if (c) c->prepareArray(lengths);
    finalize.caches = &caches;
  }
  LMOutput output = (*model_)(LMInput::Text(batched(previous.tokens), previous.mask),
                              caches.empty() ? nullptr : &caches, state_);
  // Positions are committed only after the model call returns.
  cacheStorage_->commitProcessedTokens(previous.cacheSequenceLength());
  state_ = std::move(output.state);
  cacheStorage_->plan().apply(*cacheStorage_);
  return convertToToken(output.logits);
}

mx::array TokenIterator::convertToToken(const mx::array& logits) {
  // logits: [B, L, V] -> the last position [B, V].
  mx::array last = logits;
  if (logits.ndim() == 3) {
    const int positions = logits.shape(1);
    if (positions == 0) throw TokenIteratorError::emptyLogits();
    // Keeps only position L - 1 of each row, reshaped to [B, V].
    last = mx::reshape(mx::slice(logits, {0, positions - 1, 0}, {logits.shape(0), positions, logits.shape(2)}),
                       {logits.shape(0), logits.shape(2)});
  }
  if (processor_) last = processor_->process(last);
  mx::array token = sampler_->sample(last);
  // Called after sampling, so the processor's windows include the chosen token for the next step.
  if (processor_) processor_->didSample(token);
  return token;
}

std::optional<std::int64_t> TokenIterator::next() {
  // At the limit nothing is stepped, and y_ stays as it is.
  if (maxTokens_ && tokenCount_ >= *maxTokens_) return std::nullopt;
  LMInput::Text previous = std::move(y_);
  y_ = LMInput::Text(step(previous));
  // Arrays compute eagerly, so the caches hold their new state already; only
  // the token is handed to the evaluation entry point.
  mx::async_eval(y_.tokens);
  // Clears on the first call and every clearCacheInterval calls after that.
  if (tokenCount_ % clearCacheInterval == 0) mx::clear_cache();
  ++tokenCount_;
  // Returns the token computed one step earlier, read as a single value.
  return previous.tokens.item<std::int64_t>();
}

}  // namespace orvane

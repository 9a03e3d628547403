/*
 * Streaming generation. Each public entry builds a token iterator and a loop handler, and
 * generateLoopTask runs runLoop on a GenerationWorker inside a platform Task. It returns a stream
 * fed through a shared channel. TextToolTokenLoopHandler turns tokens into text chunks and
 * tool-call events through a TokenStreamDecoder, while RawTokenLoopHandler forwards raw ids. A
 * collector may record every token the iterator produced. Each run ends with one info event and
 * then finishes the channel; a consumer that cancels the stream cancels the run.
 */
#include "Libraries/OrvaneCommon/Generation/GenerateStream.h"

#include <chrono>
#include <exception>
#include <set>
#include <string>

#include "Libraries/OrvaneCommon/GenerateParameters.h"
#include "Libraries/OrvaneCommon/Generation/Generate.h"
#include "Libraries/OrvaneCommon/GenerationWorker.h"
#include "Libraries/OrvaneCommon/LanguageModel.h"
#include "Libraries/OrvaneCommon/ModelConfiguration.h"
#include "Libraries/OrvaneCommon/ModelContext.h"
#include "Libraries/OrvaneCommon/Tokenizer.h"
#include "Libraries/OrvaneCommon/Tool/TokenStreamDecoder.h"
#include "Libraries/OrvaneCommon/Tool/ToolCallFormat.h"
#include "Platform/Array/stream.h"
#include "Platform/Log/Log.h"

namespace orvane {

namespace {

double secondsNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

enum class TokenLoopDisposition { proceed, stop, terminated };

const platform::Logger& protocolLog() {
  static const platform::Logger logger("orvane-lm", "TokenStreamProtocol");
  return logger;
}

const platform::Logger& loopLog() {
  static const platform::Logger logger("orvane-lm", "Generation");
  return logger;
}

// A failing forward pass ends the run like an exhausted iterator.
std::optional<std::int64_t> nextToken(TokenIteratorProtocol& iterator) noexcept {
  // Exceptions are logged and turned into end-of-stream, so runLoop reads a failure through
  // reasonRule, which reports cancelled unless the token limit was reached.
  try {
    return iterator.next();
  } catch (const std::exception& e) {
    loopLog().error(std::string("The token iterator failed: ") + e.what());
  } catch (...) {
    loopLog().error("The token iterator failed.");
  }
  return std::nullopt;
}

template <class T>
using Emit = std::function<platform::YieldResult(T)>;

// Text events through a token-stream decoder.
class TextToolTokenLoopHandler {
 public:
  using Output = Generation;

  explicit TextToolTokenLoopHandler(std::unique_ptr<TokenStreamDecoder> decoder) : decoder_(std::move(decoder)) {}

  std::set<std::int64_t> additionalStopTokenIDs() const { return decoder_->additionalStopTokenIDs(); }
  bool receivesStopTokens() const { return decoder_->receivesStopTokens(); }

  // The sink records the first non-proceed outcome among the events emitted during push, and that
  // outcome wins; otherwise a false return from push alone means terminated.
  TokenLoopDisposition process(std::int64_t token, const Emit<Output>& emit) {
    TokenLoopDisposition disposition = TokenLoopDisposition::proceed;
    const bool goOn = decoder_->push(token, sink(emit, disposition));
    if (disposition != TokenLoopDisposition::proceed) return disposition;
    return goOn ? TokenLoopDisposition::proceed : TokenLoopDisposition::terminated;
  }

  TokenLoopDisposition processStopToken(std::int64_t token, const Emit<Output>& emit) {
    // A decoder that does not take stop tokens ends the run at once, and the token is never
    // pushed.
    if (!decoder_->receivesStopTokens()) return TokenLoopDisposition::stop;
    return process(token, emit);
  }

  // finish flushes whatever the decoder still holds; the disposition is ignored because the run is
  // ending anyway.
  void onGenerationEnd(const Emit<Output>& emit) {
    TokenLoopDisposition disposition = TokenLoopDisposition::proceed;
    decoder_->finish(sink(emit, disposition));
  }

  // The tool-call counts come from the decoder, which saw every call.
  Output infoOutput(GenerateCompletionInfo info) const {
    info.rejectedToolCallCount = decoder_->rejectedToolCallCount();
    info.recoveredToolCallCount = decoder_->recoveredToolCallCount();
    return Generation::info(std::move(info));
  }

 private:
  // The returned sink captures emit and disposition by reference, so it is only valid during the
  // push or finish call it is passed to.
  static TokenStreamEventSink sink(const Emit<Output>& emit, TokenLoopDisposition& disposition) {
    return [&emit, &disposition](const TokenStreamEvent& event) {
      auto yielded = [&](Generation g) {
        return emit(std::move(g)) == platform::YieldResult::terminated ? TokenLoopDisposition::terminated
                                                                        : TokenLoopDisposition::proceed;
      };
      disposition = std::visit(
          [&](const auto& e) -> TokenLoopDisposition {
            using E = std::decay_t<decltype(e)>;
            // Reasoning text is dropped from the stream; protocol errors are logged and generation
            // continues.
            if constexpr (std::is_same_v<E, TokenStreamEvent::Reasoning>) {
              return TokenLoopDisposition::proceed;
            } else if constexpr (std::is_same_v<E, TokenStreamEvent::Response>) {
              return yielded(Generation::chunk(e.text));
            } else if constexpr (std::is_same_v<E, ToolCall>) {
              return yielded(Generation::toolCall(e));
            } else if constexpr (std::is_same_v<E, TokenStreamEvent::ProtocolError>) {
              protocolLog().error(e.message);
              return TokenLoopDisposition::proceed;
            } else if constexpr (std::is_same_v<E, RejectedToolCall>) {
              return yielded(Generation::rejectedToolCall(e));
            } else {
              // Any other event kind ends the run with reason stop.
              return TokenLoopDisposition::stop;
            }
          },
          event.value);
      // Returning false tells the decoder to stop emitting.
      return disposition == TokenLoopDisposition::proceed;
    };
  }

  std::unique_ptr<TokenStreamDecoder> decoder_;
};

// Raw token ids.
class RawTokenLoopHandler {
 public:
  using Output = TokenGeneration;

  RawTokenLoopHandler(std::set<std::int64_t> additional, bool receivesStopTokens)
      : additional_(std::move(additional)), receivesStopTokens_(receivesStopTokens) {}

  std::set<std::int64_t> additionalStopTokenIDs() const { return additional_; }
  bool receivesStopTokens() const { return receivesStopTokens_; }

  TokenLoopDisposition process(std::int64_t token, const Emit<Output>& emit) {
    return emit(TokenGeneration::token(token)) == platform::YieldResult::terminated ? TokenLoopDisposition::terminated
                                                                                    : TokenLoopDisposition::proceed;
  }
  // Stop tokens are forwarded as ordinary token events.
  TokenLoopDisposition processStopToken(std::int64_t token, const Emit<Output>& emit) { return process(token, emit); }
  void onGenerationEnd(const Emit<Output>&) {}
  Output infoOutput(GenerateCompletionInfo info) const { return TokenGeneration::info(std::move(info)); }

 private:
  std::set<std::int64_t> additional_;
  bool receivesStopTokens_;
};

struct IgnoringGeneratedTokens {
  using Result = void;
  void record(std::int64_t) {}
  void result() {}
};

// Holds every token the iterator returned, stop tokens included, because runLoop records before
// its stop check.
struct RecordingGeneratedTokens {
  using Result = std::vector<std::int64_t>;
  std::vector<std::int64_t> tokens;
  void record(std::int64_t token) { tokens.push_back(token); }
  // Moves the tokens out, so only the first call returns them.
  Result result() { return std::move(tokens); }
};

// Everything one run needs; the task body owns it through a shared_ptr, so it outlives the call
// that created it.
template <class Handler, class Collector>
struct LoopState {
  std::int64_t promptTokenCount;
  ModelConfiguration configuration;
  std::shared_ptr<const Tokenizer> tokenizer;
  std::unique_ptr<TokenIteratorProtocol> iterator;
  bool includeStopToken;
  Collector collector;
  Handler handler;
  std::shared_ptr<platform::Channel<typename Handler::Output>> channel;
};

// The token loop of one run; runs on the run's generation worker.
template <class Handler, class Collector>
void runLoop(LoopState<Handler, Collector>& s, const platform::CancellationToken& cancellation) {
  using Output = typename Handler::Output;
  TokenIteratorProtocol& iterator = *s.iterator;
  // Every event goes through the shared channel, and its YieldResult tells whether the consumer is
  // still reading.
  const Emit<Output> emit = [&s](Output event) { return s.channel->yield(std::move(event)); };
  double start = secondsNow();
  double promptTime = 0;
  std::int64_t count = 0;
  std::set<std::int64_t> stopIds = buildStopTokenIds(s.configuration, *s.tokenizer);
  // merge moves the handler's extra ids into the set; ids already present stay behind in the
  // temporary.
  stopIds.merge(s.handler.additionalStopTokenIDs());
  const std::optional<std::int64_t> unknownId = s.tokenizer->unknownTokenId();

  std::optional<GenerateStopReason> reason;
  // Chooses the reason when the loop ends from outside. Cancellation comes first, then a reached
  // token limit gives length; anything else, including a failed or exhausted iterator, counts as
  // cancelled.
  auto reasonRule = [&] {
    if (cancellation.isCancelled()) return GenerateStopReason::cancelled;
    const std::optional<std::int64_t> limit = iterator.maxTokens();
    if (limit && iterator.tokenCount() >= *limit) return GenerateStopReason::length;
    return GenerateStopReason::cancelled;
  };
  // Maps a handler outcome: stop and terminated end the loop, while proceed leaves reason empty so
  // the loop goes on.
  auto fromDisposition = [](TokenLoopDisposition d) -> std::optional<GenerateStopReason> {
    if (d == TokenLoopDisposition::stop) return GenerateStopReason::stop;
    if (d == TokenLoopDisposition::terminated) return GenerateStopReason::cancelled;
    return std::nullopt;
  };

  // An already cancelled run skips the loop but still emits the info event and finishes the
  // channel.
  if (cancellation.isCancelled()) reason = reasonRule();
  while (!reason) {
    const std::optional<std::int64_t> token = nextToken(iterator);
    if (!token) {
      reason = reasonRule();
      break;
    }
    // Recording comes before the stop test, so a recording collector also holds the stop token.
    s.collector.record(*token);
    if (promptTime == 0) {
      const double now = secondsNow();
      promptTime = now - start;
      start = now;
    }
    // The unknown token also ends the run, but only stop-set ids reach a handler that takes stop
    // tokens when includeStopToken is off.
    const bool inStopSet = stopIds.count(*token) != 0;
    if ((unknownId && *token == *unknownId) || inStopSet) {
      // Three cases. With includeStopToken the token is counted and passed to the handler.
      // Otherwise a handler that takes stop tokens still gets it, after the iterator discards it.
      // Otherwise the iterator discards it and the run stops without an event. Only the first case
      // counts it in generationTokenCount.
      if (s.includeStopToken) {
        ++count;
        // A handler that terminates turns the reason into cancelled; any other outcome ends the
        // run as stop.
        reason = s.handler.processStopToken(*token, emit) == TokenLoopDisposition::terminated
                     ? GenerateStopReason::cancelled
                     : GenerateStopReason::stop;
      } else if (s.handler.receivesStopTokens() && inStopSet) {
        iterator.discardGeneratedToken();
        reason = s.handler.processStopToken(*token, emit) == TokenLoopDisposition::terminated
                     ? GenerateStopReason::cancelled
                     : GenerateStopReason::stop;
      } else {
        iterator.discardGeneratedToken();
        reason = GenerateStopReason::stop;
      }
      break;
    }
    ++count;
    // Cancellation is polled after each delivered token, so a cancel takes effect at a token
    // boundary.
    reason = fromDisposition(s.handler.process(*token, emit));
    if (!reason && cancellation.isCancelled()) reason = reasonRule();
  }

  // Optional iterator interfaces are probed with dynamic_cast; finalizing happens before the
  // handler flushes its decoder.
  if (auto* finalizing = dynamic_cast<GenerationFinalizingTokenIterator*>(&iterator)) finalizing->finalizeGeneration();
  s.handler.onGenerationEnd(emit);
  const double end = secondsNow();
  GenerateCompletionInfo info;
  if (const auto* mtp = dynamic_cast<const MTPStatsCollecting*>(&iterator)) {
    info.proposedDraftTokens = mtp->proposedDraftTokens();
    info.acceptedDraftTokens = mtp->acceptedDraftTokens();
    info.passthroughReason = mtp->passthroughReason();
  }
  info.promptTokenCount = s.promptTokenCount;
  info.generationTokenCount = count;
  // Prompt time adds the iterator's prefill time to the wait for the first token; if no token
  // arrived, it is the prefill time alone.
  info.promptTime = iterator.promptPrefillTime() + promptTime;
  info.generateTime = end - start;
  info.stopReason = *reason;
  info.speculativeDecodingTelemetry = iterator.speculativeDecodingTelemetry();
  (void)s.channel->yield(s.handler.infoOutput(std::move(info)));
  // The yield result of the info event is ignored; the channel is finished only after outstanding
  // array work has completed.
  mx::synchronize();
  s.channel->finish();
}

template <class Handler, class Collector>
GenerationRun<typename Handler::Output, typename Collector::Result> generateLoopTask(
    std::int64_t promptTokenCount, const ModelConfiguration& configuration, std::shared_ptr<const Tokenizer> tokenizer,
    std::unique_ptr<TokenIteratorProtocol> iterator, bool includeStopToken, Collector collector, Handler handler) {
  using Output = typename Handler::Output;
  using Result = typename Collector::Result;
  // The loop yields into this channel and the returned stream reads from it.
  auto channel = std::make_shared<platform::Channel<Output>>();
  auto state = std::make_shared<LoopState<Handler, Collector>>(LoopState<Handler, Collector>{
      promptTokenCount, configuration, std::move(tokenizer), std::move(iterator), includeStopToken,
      std::move(collector), std::move(handler), channel});
  platform::CancellationToken cancellation;
  // A consumer that goes away cancels the run; a normal finish does nothing.
  channel->onTermination([cancellation](platform::Termination how) {
    // Only a cancelled termination cancels the run; the lambda holds its own copy of the token.
    if (how == platform::Termination::cancelled) cancellation.cancel();
  });
  auto body = [state](const platform::CancellationToken& token) -> Result {
    {
      // The worker lives only within this block, so it is destroyed before the collector's result
      // is taken.
      GenerationWorker worker;
      worker.run([&] { runLoop(*state, token); });
    }
    // A void result returns nothing; otherwise the recorded tokens are moved out.
    if constexpr (std::is_void_v<Result>) state->collector.result();
    else return state->collector.result();
  };
  // The task body receives the same cancellation token that the channel's termination handler
  // cancels.
  platform::Task<Result> task = platform::Task<Result>::run(std::move(body), cancellation);
  return {std::move(task), GenerationStream<Output>(std::move(channel))};
}

std::unique_ptr<TokenStreamDecoder> textDecoder(const ModelConfiguration& configuration,
                                                const std::shared_ptr<const Tokenizer>& tokenizer,
                                                std::optional<std::vector<ToolSpec>> tools, ToolCallPolicy policy) {
  // Configurations without a tool-call format fall back to json.
  const ToolCallFormat format = configuration.toolCallFormat.value_or(ToolCallFormat::json);
  return makeTokenStreamDecoder(format, tokenizer, std::move(tools), configuration.effectiveStopStrings(), policy);
}

std::unique_ptr<TokenIteratorProtocol> iteratorFor(const LMInput& input, std::optional<KVCacheList> cache,
                                                   std::optional<LMOutput::State> state,
                                                   const GenerateParameters& parameters, const ModelContext& context,
                                                   const GenerationComponents& components) {
  return std::make_unique<TokenIterator>(input, context.model, std::move(cache), std::move(state), parameters,
                                         components);
}

// Counts all elements of the prompt token array, whatever its shape.
std::int64_t promptCount(const LMInput& input) { return static_cast<std::int64_t>(input.text.tokens.size()); }

template <class T, class R>
GenerationStream<T> detached(GenerationRun<T, R> run) {
  // The task is detached, so its result is dropped and the stream alone reports the run.
  run.task.detach();
  return std::move(run.stream);
}

}  // namespace

GenerationStream<Generation> generate(const LMInput& input, std::optional<KVCacheList> cache,
                                      std::optional<LMOutput::State> state, const GenerateParameters& parameters,
                                      const ModelContext& context, const GenerationComponents& components,
                                      std::optional<std::vector<ToolSpec>> tools) {
  auto iterator = iteratorFor(input, std::move(cache), std::move(state), parameters, context, components);
  std::shared_ptr<const Tokenizer> tokenizer = context.tokenizer;
  auto decoder = textDecoder(context.configuration, tokenizer, std::move(tools), parameters.toolCallPolicy);
  // Text output without recording; a stop token reaches the decoder only if the decoder asks for
  // stop tokens.
  return detached(generateLoopTask(promptCount(input), context.configuration, std::move(tokenizer),
                                   std::move(iterator), false, IgnoringGeneratedTokens{},
                                   TextToolTokenLoopHandler(std::move(decoder))));
}

GenerationStream<Generation> generate(const LMInput& input, const ModelContext& context, TokenIterator iterator) {
  std::shared_ptr<const Tokenizer> tokenizer = context.tokenizer;
  // With a caller's iterator there are no tools and the standard policy applies.
  auto decoder = textDecoder(context.configuration, tokenizer, std::nullopt, ToolCallPolicy::standard());
  return detached(generateLoopTask(promptCount(input), context.configuration, std::move(tokenizer),
                                   std::make_unique<TokenIterator>(std::move(iterator)), false,
                                   IgnoringGeneratedTokens{}, TextToolTokenLoopHandler(std::move(decoder))));
}

GenerationRun<Generation> generateTask(std::int64_t promptTokenCount, const ModelConfiguration& configuration,
                                       std::shared_ptr<const Tokenizer> tokenizer,
                                       std::unique_ptr<TokenIteratorProtocol> iterator,
                                       std::optional<std::vector<ToolSpec>> tools, ToolCallPolicy toolCallPolicy) {
  auto decoder = textDecoder(configuration, tokenizer, std::move(tools), toolCallPolicy);
  return generateLoopTask(promptTokenCount, configuration, std::move(tokenizer), std::move(iterator), false,
                          IgnoringGeneratedTokens{}, TextToolTokenLoopHandler(std::move(decoder)));
}

GenerationRun<Generation, std::vector<std::int64_t>> generateRecordingTask(
    std::int64_t promptTokenCount, const ModelConfiguration& configuration, std::shared_ptr<const Tokenizer> tokenizer,
    std::unique_ptr<TokenIteratorProtocol> iterator, std::optional<std::vector<ToolSpec>> tools,
    ToolCallPolicy toolCallPolicy) {
  auto decoder = textDecoder(configuration, tokenizer, std::move(tools), toolCallPolicy);
  // Like generateTask, except the run's result is every token the iterator produced.
  return generateLoopTask(promptTokenCount, configuration, std::move(tokenizer), std::move(iterator), false,
                          RecordingGeneratedTokens{}, TextToolTokenLoopHandler(std::move(decoder)));
}

GenerationStream<TokenGeneration> generateTokens(const LMInput& input, std::optional<KVCacheList> cache,
                                                 std::optional<LMOutput::State> state,
                                                 const GenerateParameters& parameters, const ModelContext& context,
                                                 bool includeStopToken, const GenerationComponents& components) {
  return detached(generateTokensTask(input, std::move(cache), std::move(state), parameters, context, includeStopToken,
                                     components));
}

GenerationRun<TokenGeneration> generateTokensTask(const LMInput& input, std::optional<KVCacheList> cache,
                                                  std::optional<LMOutput::State> state,
                                                  const GenerateParameters& parameters, const ModelContext& context,
                                                  bool includeStopToken, const GenerationComponents& components) {
  auto iterator = iteratorFor(input, std::move(cache), std::move(state), parameters, context, components);
  // Raw ids with no extra stop ids; a stop token reaches the stream only when includeStopToken is
  // set.
  return generateLoopTask(promptCount(input), context.configuration, context.tokenizer, std::move(iterator),
                          includeStopToken, IgnoringGeneratedTokens{}, RawTokenLoopHandler({}, false));
}

GenerationRun<TokenGeneration> generateTokenTask(std::int64_t promptTokenCount,
                                                 const ModelConfiguration& configuration,
                                                 std::shared_ptr<const Tokenizer> tokenizer,
                                                 std::unique_ptr<TokenIteratorProtocol> iterator,
                                                 bool includeStopToken) {
  return generateLoopTask(promptTokenCount, configuration, std::move(tokenizer), std::move(iterator), includeStopToken,
                          IgnoringGeneratedTokens{}, RawTokenLoopHandler({}, false));
}

GenerationRun<TokenGeneration> generateProtocolTokensTask(const LMInput& input, std::optional<KVCacheList> cache,
                                                          std::optional<LMOutput::State> state,
                                                          const GenerateParameters& parameters,
                                                          const ModelContext& context,
                                                          const TokenStreamDecoder* decoder,
                                                          const GenerationComponents& components) {
  auto iterator = iteratorFor(input, std::move(cache), std::move(state), parameters, context, components);
  // The decoder supplies only its extra stop ids and whether it takes stop tokens; tokens still
  // leave as raw ids. A null decoder gives an empty set and false.
  RawTokenLoopHandler handler(decoder ? decoder->additionalStopTokenIDs() : std::set<std::int64_t>{},
                              decoder && decoder->receivesStopTokens());
  // includeStopToken is false, so a stop-set token reaches the stream only when the decoder takes
  // stop tokens, after the iterator discards it.
  return generateLoopTask(promptCount(input), context.configuration, context.tokenizer, std::move(iterator), false,
                          IgnoringGeneratedTokens{}, std::move(handler));
}

}  // namespace orvane

#pragma once
// Streaming generation: the entry points prepare a token iterator on the
// caller's thread (throwing what that throws), then one loop runs the tokens
// on a generation worker of its own and feeds a stream of events that always
// ends with exactly one closing `info`. Dropping or cancelling the stream
// cancels the run; a run's task can also be cancelled or waited for.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "Libraries/OrvaneCommon/Generation/GenerationEvents.h"
#include "Libraries/OrvaneCommon/Generation/TokenIterator.h"
#include "Libraries/OrvaneCommon/GenerationComponents.h"
#include "Libraries/OrvaneCommon/KVCache.h"
#include "Libraries/OrvaneCommon/LMInput.h"
#include "Libraries/OrvaneCommon/LMOutput.h"
#include "Libraries/OrvaneCommon/Tool/Tool.h"
#include "Libraries/OrvaneCommon/Tool/ToolCallPolicy.h"
#include "Platform/Concurrency/Channel.h"
#include "Platform/Concurrency/Task.h"

namespace orvane {

class TokenStreamDecoder;
class Tokenizer;
struct GenerateParameters;
struct ModelConfiguration;
struct ModelContext;

// The consumer side of a generation's events. Moving keeps the run going;
// destroying the last handle before the end cancels the run.
template <class T>
class GenerationStream {
 public:
  explicit GenerationStream(std::shared_ptr<platform::Channel<T>> channel) : channel_(std::move(channel)) {}
  GenerationStream(GenerationStream&&) noexcept = default;
  GenerationStream& operator=(GenerationStream&& other) noexcept {
    if (this != &other) {
      cancel();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  GenerationStream(const GenerationStream&) = delete;
  GenerationStream& operator=(const GenerationStream&) = delete;
  ~GenerationStream() { cancel(); }

  // The next event; none after the closing record. Blocks while none is ready.
  std::optional<T> next() { return channel_ ? channel_->next() : std::nullopt; }
  // Every event up to the end.
  std::vector<T> collect() {
    std::vector<T> out;
    while (std::optional<T> event = next()) out.push_back(std::move(*event));
    return out;
  }
  // Goes away: the run ends with reason cancelled at its next check.
  void cancel() {
    if (channel_) channel_->cancel();
  }

 private:
  std::shared_ptr<platform::Channel<T>> channel_;
};

// A stream with the task that feeds it; the task's value is the collector's
// (none, or every token id the iterator returned).
template <class T, class R = void>
struct GenerationRun {
  platform::Task<R> task;  // destroyed last: the stream's end cancels first, then the task is awaited
  GenerationStream<T> stream;
};

// ---- text

GenerationStream<Generation> generate(const LMInput& input, std::optional<KVCacheList> cache,
                                      std::optional<LMOutput::State> state, const GenerateParameters& parameters,
                                      const ModelContext& context, const GenerationComponents& components = {},
                                      std::optional<std::vector<ToolSpec>> tools = std::nullopt);
// On a caller's iterator, without tools and with the standard policy.
GenerationStream<Generation> generate(const LMInput& input, const ModelContext& context, TokenIterator iterator);
GenerationRun<Generation> generateTask(std::int64_t promptTokenCount, const ModelConfiguration& configuration,
                                       std::shared_ptr<const Tokenizer> tokenizer,
                                       std::unique_ptr<TokenIteratorProtocol> iterator,
                                       std::optional<std::vector<ToolSpec>> tools = std::nullopt,
                                       ToolCallPolicy toolCallPolicy = ToolCallPolicy::standard());
// The same run whose task returns every token id the iterator returned.
GenerationRun<Generation, std::vector<std::int64_t>> generateRecordingTask(
    std::int64_t promptTokenCount, const ModelConfiguration& configuration, std::shared_ptr<const Tokenizer> tokenizer,
    std::unique_ptr<TokenIteratorProtocol> iterator, std::optional<std::vector<ToolSpec>> tools = std::nullopt,
    ToolCallPolicy toolCallPolicy = ToolCallPolicy::standard());

// ---- raw token ids

GenerationStream<TokenGeneration> generateTokens(const LMInput& input, std::optional<KVCacheList> cache,
                                                 std::optional<LMOutput::State> state,
                                                 const GenerateParameters& parameters, const ModelContext& context,
                                                 bool includeStopToken = false,
                                                 const GenerationComponents& components = {});
GenerationRun<TokenGeneration> generateTokensTask(const LMInput& input, std::optional<KVCacheList> cache,
                                                  std::optional<LMOutput::State> state,
                                                  const GenerateParameters& parameters, const ModelContext& context,
                                                  bool includeStopToken = false,
                                                  const GenerationComponents& components = {});
GenerationRun<TokenGeneration> generateTokenTask(std::int64_t promptTokenCount,
                                                 const ModelConfiguration& configuration,
                                                 std::shared_ptr<const Tokenizer> tokenizer,
                                                 std::unique_ptr<TokenIteratorProtocol> iterator,
                                                 bool includeStopToken = false);
// Raw ids that follow a protocol decoder's stop-token wishes; the decoder
// itself is not run.
GenerationRun<TokenGeneration> generateProtocolTokensTask(const LMInput& input, std::optional<KVCacheList> cache,
                                                          std::optional<LMOutput::State> state,
                                                          const GenerateParameters& parameters,
                                                          const ModelContext& context,
                                                          const TokenStreamDecoder* decoder = nullptr,
                                                          const GenerationComponents& components = {});

}  // namespace orvane

/*
 * Runs a runtime token loop on a detached worker and adapts its output to the engine's
 * GenerationStream. The step iterator is wrapped so that any exception from next() is stored in a
 * LoopFailure, shared with the returned stream, before it propagates into the loop. The reader
 * drains the runtime stream and maps chunks, completion info and all other events to engine
 * events. Only after the last event does it rethrow the stored error, so a failed run never looks
 * finished.
 */
#include "BurnixModel/TokenLoopStream.h"

#include <exception>
#include <mutex>
#include <stdexcept>

#include "Libraries/OrvaneCommon/Generation/GenerateStream.h"
#include "Libraries/OrvaneCommon/ModelConfiguration.h"

namespace burnix {

namespace {

// The first error of a token loop, written on its worker, read after its end.
class LoopFailure {
 public:
  void record(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    // Only the first error is kept; errors recorded after it are ignored.
    if (!error_) error_ = std::move(error);
  }
  std::exception_ptr error() const {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  mutable std::mutex mutex_;
  std::exception_ptr error_;
};

// Passes every call through and notes an error of a step before it goes on
// to the loop, which ends the run on it.
class FailureNotingIterator final : public orvane::TokenIteratorProtocol {
 public:
  FailureNotingIterator(std::unique_ptr<orvane::TokenIteratorProtocol> inner, std::shared_ptr<LoopFailure> failure)
      : inner_(std::move(inner)), failure_(std::move(failure)) {}

  std::optional<std::int64_t> next() override {
    try {
      return inner_->next();
    } catch (...) {
      failure_->record(std::current_exception());
      throw;
    }
  }
  std::optional<std::int64_t> maxTokens() const override { return inner_->maxTokens(); }
  std::int64_t tokenCount() const override { return inner_->tokenCount(); }
  double promptPrefillTime() const override { return inner_->promptPrefillTime(); }
  std::optional<orvane::LMOutput::State> state() const override { return inner_->state(); }
  std::optional<orvane::SpeculativeDecodingTelemetry> speculativeDecodingTelemetry() const override {
    return inner_->speculativeDecodingTelemetry();
  }
  void discardGeneratedToken() override { inner_->discardGeneratedToken(); }

 private:
  std::unique_ptr<orvane::TokenIteratorProtocol> inner_;
  std::shared_ptr<LoopFailure> failure_;
};

class RuntimeGenerationStream final : public GenerationStream {
 public:
  RuntimeGenerationStream(orvane::GenerationStream<orvane::Generation> stream, std::shared_ptr<LoopFailure> failure)
      : stream_(std::move(stream)), failure_(std::move(failure)) {}

  std::optional<GenerationEvent> next() override {
    while (std::optional<orvane::Generation> event = stream_.next()) {
      if (const std::string* text = event->chunk()) return GenerationChunk{*text};
      // The stop reason becomes a flag that is true only when generation stopped at its length
      // limit.
      if (const orvane::GenerateCompletionInfo* info = event->info())
        return GenerationInfo{info->promptTokenCount, info->generationTokenCount, info->generateTime,
                              info->stopReason == orvane::GenerateStopReason::length};
      // Any event with neither a chunk nor info is reported as an empty tool call.
      return GenerationToolCall{};
    }
    // Checked only once the runtime stream has no more events, so events produced before the
    // failure are still delivered first.
    if (std::exception_ptr error = failure_->error()) std::rethrow_exception(error);
    return std::nullopt;
  }

 private:
  orvane::GenerationStream<orvane::Generation> stream_;
  std::shared_ptr<LoopFailure> failure_;
};

}  // namespace

std::unique_ptr<GenerationStream> startTokenLoop(std::int64_t promptTokenCount,
                                                 const orvane::ModelConfiguration& configuration,
                                                 std::shared_ptr<const orvane::Tokenizer> tokenizer,
                                                 std::unique_ptr<orvane::TokenIteratorProtocol> iterator,
                                                 const orvane::ToolCallPolicy& toolCallPolicy) {
  auto failure = std::make_shared<LoopFailure>();
  auto noting = std::make_unique<FailureNotingIterator>(std::move(iterator), failure);
  auto run = orvane::generateTask(promptTokenCount, configuration, std::move(tokenizer), std::move(noting),
                                  std::nullopt, toolCallPolicy);
  // Detached, so nothing joins the worker. The shared pointer keeps the LoopFailure alive for both
  // the wrapped iterator and the returned stream, whichever is released last.
  run.task.detach();
  return std::make_unique<RuntimeGenerationStream>(std::move(run.stream), std::move(failure));
}

}  // namespace burnix

/*
 * Carries one generation's token ids through a streaming detokenizer, a stop-string filter and a
 * tool-call processor, and turns each processor output into an event for a caller-supplied sink.
 * push handles one token and finish flushes what is still held at end of stream; they share the
 * detokenizer, the filter and the processor. Both return false once the sink refuses an event or a
 * stop string ends the text, and the caller should then push nothing more. makeTokenStreamDecoder
 * tries a protocol decoder first and otherwise builds this text path.
 */
#include "Libraries/OrvaneCommon/Tool/StandardTokenStreamDecoder.h"

namespace orvane {

namespace {

// Outputs are converted in order: response text, a parsed call or a rejection. At the first event
// the sink refuses it returns false, and later outputs are never delivered.
bool emitOutputs(std::vector<ToolCallProcessor::Output>&& outputs, const TokenStreamEventSink& emit) {
  for (auto& o : outputs) {
    TokenStreamEvent event;
    if (auto* r = std::get_if<ToolCallProcessor::Output::Response>(&o.value))
      event.value = TokenStreamEvent::Response{std::move(r->text)};
    else if (auto* c = std::get_if<ToolCall>(&o.value))
      event.value = std::move(*c);
    else
      event.value = std::move(std::get<RejectedToolCall>(o.value));
    if (!emit(event)) return false;
  }
  return true;
}

}  // namespace

StandardTokenStreamDecoder::StandardTokenStreamDecoder(std::shared_ptr<const Tokenizer> tokenizer,
                                                       std::shared_ptr<ToolCallProcessor> processor,
                                                       StopStringFilter stopStringFilter)
    : detokenizer_(std::move(tokenizer)), processor_(std::move(processor)), stopStringFilter_(std::move(stopStringFilter)) {}

bool StandardTokenStreamDecoder::push(std::int64_t token, const TokenStreamEventSink& emit) {
  detokenizer_.append(token);
  const auto increment = detokenizer_.next();
  // This token produced no new text, so there is nothing to filter or emit, and decoding goes on.
  if (!increment) return true;
  auto filtered = stopStringFilter_.process(*increment);
  // Text before a stop string reaches the processor before the stop is handled, so the words up to
  // the stop are still delivered.
  if (filtered.text && !emitOutputs(processor_->processChunkOutputs(*filtered.text), emit)) return false;
  if (filtered.stopped) {
    // The sink's answer to the Stop event is ignored, because push reports false either way.
    emit(TokenStreamEvent{TokenStreamEvent::Stop{}});
    return false;
  }
  return true;
}

bool StandardTokenStreamDecoder::finish(const TokenStreamEventSink& emit) {
  if (auto held = stopStringFilter_.finish())
    if (!emitOutputs(processor_->processChunkOutputs(*held), emit)) return false;
  // Text held back by the filter is processed before the end-of-stream outputs, so the processor
  // has seen every piece of text before it finishes.
  return emitOutputs(processor_->processEOSOutputs(), emit);
}

// Returns null for every input, so makeTokenStreamDecoder always builds the standard text decoder.
std::unique_ptr<TokenStreamDecoder> makeProtocolTokenStreamDecoder(ToolCallFormat, const std::shared_ptr<const Tokenizer>&,
                                                                   const std::optional<std::vector<ToolSpec>>&,
                                                                   const std::set<std::string>&, ToolCallPolicy) {
  // atem (Onyx frames) and gpt_oss (Harmony frames) get their channel
  // adapters here once those are built; until then every format decodes text.
  return nullptr;
}

std::unique_ptr<TokenStreamDecoder> makeTokenStreamDecoder(ToolCallFormat format,
                                                           std::shared_ptr<const Tokenizer> tokenizer,
                                                           std::optional<std::vector<ToolSpec>> tools,
                                                           const std::set<std::string>& stopStrings,
                                                           ToolCallPolicy policy) {
  // A non-null protocol decoder wins. Otherwise a new processor is built from the format, the
  // tools and the policy.
  if (auto channel = makeProtocolTokenStreamDecoder(format, tokenizer, tools, stopStrings, policy)) return channel;
  return std::make_unique<StandardTokenStreamDecoder>(
      std::move(tokenizer), std::make_shared<ToolCallProcessor>(format, std::move(tools), policy),
      StopStringFilter(stopStrings));
}

}  // namespace orvane

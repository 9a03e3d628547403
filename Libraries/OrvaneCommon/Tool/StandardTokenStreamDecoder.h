#pragma once
// The text decoder of a generation: token ids -> streaming detokenizer ->
// stop-string filter -> tool-call processor -> events. Plain text with no stop
// strings and no tools passes through with one marker search per piece.

#include <memory>

#include "Libraries/OrvaneCommon/StopStringFilter.h"
#include "Libraries/OrvaneCommon/Tokenizer.h"
#include "Libraries/OrvaneCommon/Tool/TokenStreamDecoder.h"
#include "Libraries/OrvaneCommon/Tool/ToolCallProcessor.h"

namespace orvane {

class StandardTokenStreamDecoder : public TokenStreamDecoder {
 public:
  StandardTokenStreamDecoder(std::shared_ptr<const Tokenizer> tokenizer, std::shared_ptr<ToolCallProcessor> processor,
                             StopStringFilter stopStringFilter);

  std::int64_t rejectedToolCallCount() const override { return processor_->rejectedToolCallCount(); }
  std::int64_t recoveredToolCallCount() const override { return processor_->recoveredToolCallCount(); }

  bool push(std::int64_t token, const TokenStreamEventSink& emit) override;
  bool finish(const TokenStreamEventSink& emit) override;

  const ToolCallProcessor& toolCallProcessor() const { return *processor_; }
  const StopStringFilter& stopStringFilter() const { return stopStringFilter_; }

 private:
  NaiveStreamingDetokenizer detokenizer_;
  std::shared_ptr<ToolCallProcessor> processor_;
  StopStringFilter stopStringFilter_;
};

}  // namespace orvane

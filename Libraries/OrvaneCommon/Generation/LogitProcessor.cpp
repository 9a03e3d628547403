/*
 * Runs a list of logit processors as one. `prompt` and `didSample` are forwarded to each processor
 * in list order, and `process` passes each one's output on as the next one's input.
 */
#include "Libraries/OrvaneCommon/LogitProcessor.h"

#include <utility>

#include "Platform/Array/array.h"

namespace orvane {

ChainedLogitProcessor::ChainedLogitProcessor(std::vector<std::unique_ptr<LogitProcessor>> processors)
    : processors_(std::move(processors)) {}

void ChainedLogitProcessor::prompt(const mx::array& tokens) {
  for (auto& p : processors_) p->prompt(tokens);
}

mx::array ChainedLogitProcessor::process(const mx::array& logits) const {
  mx::array out = logits;
  for (const auto& p : processors_) out = p->process(out);
  return out;
}

void ChainedLogitProcessor::didSample(const mx::array& token) {
  for (auto& p : processors_) p->didSample(token);
}

// Builds a new chain from each processor's own `copy()`, keeping the same order.
std::unique_ptr<LogitProcessor> ChainedLogitProcessor::copy() const {
  std::vector<std::unique_ptr<LogitProcessor>> copies;
  copies.reserve(processors_.size());
  for (const auto& p : processors_) copies.push_back(p->copy());
  return std::make_unique<ChainedLogitProcessor>(std::move(copies));
}

}  // namespace orvane

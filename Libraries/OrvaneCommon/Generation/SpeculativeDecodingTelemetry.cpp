/*
 * Accumulates speculative decoding counters round by round and derives rates from them; each ratio
 * returns 0 while its denominator is still zero.
 */
#include "Libraries/OrvaneCommon/Generation/SpeculativeDecodingTelemetry.h"

#include <algorithm>

namespace orvane {

void SpeculativeDecodingTelemetry::recordRound(std::int64_t drafted, std::int64_t accepted,
                                               std::int64_t targetVerified,
                                               std::optional<std::int64_t> draftModelCalls) {
  ++roundCount;
  draftTokenCount += drafted;
  acceptedDraftTokenCount += accepted;
  // Each round counts one target-model call.
  ++targetModelCallCount;
  draftModelCallCount += draftModelCalls.value_or(drafted);
  targetVerifiedTokenCount += targetVerified;
}

std::int64_t SpeculativeDecodingTelemetry::rejectedDraftTokenCount() const {
  // Clamped to zero should accepted ever exceed drafted.
  return std::max<std::int64_t>(draftTokenCount - acceptedDraftTokenCount, 0);
}

double SpeculativeDecodingTelemetry::acceptanceRate() const {
  // E.g. 10 drafted and 7 accepted give 0.7.
  return draftTokenCount < 1 ? 0.0 : double(acceptedDraftTokenCount) / double(draftTokenCount);
}

double SpeculativeDecodingTelemetry::meanAcceptedDraftTokensPerRound() const {
  return roundCount < 1 ? 0.0 : double(acceptedDraftTokenCount) / double(roundCount);
}

double SpeculativeDecodingTelemetry::meanEmittedTokensPerTargetCall() const {
  return targetModelCallCount < 1 ? 0.0 : double(emittedTokenCount) / double(targetModelCallCount);
}

}  // namespace orvane

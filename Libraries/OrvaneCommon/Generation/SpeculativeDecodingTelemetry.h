#pragma once
// The counters of speculative decoding: rounds, proposals, acceptances, calls
// of both models, verified positions and emitted tokens.

#include <cstdint>
#include <optional>

namespace orvane {

struct SpeculativeDecodingTelemetry {
  std::int64_t roundCount = 0;
  std::int64_t draftTokenCount = 0;
  std::int64_t acceptedDraftTokenCount = 0;
  std::int64_t targetModelCallCount = 0;
  std::int64_t draftModelCallCount = 0;
  std::int64_t targetVerifiedTokenCount = 0;
  std::int64_t emittedTokenCount = 0;

  // One round: the drafter calls default to one per proposal.
  void recordRound(std::int64_t drafted, std::int64_t accepted, std::int64_t targetVerified,
                   std::optional<std::int64_t> draftModelCalls = std::nullopt);
  void recordGeneratedToken() { ++emittedTokenCount; }
  void discardGeneratedToken() { emittedTokenCount = emittedTokenCount > 0 ? emittedTokenCount - 1 : 0; }

  std::int64_t rejectedDraftTokenCount() const;
  double acceptanceRate() const;
  double meanAcceptedDraftTokensPerRound() const;
  double meanEmittedTokensPerTargetCall() const;

  friend bool operator==(const SpeculativeDecodingTelemetry&, const SpeculativeDecodingTelemetry&) = default;
};

}  // namespace orvane

#pragma once
// How the prompt is fed to the model before the first token: chunk size,
// how the positions are divided, and a progress callback.

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>

namespace platform {
class CancellationToken;
}

namespace orvane {

// The prefill's task was cancelled between two chunks.
class CancellationError : public std::exception {
 public:
  const char* what() const noexcept override { return "The generation was cancelled."; }
};

struct PrefillParameters {
  enum class Chunking {
    balanced,   // equal chunks (within one) covering the positions before the reserved tail
    remainder,  // chunks of exactly the step size; the rest is left to the caller
    unchunked,  // the caller runs the whole prompt itself
  };
  // Called after every chunk with (processed, total); may run on any thread.
  using Progress = std::function<void(std::int64_t processed, std::int64_t total)>;
  // Runs positions [begin, end) of the prompt.
  using ChunkBody = std::function<void(std::int64_t begin, std::int64_t end)>;

  static constexpr std::int64_t defaultStepSize = 512;

  std::optional<std::int64_t> stepSize;  // absent: the caller's default
  Chunking chunking = Chunking::balanced;
  Progress progress;  // empty: none

  // stepSize (else the default), capped by the maximum, at least 1.
  std::int64_t resolvedStepSize(std::int64_t defaultStepSize,
                                std::optional<std::int64_t> maximumStepSize = std::nullopt) const;
  // The chunk length for n positions; absent for unchunked.
  std::optional<std::int64_t> chunkLength(std::int64_t positions, std::int64_t defaultStepSize,
                                          std::optional<std::int64_t> maximumStepSize = std::nullopt) const;
  // Calls body for each chunk of 0 ..< total, never taking the last position
  // while a tail is reserved; returns the positions processed. Throws
  // CancellationError before a chunk once `cancellation` is cancelled.
  std::int64_t forEachChunk(std::int64_t total, std::int64_t reserving, std::int64_t defaultStepSize,
                            std::optional<std::int64_t> maximumStepSize, const ChunkBody& body,
                            const platform::CancellationToken* cancellation = nullptr) const;
};

}  // namespace orvane

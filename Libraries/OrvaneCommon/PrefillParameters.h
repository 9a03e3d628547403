#pragma once
// How the prompt is fed to the model before the first token: chunk size,
// how the positions are divided, and a progress callback.

#include <cstdint>
#include <functional>
#include <optional>

namespace orvane {

struct PrefillParameters {
  enum class Chunking {
    balanced,   // equal chunks (within one) covering the positions before the reserved tail
    remainder,  // chunks of exactly the step size; the rest is left to the caller
    unchunked,  // the caller runs the whole prompt itself
  };
  // Called after every chunk with (processed, total); may run on any thread.
  using Progress = std::function<void(std::int64_t processed, std::int64_t total)>;

  static constexpr std::int64_t defaultStepSize = 512;

  std::optional<std::int64_t> stepSize;  // absent: the caller's default
  Chunking chunking = Chunking::balanced;
  Progress progress;  // empty: none
};

}  // namespace orvane

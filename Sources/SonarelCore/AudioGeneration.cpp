/*
 * Formats one generation's statistics into a three-line report, and builds the speech error's
 * description from a prefix chosen by its case.
 */
#include "Sources/SonarelCore/AudioGeneration.h"

#include <charconv>
#include <cstdio>

namespace sonarel {

namespace {

std::string fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

// The shortest text that reads back to the same double.
std::string shortest(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  // to_chars fails when the buffer is too small for the result; the value is then printed with six
  // fixed decimals instead.
  if (ec != std::errc()) return fixed(value, 6);
  return std::string(buf, end);
}

}  // namespace

std::string AudioGenerationInfo::summary() const {
  // The prefill time is floored at 0.001 s so the prompt rate never divides by zero; for example,
  // 120 tokens with 0 s reported gives 120000.00 tokens/s, while the printed time stays 0.000s.
  double prefill = prefillTime <= 0.001 ? 0.001 : prefillTime;
  double promptRate = static_cast<double>(promptTokenCount) / prefill;
  std::string s = "Prompt:     " + std::to_string(promptTokenCount) + " tokens, " + fixed(promptRate, 2) +
                  " tokens/s, " + fixed(prefillTime, 3) + "s\nGeneration: ";
  s += std::to_string(generationTokenCount) + " tokens, " + fixed(tokensPerSecond, 2) + " tokens/s, " +
       fixed(generateTime, 3);
  s += "s\nPeak Memory Usage: " + shortest(peakMemoryUsage) + " GB";
  return s;
}

AudioGenerationError::AudioGenerationError(Kind kind, std::string message)
    : kind_(kind), message_(std::move(message)) {
  // Indexed by the Kind's integer value, so this order must match the enum's declaration order.
  static constexpr const char* prefixes[] = {"Model not initialized: ", "Generation failed: ", "Invalid input: ",
                                             "Audio decoding failed: ", "Audio encoding failed: "};
  description_ = prefixes[static_cast<int>(kind)] + message_;
}

}  // namespace sonarel

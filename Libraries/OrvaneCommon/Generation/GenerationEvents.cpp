/*
 * Implements the events' helpers. It names stop reasons, totals the prompt tokens and works out
 * cache reuse, and builds the text summary. It also gives accessors that return null or nullopt
 * when the variant holds another alternative, and `collect` helpers that append one event to a
 * list.
 */
#include "Libraries/OrvaneCommon/Generation/GenerationEvents.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace orvane {

namespace {

// A decimal with at most three fraction digits and no trailing zeros.
std::string formatted(double value) {
  // NaN and the infinities are named here, before `snprintf`, so they never reach the `%.3f` path.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "∞" : "-∞";
  char buffer[64];
  // Trailing zeros are then trimmed: 2.500 becomes "2.5" and 3.000 becomes "3". A value like
  // -0.0004 prints as "-0.000", trims to "-0" and is shown as "0".
  std::snprintf(buffer, sizeof buffer, "%.3f", value);
  std::string text(buffer);
  while (!text.empty() && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  if (text == "-0") text = "0";
  return text;
}

}  // namespace

const char* stopReasonName(GenerateStopReason reason) {
  switch (reason) {
    case GenerateStopReason::stop:
      return "stop";
    case GenerateStopReason::length:
      return "length";
    case GenerateStopReason::cancelled:
      return "cancelled";
  }
  // Reached only by an enum value outside the three cases, for example one made by a cast.
  return "stop";
}

std::int64_t GenerateCompletionInfo::totalPromptTokenCount() const {
  std::int64_t total = 0;
  // The builtin returns true when the sum does not fit in 64 bits; it then throws instead of
  // wrapping.
  if (__builtin_add_overflow(promptTokenCount, cachedPromptTokenCount, &total))
    throw std::overflow_error("The prompt token counts overflow.");
  return total;
}

double GenerateCompletionInfo::cacheEfficiency() const {
  const std::int64_t total = totalPromptTokenCount();
  // Example: 90 new plus 30 cached prompt tokens gives 30 / 120 = 0.25. A zero total gives 0
  // rather than a division by zero.
  return total > 0 ? double(cachedPromptTokenCount) / double(total) : 0.0;
}

std::string GenerateCompletionInfo::summary() const {
  std::string out = "Prompt:     " + std::to_string(promptTokenCount) + " tokens, " +
                    formatted(promptTokensPerSecond()) + " tokens/s, " + formatted(promptTime) + "s";
  out += "\nGeneration: " + std::to_string(generationTokenCount) + " tokens, " + formatted(tokensPerSecond()) +
         " tokens/s, " + formatted(generateTime) + "s";
  // The cache line appears only when some prompt tokens were reused. For 30 of 120,
  // `llround(25.0)` prints "25% efficiency".
  if (cachedPromptTokenCount > 0) {
    const std::int64_t total = totalPromptTokenCount();
    const double efficiency = total < 1 ? 0.0 : double(cachedPromptTokenCount) / double(total);
    out += "\nCache:      " + std::to_string(cachedPromptTokenCount) + "/" + std::to_string(total) +
           " prompt tokens reused, " + std::to_string(std::llround(efficiency * 100.0)) + "% efficiency";
  }
  return out;
}

const std::string* Generation::chunk() const {
  const Chunk* c = std::get_if<Chunk>(&value);
  return c ? &c->text : nullptr;
}

std::vector<Generation> Generation::collect(std::optional<std::vector<Generation>> list, Generation event) {
  // The given list is moved from, not copied.
  std::vector<Generation> out = list ? std::move(*list) : std::vector<Generation>{};
  out.push_back(std::move(event));
  return out;
}

std::optional<std::int64_t> TokenGeneration::token() const {
  if (const std::int64_t* id = std::get_if<std::int64_t>(&value)) return *id;
  return std::nullopt;
}

std::vector<TokenGeneration> TokenGeneration::collect(std::optional<std::vector<TokenGeneration>> list,
                                                      TokenGeneration event) {
  std::vector<TokenGeneration> out = list ? std::move(*list) : std::vector<TokenGeneration>{};
  out.push_back(std::move(event));
  return out;
}

}  // namespace orvane

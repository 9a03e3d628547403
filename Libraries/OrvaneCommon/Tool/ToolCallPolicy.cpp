/*
 * Converts the policy and recovery-event enums to and from their external names, and hashes
 * policies and recovery events so the hashes fit their defaulted equality. Each name table is
 * indexed by the enumerator's value, so a table's order must follow its enum's declaration.
 * fromRaw returns the enumerator at the index of the matching name. Each hash folds the fields one
 * by one into a seed through mix.
 */
#include "Libraries/OrvaneCommon/Tool/ToolCallPolicy.h"

#include <functional>

namespace orvane {

namespace {

constexpr std::array<std::string_view, 3> kRecovery = {"disabled", "conservative", "permissive"};
constexpr std::array<std::string_view, 2> kValidation = {"strict", "permissive"};
constexpr std::array<std::string_view, 5> kDialect = {"tool_call_frame", "gemma4", "qwen_function", "mistral",
                                                      "declared_args"};
constexpr std::array<std::string_view, 2> kRepair = {"alternate_dialect", "missing_outer_close"};

// Exact match only; for example "permissive" in kRecovery gives index 2, and any other string
// gives nullopt.
template <typename E, std::size_t N>
std::optional<E> fromRaw(const std::array<std::string_view, N>& names, std::string_view raw) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == raw) return static_cast<E>(i);
  return std::nullopt;
}

// Folds v into seed. The result depends on the order of the calls, so the hashes below must keep
// mixing their fields in a fixed order.
void mix(std::size_t& seed, std::size_t v) { seed ^= v + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

}  // namespace

std::string_view rawValue(ToolCallRecoveryPolicy p) { return kRecovery[static_cast<std::size_t>(p)]; }
std::string_view rawValue(ToolCallValidationPolicy p) { return kValidation[static_cast<std::size_t>(p)]; }
std::string_view rawValue(ToolCallRecoveryEvent::Dialect d) { return kDialect[static_cast<std::size_t>(d)]; }
std::string_view rawValue(ToolCallRecoveryEvent::Repair r) { return kRepair[static_cast<std::size_t>(r)]; }

std::optional<ToolCallRecoveryPolicy> toolCallRecoveryPolicyFromRawValue(std::string_view raw) {
  return fromRaw<ToolCallRecoveryPolicy>(kRecovery, raw);
}
std::optional<ToolCallValidationPolicy> toolCallValidationPolicyFromRawValue(std::string_view raw) {
  return fromRaw<ToolCallValidationPolicy>(kValidation, raw);
}
std::optional<ToolCallRecoveryEvent::Dialect> recoveryDialectFromRawValue(std::string_view raw) {
  return fromRaw<ToolCallRecoveryEvent::Dialect>(kDialect, raw);
}
std::optional<ToolCallRecoveryEvent::Repair> recoveryRepairFromRawValue(std::string_view raw) {
  return fromRaw<ToolCallRecoveryEvent::Repair>(kRepair, raw);
}

// Hashes exactly the two fields that operator== compares, so equal policies always hash equally.
std::size_t ToolCallPolicy::hash() const {
  std::size_t seed = 0;
  mix(seed, static_cast<std::size_t>(recovery));
  mix(seed, static_cast<std::size_t>(validation));
  return seed;
}

std::size_t ToolCallRecoveryEvent::hash() const {
  std::size_t seed = std::hash<std::string>()(toolName);
  // The presence flag is mixed before the ID's own hash, so an absent callID and a present one are
  // folded differently.
  mix(seed, callID.has_value());
  if (callID) mix(seed, std::hash<std::string>()(*callID));
  mix(seed, static_cast<std::size_t>(selectedFormat));
  mix(seed, static_cast<std::size_t>(dialect));
  mix(seed, static_cast<std::size_t>(repair));
  // Every field the defaulted equality compares is folded in, so equal events hash equally.
  mix(seed, wasIncompleteAtEOS);
  return seed;
}

}  // namespace orvane

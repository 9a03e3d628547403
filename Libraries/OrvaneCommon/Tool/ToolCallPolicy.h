/*
 * Declares the two policy enums with their full lists and name conversions, the ToolCallPolicy
 * pair with its default, and ToolCallRecoveryEvent. Both structs have defaulted equality and a
 * hash() defined alongside the name tables in ToolCallPolicy.cpp.
 */
#pragma once
// How hard tool calls written outside the model's own syntax are recovered,
// whether accepted calls are checked against their schema, and the record of
// a call that was accepted only through recovery.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Libraries/OrvaneCommon/Tool/ToolCallFormat.h"

namespace orvane {

// Enumerator order is also the index into the name tables, so disabled is 0 and maps to
// "disabled".
enum class ToolCallRecoveryPolicy : std::uint8_t { disabled, conservative, permissive };
enum class ToolCallValidationPolicy : std::uint8_t { strict, permissive };

// Each enumerator appears once, in declaration order.
inline constexpr std::array<ToolCallRecoveryPolicy, 3> allToolCallRecoveryPolicies = {
    ToolCallRecoveryPolicy::disabled, ToolCallRecoveryPolicy::conservative, ToolCallRecoveryPolicy::permissive};
inline constexpr std::array<ToolCallValidationPolicy, 2> allToolCallValidationPolicies = {
    ToolCallValidationPolicy::strict, ToolCallValidationPolicy::permissive};

std::string_view rawValue(ToolCallRecoveryPolicy policy);
std::string_view rawValue(ToolCallValidationPolicy policy);
std::optional<ToolCallRecoveryPolicy> toolCallRecoveryPolicyFromRawValue(std::string_view raw);
std::optional<ToolCallValidationPolicy> toolCallValidationPolicyFromRawValue(std::string_view raw);

// A plain value pair; the processor keeps only validation itself and passes recovery on to its
// recovery scanner.
struct ToolCallPolicy {
  ToolCallRecoveryPolicy recovery;
  ToolCallValidationPolicy validation;

  // There is no default constructor; standard() supplies the usual pair.
  ToolCallPolicy(ToolCallRecoveryPolicy recovery, ToolCallValidationPolicy validation)
      : recovery(recovery), validation(validation) {}
  // What generation parameters hold unless a caller says otherwise.
  static ToolCallPolicy standard() {
    return {ToolCallRecoveryPolicy::conservative, ToolCallValidationPolicy::permissive};
  }

  // Equality compares both fields, and hash() folds the same two.
  friend bool operator==(const ToolCallPolicy&, const ToolCallPolicy&) = default;
  std::size_t hash() const;
};

// A value record: every field takes part in equality and in hash(), callID through both its
// presence and its text.
struct ToolCallRecoveryEvent {
  // Enumerator order indexes the dialect and repair name tables; for example qwenFunction is
  // "qwen_function".
  enum class Dialect : std::uint8_t { toolCallFrame, gemma4, qwenFunction, mistral, declaredArgs };
  enum class Repair : std::uint8_t { alternateDialect, missingOuterClose };

  std::string toolName;
  std::optional<std::string> callID;
  ToolCallFormat selectedFormat;
  Dialect dialect;
  Repair repair;
  bool wasIncompleteAtEOS;

  friend bool operator==(const ToolCallRecoveryEvent&, const ToolCallRecoveryEvent&) = default;
  std::size_t hash() const;
};

// Names come from the tables in ToolCallPolicy.cpp; the FromRawValue functions need an exact match
// and give nullopt otherwise.
std::string_view rawValue(ToolCallRecoveryEvent::Dialect dialect);
std::string_view rawValue(ToolCallRecoveryEvent::Repair repair);
std::optional<ToolCallRecoveryEvent::Dialect> recoveryDialectFromRawValue(std::string_view raw);
std::optional<ToolCallRecoveryEvent::Repair> recoveryRepairFromRawValue(std::string_view raw);

}  // namespace orvane

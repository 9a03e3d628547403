#pragma once
// generation_config.json: the end-of-sequence ids and stop strings a checkpoint
// declares beside its config.json.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Libraries/OrvaneCommon/JSONDecodingTypes.h"

namespace orvane {

struct GenerationConfigFile {
  std::optional<IntOrIntArray> eosTokenIds;  // "eos_token_id"
  std::set<std::string> stopStrings;         // "stop_strings" and "stop"

  // Only a bad "eos_token_id" fails ("Expected Int or [Int]"); stop strings in
  // another form are dropped.
  static GenerationConfigFile decode(const JSONReader& reader);
  // File text, JSON5 syntax allowed.
  static GenerationConfigFile decode(std::string_view text);
  // "eos_token_id" when present; "stop_strings" sorted, when not empty.
  platform::json::Value encode() const;
};

}  // namespace orvane

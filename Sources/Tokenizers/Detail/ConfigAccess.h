#pragma once
// The few reads the pipeline components make of a Config, in one place.
// Member lookups use Config's own rule (the key as written, then snake_case).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Sources/Tokenizers/Config.h"

namespace tokenizers::detail {

bool isNull(const Config& c);
Config member(const Config& c, std::string_view key);
std::optional<std::string> stringValue(const Config& c);
std::optional<std::string> stringMember(const Config& c, std::string_view key);
std::optional<bool> boolMember(const Config& c, std::string_view key);
// Only a JSON integer qualifies.
std::optional<std::int64_t> integerMember(const Config& c, std::string_view key);
// Absent unless the member is a list.
std::optional<std::vector<Config>> listMember(const Config& c, std::string_view key);
// A [text, id] pair.
std::optional<std::pair<std::uint64_t, std::string>> tokenMember(const Config& c, std::string_view key);

}  // namespace tokenizers::detail

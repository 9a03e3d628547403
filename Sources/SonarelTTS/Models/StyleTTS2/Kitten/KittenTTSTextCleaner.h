#pragma once
// Kitten's fixed symbol table: each user-perceived character of a phoneme
// string (a grapheme cluster, compared under canonical equivalence) to its id.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonarel {

struct KittenTTSTextCleaner {
  // 177 entries, ids 0 ("$", the pad) to 176; keys are NFC. Built once, read-only.
  static const std::unordered_map<std::string, std::int32_t>& symbolToIndex();
  // Ids of the characters found in the table, in text order; others are dropped.
  static std::vector<std::int32_t> cleanText(std::string_view text);
};

}  // namespace sonarel

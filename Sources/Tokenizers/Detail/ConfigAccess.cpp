/*
 * Thin wrappers that forward each read to Config's indexing and typed accessors, returning their
 * optionals unchanged.
 */
#include "Sources/Tokenizers/Detail/ConfigAccess.h"

namespace tokenizers::detail {

bool isNull(const Config& c) { return c.isNull(); }
Config member(const Config& c, std::string_view key) { return c[key]; }
std::optional<std::string> stringValue(const Config& c) { return c.string(); }
std::optional<std::string> stringMember(const Config& c, std::string_view key) { return c[key].string(); }
std::optional<bool> boolMember(const Config& c, std::string_view key) { return c[key].boolean(); }
std::optional<std::int64_t> integerMember(const Config& c, std::string_view key) { return c[key].integer(); }

std::optional<std::vector<Config>> listMember(const Config& c, std::string_view key) {
  auto a = c[key].array();
  if (!a) return std::nullopt;
  std::vector<Config> out;
  out.reserve(a->size());
  // Each element is copied out of the array into an owned vector.
  for (auto e : *a) out.push_back(std::move(e));
  return out;
}

std::optional<std::pair<std::uint64_t, std::string>> tokenMember(const Config& c, std::string_view key) {
  auto t = c[key].token();
  if (!t) return std::nullopt;
  // The id comes first and the text second, copied into a std::string.
  return std::make_pair(t->first, std::string(t->second.view()));
}

}  // namespace tokenizers::detail

#pragma once
// Texts that compare, hash and order by their exact code units: keys and text
// payloads of `Config` and of the tokenizer vocabularies. No normalisation is
// ever applied, so a precomposed letter and its decomposed spelling are two
// different keys. The text is kept as UTF-8 (what the files and the tokenizer
// pipeline hold); for well-formed text, byte equality is code-unit equality, and
// ordering follows UTF-16 code units as `value()` would give them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tokenizers {

class BinaryDistinctCharacter {
 public:
  BinaryDistinctCharacter() = default;
  BinaryDistinctCharacter(std::string_view text) : text_(text) {}
  BinaryDistinctCharacter(const char* text) : text_(text) {}

  std::u16string bytes() const;  // the UTF-16 code units
  const std::string& string() const { return text_; }
  // "BinaryDistinctCharacter('A', bytes: ["0x41"])"
  std::string description() const;

  friend bool operator==(const BinaryDistinctCharacter&, const BinaryDistinctCharacter&) = default;

 private:
  std::string text_;
};

class BinaryDistinctString {
 public:
  BinaryDistinctString() = default;
  BinaryDistinctString(std::string_view text) : text_(text) {}
  BinaryDistinctString(const char* text) : text_(text) {}
  BinaryDistinctString(const std::string& text) : text_(text) {}
  BinaryDistinctString(std::string&& text) : text_(std::move(text)) {}
  explicit BinaryDistinctString(const std::vector<BinaryDistinctCharacter>& characters);
  static BinaryDistinctString fromUtf16(std::u16string_view units);

  std::u16string value() const;  // the UTF-16 code units, in order
  const std::string& string() const { return text_; }
  std::string_view view() const { return text_; }
  const std::string& description() const { return text_; }
  bool empty() const { return text_.empty(); }

  // Characters are extended grapheme clusters.
  std::size_t count() const;
  std::size_t endIndex() const { return count(); }
  // Position + distance; a result outside 0...count ends the process with "Index out of bounds".
  std::size_t index(std::size_t position, std::ptrdiff_t offsetBy) const;
  std::optional<std::size_t> index(std::size_t position, std::ptrdiff_t offsetBy, std::size_t limitedBy) const;
  std::vector<BinaryDistinctCharacter> characters() const;
  // Characters [from, to); for ASCII text the code units of those positions.
  BinaryDistinctString slice(std::size_t from, std::size_t to) const;
  BinaryDistinctString slice(std::size_t from) const { return slice(from, count()); }

  bool hasPrefix(const BinaryDistinctString& p) const { return text_.starts_with(p.text_); }
  bool hasSuffix(const BinaryDistinctString& s) const { return text_.ends_with(s.text_); }
  BinaryDistinctString lowercased() const;
  // Replaces every occurrence found by canonical-equivalence search.
  BinaryDistinctString replacingOccurrences(const BinaryDistinctString& of, const BinaryDistinctString& with) const;

  friend BinaryDistinctString operator+(const BinaryDistinctString& a, const BinaryDistinctString& b) {
    return BinaryDistinctString(a.text_ + b.text_);
  }
  friend bool operator==(const BinaryDistinctString& a, const BinaryDistinctString& b) { return a.text_ == b.text_; }
  // Lexicographic by UTF-16 code units (a supplementary character sorts before U+E000..U+FFFF).
  friend bool operator<(const BinaryDistinctString& a, const BinaryDistinctString& b);
  friend bool operator>(const BinaryDistinctString& a, const BinaryDistinctString& b) { return b < a; }
  friend bool operator<=(const BinaryDistinctString& a, const BinaryDistinctString& b) { return !(b < a); }
  friend bool operator>=(const BinaryDistinctString& a, const BinaryDistinctString& b) { return !(a < b); }

  std::size_t hash() const { return std::hash<std::string>{}(text_); }

 private:
  std::string text_;
};

// Dictionary helpers: merges `other` into `into`; for a key in both, `strategy(current, incoming)` decides.
template <typename Map, typename Other, typename Strategy>
void merge(Map& into, const Other& other, Strategy strategy) {
  for (const auto& [key, value] : other) {
    auto it = into.find(BinaryDistinctString(key));
    if (it == into.end()) {
      into.emplace(BinaryDistinctString(key), value);
    } else {
      it->second = strategy(it->second, value);
    }
  }
}
template <typename Map, typename Other, typename Strategy>
Map merging(const Map& base, const Other& other, Strategy strategy) {
  Map out = base;
  merge(out, other, strategy);
  return out;
}

}  // namespace tokenizers

template <>
struct std::hash<tokenizers::BinaryDistinctString> {
  std::size_t operator()(const tokenizers::BinaryDistinctString& s) const noexcept { return s.hash(); }
};
template <>
struct std::hash<tokenizers::BinaryDistinctCharacter> {
  std::size_t operator()(const tokenizers::BinaryDistinctCharacter& c) const noexcept {
    return std::hash<std::string>{}(c.string());
  }
};

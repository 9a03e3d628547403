#pragma once
// Finds added tokens in text: one left-to-right scan over a byte trie of
// their contents. At each position the longest token (in user-perceived
// characters; equal lengths in file order) wins; "lstrip" tokens also take
// the white space before them and "rstrip" tokens the white space after,
// which then belongs to no section.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tokenizers {

struct AddedTokenPattern {
  std::string content;
  bool lstrip = false;
  bool rstrip = false;
};

class AddedTokensMatcher {
 public:
  AddedTokensMatcher() = default;
  explicit AddedTokensMatcher(const std::vector<AddedTokenPattern>& patterns);

  bool empty() const { return nodes_.size() <= 1; }
  // Text between matches (when not empty) and each match's token, in order,
  // as views into `text`. No match: the whole text, also when it is empty.
  void split(std::string_view text, std::vector<std::string_view>& sections) const;

 private:
  struct Entry {
    std::uint32_t priority;  // position in the longest-first order
    bool lstrip, rstrip;
  };
  struct Node {
    std::vector<std::pair<unsigned char, std::uint32_t>> children;  // sorted by byte
    std::vector<Entry> entries;                                     // tokens ending here
  };
  struct Match {
    std::uint32_t priority = UINT32_MAX;
    std::size_t contentBegin = 0, contentEnd = 0;
    bool rstrip = false;
  };

  std::uint32_t child(std::uint32_t node, unsigned char byte) const;
  // Tokens whose content starts at `at`; those without lstrip only when `any`.
  void consider(std::string_view text, std::size_t at, bool any, Match& best) const;

  std::vector<Node> nodes_;
  bool firstByte_[256] = {};
  bool anyLstrip_ = false;
};

}  // namespace tokenizers

#pragma once
// Prefix tree over sequences of items; finds every stored sequence that is a
// prefix of a text, shortest first. Copies of a Trie share one node tree.

#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace tokenizers {

template <class Item>
class TrieNode {
 public:
  bool isLeaf = false;
  std::unordered_map<Item, std::shared_ptr<TrieNode>> children;
};

template <class Item>
class Trie {
 public:
  using Node = TrieNode<Item>;

  Trie() : root(std::make_shared<Node>()) {}

  template <class Sequence>
  void insert(const Sequence& sequence) {
    Node* node = root.get();
    for (const auto& item : sequence) {
      auto& child = node->children[item];
      if (!child) child = std::make_shared<Node>();
      node = child.get();
    }
    node->isLeaf = true;
  }

  template <class Sequences>
  void append(const Sequences& sequences) {
    for (const auto& s : sequences) insert(s);
  }

  std::shared_ptr<Node> root;
};

// Stored sequences that are prefixes of `text`, in order of increasing length.
// Never yields the empty prefix. `text` must outlive the iterator.
template <class Item>
class LeavesWithCommonPrefixIterator {
 public:
  LeavesWithCommonPrefixIterator(const TrieNode<Item>* start, const Item* text, std::size_t length)
      : node_(start), text_(text), length_(length) {}
  LeavesWithCommonPrefixIterator(const Trie<Item>& trie, const std::vector<Item>& text)
      : LeavesWithCommonPrefixIterator(trie.root.get(), text.data(), text.size()) {}

  // The next prefix that is a stored sequence; absent when there is none left.
  std::optional<std::vector<Item>> next() {
    if (auto n = nextLength()) return std::vector<Item>(text_, text_ + *n);
    return std::nullopt;
  }

  // The same, as the prefix length (no copy).
  std::optional<std::size_t> nextLength() {
    while (node_ != nullptr && consumed_ < length_) {
      auto it = node_->children.find(text_[consumed_++]);
      if (it == node_->children.end()) {
        node_ = nullptr;
        return std::nullopt;
      }
      node_ = it->second.get();
      if (node_->isLeaf) return consumed_;
    }
    return std::nullopt;
  }

 private:
  const TrieNode<Item>* node_;
  const Item* text_;
  std::size_t length_;
  std::size_t consumed_ = 0;
};

}  // namespace tokenizers

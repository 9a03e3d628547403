#pragma once
// Bump storage of one JSON document: nodes, member arrays, string bytes and
// object indexes. Nodes may point into other arenas that this one retains.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "Platform/JSON/Value.h"

namespace platform::json::detail {

inline constexpr std::uint8_t kIndexedFlag = 1;
// Objects with at least this many members get a hash index.
inline constexpr std::uint32_t kIndexMinMembers = 24;

class Arena {
 public:
  explicit Arena(std::size_t firstBlock = 0);
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  void* allocate(std::size_t bytes, std::size_t align);
  Node* allocateNodes(std::size_t count) {
    return static_cast<Node*>(allocate(count * sizeof(Node), alignof(Node)));
  }
  const char* copyString(std::string_view text);

  // Keeps `other` alive as long as this arena (its nodes are referenced here).
  void retain(const std::shared_ptr<const Arena>& other);

 private:
  struct Block {
    std::byte* data;
    std::size_t size;
    bool mapped;
  };
  std::vector<Block> blocks_;
  std::byte* cursor_ = nullptr;
  std::size_t left_ = 0;
  std::size_t nextBlock_;
  std::vector<std::shared_ptr<const Arena>> retained_;
};

std::uint64_t hashKey(std::string_view key);

// Large zero-initialised memory in 2 MiB huge pages where the system allows:
// a parse of a big file touches tens of megabytes, and first-touch faults of
// 4 KiB pages cost more than the parse itself.
struct LargeMemory {
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;
  static std::byte* map(std::size_t bytes);
  static std::byte* remap(std::byte* p, std::size_t oldBytes, std::size_t newBytes);
  static void unmap(std::byte* p, std::size_t bytes);
  static std::size_t roundUp(std::size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }
};

// Turns `count` key/value node pairs into an object node: folds repeated keys
// (first position, last value), copies the members into `arena` and builds the
// index for large objects. `members` is scratch and gets rewritten.
Node makeObject(Arena& arena, Node* members, std::size_t count, std::vector<std::uint32_t>& scratch);
Node makeArray(Arena& arena, const Node* elements, std::size_t count);
Node makeString(Arena& arena, std::string_view text);

// Member lookup on an object node.
const Node* findMember(const Node& object, std::string_view key);

}  // namespace platform::json::detail

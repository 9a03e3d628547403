/*
 * Stores JSON trees in arenas. Arena bump-allocates from growing blocks, taking large ones from
 * anonymous mappings through LargeMemory, and keeps other arenas alive through retain. makeString,
 * makeArray and makeObject copy payloads and child nodes into an arena; makeObject also folds
 * repeated keys and, for large objects, builds the probe table that findMember reads. Builder
 * keeps a node stack in which each closed container replaces its children, and finish hands the
 * arena to the root Value.
 */
#include "Platform/JSON/Value.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <sys/mman.h>

#include "Platform/JSON/Detail/Arena.h"
#include "Platform/JSON/Detail/Builder.h"

namespace platform::json {
namespace detail {

namespace {
// Floor for the first block; later blocks start at no less than 16 KiB and double up to 32 MiB.
constexpr std::size_t kMinBlock = 256;
constexpr std::size_t kGrowBlock = 16 * 1024;
constexpr std::size_t kMaxBlock = 32 * 1024 * 1024;
// Arena blocks and builder stacks of at least this size come from anonymous mappings instead of
// the heap.
constexpr std::size_t kMappedBlock = 1024 * 1024;

// bit_width(2n - 1) gives the smallest power of two of at least 2n: 16 members give bit_width(31)
// = 5, a 32-slot table, and 20 give bit_width(39) = 6, 64 slots. The only caller passes nonzero
// counts.
std::size_t indexCapacityBits(std::size_t count) {
  // Load factor at most 1/2.
  return static_cast<std::size_t>(std::bit_width(count * 2 - 1));
}
}  // namespace

// The huge-page advice is only a hint and its result is ignored; a failed mapping throws
// std::bad_alloc.
std::byte* LargeMemory::map(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  ::madvise(p, bytes, MADV_HUGEPAGE);
  return static_cast<std::byte*>(p);
}

// The block may move, so callers must replace their pointer with the returned one.
std::byte* LargeMemory::remap(std::byte* p, std::size_t oldBytes, std::size_t newBytes) {
  void* q = ::mremap(p, oldBytes, newBytes, MREMAP_MAYMOVE);
  if (q == MAP_FAILED) throw std::bad_alloc();
  ::madvise(q, newBytes, MADV_HUGEPAGE);
  return static_cast<std::byte*>(q);
}

void LargeMemory::unmap(std::byte* p, std::size_t bytes) { ::munmap(p, bytes); }

Arena::Arena(std::size_t firstBlock) : nextBlock_(std::max(firstBlock, kMinBlock)) {}

Arena::~Arena() {
  for (const Block& b : blocks_) {
    if (b.mapped) {
      LargeMemory::unmap(b.data, b.size);
    } else {
      delete[] b.data;
    }
  }
}

// align must be a power of two. pad moves the cursor to the next multiple: a cursor ending in 0x13
// with align 8 gets pad 5 and returns an address ending in 0x18. A missing or too-small block is
// abandoned for a new one.
void* Arena::allocate(std::size_t bytes, std::size_t align) {
  std::size_t pad = (align - (reinterpret_cast<std::uintptr_t>(cursor_) & (align - 1))) & (align - 1);
  if (cursor_ == nullptr || pad + bytes > left_) {
    // Sizing by bytes + align leaves room for any padding the new block's start needs.
    std::size_t size = std::max(bytes + align, nextBlock_);
    const bool mapped = size >= kMappedBlock;
    if (mapped) size = LargeMemory::roundUp(size);
    // Reserving before obtaining memory means push_back cannot throw after the block exists, so
    // the block cannot leak.
    blocks_.reserve(blocks_.size() + 1);
    std::byte* data = mapped ? LargeMemory::map(size) : new std::byte[size];
    blocks_.push_back(Block{data, size, mapped});
    cursor_ = data;
    left_ = size;
    // A first block of 256 bytes is followed by 16 KiB, 32 KiB and so on, capped at 32 MiB.
    nextBlock_ = std::min(std::max(nextBlock_ * 2, kGrowBlock), kMaxBlock);
    pad = (align - (reinterpret_cast<std::uintptr_t>(cursor_) & (align - 1))) & (align - 1);
  }
  std::byte* p = cursor_ + pad;
  cursor_ = p + bytes;
  left_ -= pad + bytes;
  return p;
}

// The copy has no terminating NUL, so readers take the length from the node. Empty text uses a
// literal and spends no arena memory.
const char* Arena::copyString(std::string_view text) {
  if (text.empty()) return "";
  char* p = static_cast<char*>(allocate(text.size(), 1));
  std::memcpy(p, text.data(), text.size());
  return p;
}

// Null, self and already-held owners are skipped; holding itself would keep the arena alive
// forever.
void Arena::retain(const std::shared_ptr<const Arena>& other) {
  if (!other || other.get() == this) return;
  for (const auto& r : retained_) {
    if (r == other) return;
  }
  retained_.push_back(other);
}

// Building and lookup both hash through here, so a table matches findMember's probes.
std::uint64_t hashKey(std::string_view key) { return std::hash<std::string_view>{}(key); }

namespace {
// The empty test keeps memcmp from receiving a null pointer from an empty view.
bool sameKey(const Node& a, std::string_view b) {
  return a.size == b.size() && (b.empty() || std::memcmp(a.s, b.data(), b.size()) == 0);
}
std::string_view keyOf(const Node& n) { return {n.s, n.size}; }
}  // namespace

Node makeString(Arena& arena, std::string_view text) {
  if (text.size() > UINT32_MAX) throw std::length_error("JSON string longer than 4 GiB");
  Node n;
  n.type = Type::string;
  n.size = static_cast<std::uint32_t>(text.size());
  n.s = arena.copyString(text);
  return n;
}

// Only the 16-byte child nodes are copied; their strings and kids stay where they are, so their
// arena must stay alive, as Value::array ensures by retaining it.
Node makeArray(Arena& arena, const Node* elements, std::size_t count) {
  if (count > UINT32_MAX) throw std::length_error("JSON array with more than 2^32 elements");
  Node n;
  n.type = Type::array;
  n.size = static_cast<std::uint32_t>(count);
  if (count == 0) {
    n.kids = nullptr;
    return n;
  }
  Node* kids = arena.allocateNodes(count);
  std::memcpy(static_cast<void*>(kids), elements, count * sizeof(Node));
  n.kids = kids;
  return n;
}

// m holds count key, value node pairs, which are rewritten in place as duplicates fold; the
// result's size is the number of distinct keys.
Node makeObject(Arena& arena, Node* m, std::size_t count, std::vector<std::uint32_t>&) {
  if (count > UINT32_MAX / 2) throw std::length_error("JSON object with more than 2^31 members");
  Node n;
  n.type = Type::object;
  if (count == 0) {
    n.kids = nullptr;
    return n;
  }
  // Fold repeated keys in place (first position, last value); large objects
  // probe the index table they keep, small ones compare linearly.
  std::size_t out = 0;
  std::uint32_t* table = nullptr;
  std::size_t bits = 0;
  if (count < kIndexMinMembers) {
    // For keys a, b, a with values 1, 2, 3, both a and b are kept and the second a overwrites the
    // first value, giving a: 3, b: 2 and size 2.
    for (std::size_t k = 0; k < count; ++k) {
      const std::string_view key = keyOf(m[2 * k]);
      std::size_t j = 0;
      while (j < out && !sameKey(m[2 * j], key)) ++j;
      if (j < out) {
        m[2 * j + 1] = m[2 * k + 1];
        continue;
      }
      // Compaction moves a member down over slots freed by folded duplicates; since out never
      // exceeds k, no unread member is overwritten.
      if (out != k) {
        m[2 * out] = m[2 * k];
        m[2 * out + 1] = m[2 * k + 1];
      }
      ++out;
    }
  } else {
    // Slots hold a member index plus one, so a zeroed slot means empty. Linear probing always
    // reaches an empty slot because the table holds at least twice as many slots as members.
    bits = indexCapacityBits(count);
    const std::size_t cap = std::size_t{1} << bits;
    const std::size_t mask = cap - 1;
    table = static_cast<std::uint32_t*>(arena.allocate(cap * sizeof(std::uint32_t), alignof(std::uint32_t)));
    std::memset(table, 0, cap * sizeof(std::uint32_t));
    for (std::size_t k = 0; k < count; ++k) {
      const std::string_view key = keyOf(m[2 * k]);
      std::size_t slot = hashKey(key) & mask;
      bool duplicate = false;
      while (table[slot] != 0) {
        const std::size_t j = table[slot] - 1;
        if (sameKey(m[2 * j], key)) {
          m[2 * j + 1] = m[2 * k + 1];
          duplicate = true;
          break;
        }
        slot = (slot + 1) & mask;
      }
      if (duplicate) continue;
      if (out != k) {
        m[2 * out] = m[2 * k];
        m[2 * out + 1] = m[2 * k + 1];
      }
      // The stored index is the compacted position, where this member now sits.
      table[slot] = static_cast<std::uint32_t>(out + 1);
      ++out;
    }
  }
  n.size = static_cast<std::uint32_t>(out);
  // An indexed object has one header node before its members holding the
  // address of its probe table (capacity 2^indexBits).
  const bool indexed = table != nullptr;
  // The table was sized for count, so folded duplicates only leave it emptier; findMember finds it
  // through this header node at kids[-1].
  Node* block = arena.allocateNodes(2 * out + (indexed ? 1 : 0));
  Node* kids = indexed ? block + 1 : block;
  std::memcpy(static_cast<void*>(kids), m, 2 * out * sizeof(Node));
  n.kids = kids;
  if (indexed) {
    block[0] = Node();
    block[0].s = reinterpret_cast<const char*>(table);
    n.flags |= kIndexedFlag;
    n.indexBits = static_cast<std::uint16_t>(bits);
  }
  return n;
}

// Probes the same way makeObject inserted, stopping at the first empty slot; after folding, at
// most one member matches. The result points at the value node inside the arena.
const Node* findMember(const Node& object, std::string_view key) {
  if (object.type != Type::object || object.size == 0) return nullptr;
  const Node* m = object.kids;
  if (object.flags & kIndexedFlag) {
    const auto* table = reinterpret_cast<const std::uint32_t*>(m[-1].s);
    const std::size_t mask = (std::size_t{1} << object.indexBits) - 1;
    std::size_t slot = hashKey(key) & mask;
    while (table[slot] != 0) {
      const std::size_t j = table[slot] - 1;
      if (sameKey(m[2 * j], key)) return &m[2 * j + 1];
      slot = (slot + 1) & mask;
    }
    return nullptr;
  }
  for (std::uint32_t k = 0; k < object.size; ++k) {
    if (sameKey(m[2 * k], key)) return &m[2 * k + 1];
  }
  return nullptr;
}

// The tree of a tokenizer file takes about 1.5 times its text.
Builder::Builder(std::size_t inputSize) : arena_(std::make_shared<Arena>(inputSize + inputSize / 2)) {}

Builder::~Builder() {
  if (mapped_) {
    LargeMemory::unmap(reinterpret_cast<std::byte*>(stack_), capacity_ * sizeof(Node));
  } else {
    delete[] stack_;
  }
}

// Capacity starts at 4 KiB and doubles. A heap stack that reaches 1 MiB is copied into a mapping,
// and a mapped stack grows with mremap, which keeps its contents.
void Builder::grow() {
  const std::size_t oldBytes = capacity_ * sizeof(Node);
  const std::size_t newBytes = oldBytes == 0 ? std::size_t{4} << 10 : oldBytes * 2;
  if (mapped_) {
    stack_ = reinterpret_cast<Node*>(LargeMemory::remap(reinterpret_cast<std::byte*>(stack_), oldBytes, newBytes));
  } else if (newBytes >= kMappedBlock) {
    auto* p = reinterpret_cast<Node*>(LargeMemory::map(newBytes));
    std::memcpy(static_cast<void*>(p), stack_, size_ * sizeof(Node));
    delete[] stack_;
    stack_ = p;
    mapped_ = true;
  } else {
    Node* p = new Node[newBytes / sizeof(Node)];
    if (size_ > 0) std::memcpy(static_cast<void*>(p), stack_, size_ * sizeof(Node));
    delete[] stack_;
    stack_ = p;
  }
  capacity_ = newBytes / sizeof(Node);
}

// The last count stack entries are the elements in order; they are replaced by the one array node.
void Builder::endArray(std::size_t count) {
  --depth_;
  Node n = makeArray(*arena_, stack_ + size_ - count, count);
  size_ -= count;
  push(n);
}

// The handler pushed each member as key then value, hence 2 * memberCount entries; the object's
// size may be smaller after duplicates fold.
void Builder::endObject(std::size_t memberCount) {
  --depth_;
  Node n = makeObject(*arena_, stack_ + size_ - 2 * memberCount, memberCount, scratch_);
  size_ -= 2 * memberCount;
  push(n);
}

// The root is the top stack entry, or null when nothing was built. Moving the arena out leaves the
// builder without one, so finish is called only once.
Value Builder::finish() {
  Node root = size_ == 0 ? Node() : stack_[size_ - 1];
  return Value(std::shared_ptr<const Arena>(std::move(arena_)), root);
}

}  // namespace detail

std::string_view typeName(Type type) {
  switch (type) {
    case Type::null: return "null";
    case Type::boolean: return "boolean";
    case Type::integer: return "integer";
    case Type::floating: return "floating";
    case Type::string: return "string";
    case Type::array: return "array";
    case Type::object: return "object";
  }
  return "unknown";
}

Value::Value(bool v) { node_.type = Type::boolean, node_.b = v; }
Value::Value(std::int64_t v) { node_.type = Type::integer, node_.i = v; }
Value::Value(double v) { node_.type = Type::floating, node_.d = v; }
// A string value gets its own arena, sized to its text.
Value::Value(std::string_view text) {
  auto arena = std::make_shared<detail::Arena>(text.size() + 16);
  node_ = detail::makeString(*arena, text);
  owner_ = std::move(arena);
}

// The new arena retains each element's owner, so element strings and children outlive the handles
// passed in.
Value Value::array(const std::vector<Value>& elements) {
  auto arena = std::make_shared<detail::Arena>(elements.size() * sizeof(detail::Node) + 16);
  std::vector<detail::Node> nodes;
  nodes.reserve(elements.size());
  for (const Value& e : elements) {
    arena->retain(e.owner_);
    nodes.push_back(e.node_);
  }
  detail::Node n = detail::makeArray(*arena, nodes.data(), nodes.size());
  return Value(std::shared_ptr<const detail::Arena>(std::move(arena)), n);
}

Value Value::taggedArray(const std::vector<Value>& elements, std::uint8_t tag) {
  Value v = array(elements);
  // The tag occupies flags bits 1 to 7: tag 5 stores 10 and tag() shifts it back, while 130 keeps
  // only its low seven bits and reads as 2.
  v.node_.flags = static_cast<std::uint8_t>((tag & 0x7F) << 1);
  return v;
}

// Keys are copied into the new arena, values are shared through their retained owners, and
// makeObject folds repeated keys.
Value Value::object(const std::vector<std::pair<std::string, Value>>& members) {
  auto arena = std::make_shared<detail::Arena>();
  std::vector<detail::Node> nodes;
  nodes.reserve(members.size() * 2);
  for (const auto& [key, value] : members) {
    nodes.push_back(detail::makeString(*arena, key));
    arena->retain(value.owner_);
    nodes.push_back(value.node_);
  }
  std::vector<std::uint32_t> scratch;
  detail::Node n = detail::makeObject(*arena, nodes.data(), members.size(), scratch);
  return Value(std::shared_ptr<const detail::Arena>(std::move(arena)), n);
}

Value Value::object(std::initializer_list<std::pair<std::string_view, Value>> members) {
  std::vector<std::pair<std::string, Value>> list;
  list.reserve(members.size());
  for (const auto& [k, v] : members) list.emplace_back(std::string(k), v);
  return object(list);
}

std::optional<bool> Value::asBool() const {
  if (isBool()) return node_.b;
  return std::nullopt;
}
std::optional<std::int64_t> Value::asInteger() const {
  if (isInteger()) return node_.i;
  return std::nullopt;
}
// Integers convert, so those above 2^53 may round: 2^53 + 1 reads as 2^53.
std::optional<double> Value::asDouble() const {
  if (isFloating()) return node_.d;
  if (isInteger()) return static_cast<double>(node_.i);
  return std::nullopt;
}
std::optional<std::string_view> Value::asString() const {
  if (isString()) return stringValue();
  return std::nullopt;
}

std::size_t Value::size() const { return (isArray() || isObject()) ? node_.size : 0; }

Value Value::at(std::size_t index) const {
  if (!isArray() || index >= node_.size) return Value();
  return Value(owner_, node_.kids[index]);
}

std::optional<Value> Value::find(std::string_view key) const {
  const detail::Node* n = detail::findMember(node_, key);
  if (n == nullptr) return std::nullopt;
  return Value(owner_, *n);
}

bool Value::contains(std::string_view key) const { return detail::findMember(node_, key) != nullptr; }

Value Value::operator[](std::string_view key) const {
  const detail::Node* n = detail::findMember(node_, key);
  return n == nullptr ? Value() : Value(owner_, *n);
}

// No type or range check is made: callers ensure an object and index < size().
std::string_view Value::keyAt(std::size_t index) const {
  const detail::Node& k = node_.kids[2 * index];
  return {k.s, k.size};
}

Value Value::valueAt(std::size_t index) const { return Value(owner_, node_.kids[2 * index + 1]); }

const void* Value::storageIdentity() const {
  switch (node_.type) {
    case Type::string: return node_.s;
    case Type::array:
    case Type::object: return node_.kids;
    default: return nullptr;
  }
}

// Floating values compare with ==, so NaN never equals itself and 0.0 equals -0.0. Array tags held
// in flags are not compared.
bool operator==(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Type::null: return true;
    case Type::boolean: return a.node_.b == b.node_.b;
    case Type::integer: return a.node_.i == b.node_.i;
    case Type::floating: return a.node_.d == b.node_.d;
    case Type::string: return a.stringValue() == b.stringValue();
    case Type::array:
      if (a.size() != b.size()) return false;
      for (std::size_t k = 0; k < a.size(); ++k) {
        if (!(a.at(k) == b.at(k))) return false;
      }
      return true;
    case Type::object:
      // Keys are distinct after folding, so equal sizes plus every key of a being found in b with
      // an equal value make the key sets equal.
      if (a.size() != b.size()) return false;
      for (std::size_t k = 0; k < a.size(); ++k) {
        const detail::Node* other = detail::findMember(b.node_, a.keyAt(k));
        if (other == nullptr || !(a.valueAt(k) == Value(b.owner_, *other))) return false;
      }
      return true;
  }
  return false;
}

}  // namespace platform::json

#pragma once
// One JSON value tree for every JSON file the system reads or writes. A parsed
// document lives in one arena; a `Value` is a handle (shared owner + a 16-byte
// node), so copying a value or a child never copies its payload. Objects keep
// document order; a key that occurs twice keeps its first position and its last
// value. Objects with many members carry a hash index for lookup.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::json {

enum class Type : std::uint8_t { null, boolean, integer, floating, string, array, object };

std::string_view typeName(Type type);

namespace detail {
class Arena;

struct Node {
  Type type = Type::null;
  std::uint8_t flags = 0;
  std::uint16_t indexBits = 0;  // log2 of the object index capacity, when indexed
  std::uint32_t size = 0;       // string bytes, array elements or object members
  union {
    bool b;
    std::int64_t i;
    double d;
    const char* s;
    const Node* kids;  // arrays: elements; objects: key, value, key, value, ...
  };
  Node() : i(0) {}
};
static_assert(sizeof(Node) == 16);
}  // namespace detail

class Value;

// One object member as seen while iterating.
struct Member {
  std::string_view key;
  const Value& value;
};

class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}
  explicit Value(bool v);
  Value(int v) : Value(static_cast<std::int64_t>(v)) {}
  Value(std::int64_t v);
  Value(double v);
  Value(std::string_view text);
  Value(const char* text) : Value(std::string_view(text)) {}
  Value(const std::string& text) : Value(std::string_view(text)) {}

  static Value array(const std::vector<Value>& elements);
  // An array carrying a small tag (1..127) for a layer above; JSON text and
  // equality ignore it.
  static Value taggedArray(const std::vector<Value>& elements, std::uint8_t tag);
  // Members in the given order; a repeated key keeps its first position and last value.
  static Value object(const std::vector<std::pair<std::string, Value>>& members);
  static Value object(std::initializer_list<std::pair<std::string_view, Value>> members);

  Type type() const { return node_.type; }
  bool isNull() const { return node_.type == Type::null; }
  bool isBool() const { return node_.type == Type::boolean; }
  bool isInteger() const { return node_.type == Type::integer; }
  bool isFloating() const { return node_.type == Type::floating; }
  bool isNumber() const { return isInteger() || isFloating(); }
  bool isString() const { return node_.type == Type::string; }
  bool isArray() const { return node_.type == Type::array; }
  bool isObject() const { return node_.type == Type::object; }

  std::uint8_t tag() const { return isArray() ? static_cast<std::uint8_t>(node_.flags >> 1) : 0; }

  // Typed reads answer absent for another type; `asDouble` also reads integers.
  std::optional<bool> asBool() const;
  std::optional<std::int64_t> asInteger() const;
  std::optional<double> asDouble() const;
  std::optional<std::string_view> asString() const;

  // Unchecked payload reads for callers that tested the type.
  bool boolValue() const { return node_.b; }
  std::int64_t integerValue() const { return node_.i; }
  double floatingValue() const { return node_.d; }
  std::string_view stringValue() const { return {node_.s, node_.size}; }

  // Elements of an array or members of an object; 0 for other types.
  std::size_t size() const;
  bool empty() const { return size() == 0; }

  // Array element; null when out of range or not an array.
  Value at(std::size_t index) const;
  Value operator[](std::size_t index) const { return at(index); }
  Value operator[](int index) const { return index < 0 ? Value() : at(static_cast<std::size_t>(index)); }
  // Object member; absent when missing or not an object.
  std::optional<Value> find(std::string_view key) const;
  bool contains(std::string_view key) const;
  // Object member, null when missing.
  Value operator[](std::string_view key) const;
  Value operator[](const char* key) const { return (*this)[std::string_view(key)]; }

  // Key and value of the i-th object member (i < size()).
  std::string_view keyAt(std::size_t index) const;
  Value valueAt(std::size_t index) const;

  // Visits array elements or object members in order without making handles
  // per child beyond the one passed.
  template <typename F>
  void forEachElement(F&& f) const {
    if (!isArray()) return;
    for (std::uint32_t k = 0; k < node_.size; ++k) f(Value(owner_, node_.kids[k]));
  }
  template <typename F>
  void forEachMember(F&& f) const {
    if (!isObject()) return;
    for (std::uint32_t k = 0; k < node_.size; ++k) {
      const Value v(owner_, node_.kids[2 * k + 1]);
      f(std::string_view(node_.kids[2 * k].s, node_.kids[2 * k].size), v);
    }
  }

  // Structural equality: same type and payload; objects compare as key sets
  // (order ignored), arrays in order; integer 1 and floating 1.0 differ.
  friend bool operator==(const Value& a, const Value& b);

  // Identity of the shared storage, for tests of sharing.
  const void* storageIdentity() const;

  // Internal: handle to a node kept alive by `owner`.
  Value(std::shared_ptr<const detail::Arena> owner, const detail::Node& node)
      : owner_(std::move(owner)), node_(node) {}
  const detail::Node& node() const { return node_; }
  const std::shared_ptr<const detail::Arena>& owner() const { return owner_; }

 private:
  std::shared_ptr<const detail::Arena> owner_;
  detail::Node node_;
};

}  // namespace platform::json

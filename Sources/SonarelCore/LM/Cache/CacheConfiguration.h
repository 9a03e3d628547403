/*
 * Describes one layer's cache shape as a closed variant: attention that may be bounded, rotating
 * attention, state-space state, or a composite of nested kinds. Values come only from the static
 * factories and compare by value, recursively through composites.
 */
#pragma once
// The shape of one layer's cache.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace sonarel {

class CacheLayerKind {
 public:
  struct Attention {
    std::optional<std::int64_t> maxSize;  // unbounded when absent
    friend bool operator==(const Attention&, const Attention&) = default;
  };
  struct RotatingAttention {
    std::int64_t maxSize;
    std::int64_t keep;  // first tokens never evicted
    friend bool operator==(const RotatingAttention&, const RotatingAttention&) = default;
  };
  struct Composite {
    // Nests kinds to any depth, and == compares the member lists element by element in order.
    std::vector<CacheLayerKind> members;
    friend bool operator==(const Composite&, const Composite&) = default;
  };
  struct StateSpace {
    friend bool operator==(const StateSpace&, const StateSpace&) = default;
  };

  static CacheLayerKind attention(std::optional<std::int64_t> maxSize) { return CacheLayerKind(Attention{maxSize}); }
  static CacheLayerKind rotatingAttention(std::int64_t maxSize, std::int64_t keep) {
    return CacheLayerKind(RotatingAttention{maxSize, keep});
  }
  static CacheLayerKind composite(std::vector<CacheLayerKind> members) {
    return CacheLayerKind(Composite{std::move(members)});
  }
  static CacheLayerKind stateSpace() { return CacheLayerKind(StateSpace{}); }

  // Exposes the variant so callers can std::visit the four shapes.
  const std::variant<Attention, RotatingAttention, Composite, StateSpace>& value() const { return value_; }

  // The largest bound of any attention member; absent when unbounded or none.
  std::optional<std::int64_t> attentionMaxSize() const;
  bool isAttention() const;
  bool isBoundedAttention() const;
  bool containsStateSpace() const;

  friend bool operator==(const CacheLayerKind&, const CacheLayerKind&) = default;

 private:
  // Being private, this constructor makes the four factories the only way to build a kind, and it
  // leaves the type without a default constructor.
  template <class T>
  explicit CacheLayerKind(T v) : value_(std::move(v)) {}
  std::variant<Attention, RotatingAttention, Composite, StateSpace> value_;
};

}  // namespace sonarel

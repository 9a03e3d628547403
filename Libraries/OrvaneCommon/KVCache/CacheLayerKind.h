#pragma once
// The shape of one layer's cache, read off a live cache or predicted before
// the cache exists: attention (bounded or not), a sliding window with a kept
// prefix, state space, or a composite of several.

#include <cstddef>
#include <optional>
#include <variant>
#include <vector>

namespace orvane {

class KVCache;

class CacheLayerKind {
 public:
  struct Attention {
    std::optional<int> maxSize;  // absent: grows without bound
    friend bool operator==(const Attention&, const Attention&) = default;
  };
  struct RotatingAttention {
    int maxSize;
    int keep;
    friend bool operator==(const RotatingAttention&, const RotatingAttention&) = default;
  };
  struct StateSpace {
    friend bool operator==(const StateSpace&, const StateSpace&) = default;
  };
  struct Composite {
    std::vector<CacheLayerKind> children;
    friend bool operator==(const Composite&, const Composite&);
  };
  using Value = std::variant<Attention, RotatingAttention, StateSpace, Composite>;

  explicit CacheLayerKind(Value value) : value_(std::move(value)) {}
  static CacheLayerKind attention(std::optional<int> maxSize = std::nullopt) {
    return CacheLayerKind(Attention{maxSize});
  }
  static CacheLayerKind rotatingAttention(int maxSize, int keep) {
    return CacheLayerKind(RotatingAttention{maxSize, keep});
  }
  static CacheLayerKind stateSpace() { return CacheLayerKind(StateSpace{}); }
  static CacheLayerKind composite(std::vector<CacheLayerKind> children) {
    return CacheLayerKind(Composite{std::move(children)});
  }
  // Rotating caches, state-space caches, lists of children, else attention
  // with the cache's maxSize.
  static CacheLayerKind of(const KVCache& cache);
  explicit CacheLayerKind(const KVCache& cache) : CacheLayerKind(of(cache)) {}

  const Value& value() const { return value_; }
  bool isAttention() const;
  bool isBoundedAttention() const;
  // The largest present bound among attention parts.
  std::optional<int> attentionMaxSize() const;
  bool containsStateSpace() const;

  friend bool operator==(const CacheLayerKind& a, const CacheLayerKind& b) { return a.value_ == b.value_; }

 private:
  Value value_;
};

}  // namespace orvane

template <>
struct std::hash<orvane::CacheLayerKind> {
  std::size_t operator()(const orvane::CacheLayerKind& kind) const noexcept;
};

/*
 * Classifies a cache by its runtime type into the CacheLayerKind variant and answers questions
 * about the result. Every query recurses through composites, so a hybrid layer's answer comes from
 * its children. The hash mixes the variant index with each alternative's fields, so kinds that
 * compare equal hash alike.
 */
#include "Libraries/OrvaneCommon/KVCache/CacheLayerKind.h"

#include <algorithm>
#include <functional>

#include "Libraries/OrvaneCommon/KVCache/ArraysCache.h"
#include "Libraries/OrvaneCommon/KVCache/CacheList.h"
#include "Libraries/OrvaneCommon/KVCache/RotatingKVCache.h"

namespace orvane {

bool operator==(const CacheLayerKind::Composite& a, const CacheLayerKind::Composite& b) {
  // Compares the child vectors element by element: the same children in the same order.
  return a.children == b.children;
}

CacheLayerKind CacheLayerKind::of(const KVCache& cache) {
  // This is tested before the fallback, which would report a rotating cache as plain attention and
  // lose its keep count.
  if (const auto* r = dynamic_cast<const RotatingKVCache*>(&cache))
    return rotatingAttention(r->maxCacheSize(), r->keep());
  if (dynamic_cast<const MambaCache*>(&cache)) return stateSpace();
  // Lists are read child by child, so nesting is kept as nested composites.
  if (const auto* list = dynamic_cast<const CacheList*>(&cache)) {
    std::vector<CacheLayerKind> children;
    children.reserve(list->caches().size());
    for (const auto& child : list->caches()) children.push_back(of(*child));
    return composite(std::move(children));
  }
  if (dynamic_cast<const ArraysCache*>(&cache)) return stateSpace();
  // Any other cache counts as attention bounded by its own maxSize, which may be absent.
  return attention(cache.maxSize());
}

bool CacheLayerKind::isAttention() const {
  return std::visit(
      [](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Composite>)
          return std::any_of(v.children.begin(), v.children.end(), [](const auto& c) { return c.isAttention(); });
        else
          return !std::is_same_v<V, StateSpace>;
      },
      value_);
}

bool CacheLayerKind::isBoundedAttention() const {
  return std::visit(
      [](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Composite>)
          return std::any_of(v.children.begin(), v.children.end(),
                             [](const auto& c) { return c.isBoundedAttention(); });
        else if constexpr (std::is_same_v<V, Attention>)
          return v.maxSize.has_value();
        else
          return std::is_same_v<V, RotatingAttention>;
      },
      value_);
}

std::optional<int> CacheLayerKind::attentionMaxSize() const {
  return std::visit(
      [](const auto& v) -> std::optional<int> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Composite>) {
          std::optional<int> best;
          for (const auto& c : v.children)
            if (auto m = c.attentionMaxSize(); m && (!best || *m > *best)) best = m;
          return best;
        } else if constexpr (std::is_same_v<V, Attention>) {
          return v.maxSize;
        } else if constexpr (std::is_same_v<V, RotatingAttention>) {
          return v.maxSize;
        } else {
          return std::nullopt;
        }
      },
      value_);
}

bool CacheLayerKind::containsStateSpace() const {
  return std::visit(
      [](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Composite>)
          return std::any_of(v.children.begin(), v.children.end(),
                             [](const auto& c) { return c.containsStateSpace(); });
        else
          return std::is_same_v<V, StateSpace>;
      },
      value_);
}

}  // namespace orvane

std::size_t std::hash<orvane::CacheLayerKind>::operator()(const orvane::CacheLayerKind& kind) const noexcept {
  using K = orvane::CacheLayerKind;
  // Seeding with the variant index separates alternatives whose fields are equal, and it is all
  // that a state space contributes.
  std::size_t h = kind.value().index() * 0x9e3779b97f4a7c15ull;
  auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, K::Attention>) {
          // Absent maps to 0 and a bound m maps to m + 1, so attention() and attention(0) hash
          // apart.
          mix(v.maxSize ? static_cast<std::size_t>(*v.maxSize) + 1 : 0);
        } else if constexpr (std::is_same_v<V, K::RotatingAttention>) {
          mix(static_cast<std::size_t>(v.maxSize));
          mix(static_cast<std::size_t>(v.keep));
        } else if constexpr (std::is_same_v<V, K::Composite>) {
          // Children are mixed in order, matching the ordered comparison of composites.
          for (const auto& c : v.children) mix((*this)(c));
        }
      },
      kind.value());
  return h;
}

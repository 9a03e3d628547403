/*
 * Answers shape questions about a layer's cache by recursing through composite members, so a
 * nested group reports what any of its members holds.
 */
#include "Sources/SonarelCore/LM/Cache/CacheConfiguration.h"

#include <algorithm>

namespace sonarel {

std::optional<std::int64_t> CacheLayerKind::attentionMaxSize() const {
  if (auto* a = std::get_if<Attention>(&value_)) return a->maxSize;
  if (auto* r = std::get_if<RotatingAttention>(&value_)) return r->maxSize;
  if (auto* c = std::get_if<Composite>(&value_)) {
    std::optional<std::int64_t> best;
    for (const auto& m : c->members)
      if (auto v = m.attentionMaxSize()) best = best ? std::max(*best, *v) : *v;
    return best;
  }
  return std::nullopt;
}

bool CacheLayerKind::isAttention() const {
  if (auto* c = std::get_if<Composite>(&value_))
    return std::any_of(c->members.begin(), c->members.end(), [](const auto& m) { return m.isAttention(); });
  // Both attention kinds count, and an empty composite is not attention.
  return !std::holds_alternative<StateSpace>(value_);
}

bool CacheLayerKind::isBoundedAttention() const {
  if (auto* a = std::get_if<Attention>(&value_)) return a->maxSize.has_value();
  // A rotating cache is always bounded by its maxSize.
  if (std::holds_alternative<RotatingAttention>(value_)) return true;
  if (auto* c = std::get_if<Composite>(&value_))
    return std::any_of(c->members.begin(), c->members.end(), [](const auto& m) { return m.isBoundedAttention(); });
  return false;
}

bool CacheLayerKind::containsStateSpace() const {
  if (auto* c = std::get_if<Composite>(&value_))
    return std::any_of(c->members.begin(), c->members.end(), [](const auto& m) { return m.containsStateSpace(); });
  return std::holds_alternative<StateSpace>(value_);
}

}  // namespace sonarel

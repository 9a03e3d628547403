#pragma once
// Evaluation entry points. Ops compute eagerly, so these only have to accept
// what callers hand them (arrays, lists, objects holding arrays) and return.

#include <memory>
#include <type_traits>
#include <vector>

#include "Platform/Array/array.h"

namespace mx {

// Something that holds arrays (a cache, a module) and can be evaluated whole.
class Evaluatable {
 public:
  virtual ~Evaluatable() = default;
  virtual std::vector<array> innerState() const = 0;
};

inline void eval(const array&) {}
inline void eval(const std::vector<array>&) {}
inline void eval(const Evaluatable& e) { eval(e.innerState()); }
template <class T, class = std::enable_if_t<std::is_base_of_v<Evaluatable, T>>>
void eval(const std::vector<std::shared_ptr<T>>& items) {
  for (const auto& item : items)
    if (item) eval(*item);
}
template <class A, class B, class... Rest>
void eval(const A& a, const B& b, const Rest&... rest) {
  eval(a);
  eval(b, rest...);
}

inline void async_eval(const array&) {}
inline void async_eval(const std::vector<array>&) {}
inline void async_eval(const Evaluatable& e) { eval(e); }

}  // namespace mx

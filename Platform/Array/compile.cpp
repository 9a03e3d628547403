/*
 * Keeps one call-through wrapper per plain function pointer and shapeless flag, so compiling the
 * same pointer twice returns the same wrapper, while closures get a fresh wrapper on each compile.
 * A process-wide registry behind a mutex holds the kept wrappers. Unary functions are adapted to
 * the vector form, cached under the unary function's own address and unpacked back to one array.
 * The enable flag is an atomic read by compile_enabled and written by the toggles.
 */
#include "Platform/Array/compile.h"

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace mx {

namespace {

std::atomic<bool> g_enabled{true};

// Wrappers by (function identity, shapeless).
struct Registry {
  std::mutex mutex;
  // Keyed by address and shapeless flag, so one function compiled shaped and shapeless makes two
  // entries.
  std::map<std::pair<uintptr_t, bool>, ArrayFunction> compiled;
};
Registry& registry() {
  static Registry r;
  return r;
}

// The callable moves into a shared_ptr, so copies of the wrapper share one stored function; inputs
// pass through unchanged.
ArrayFunction wrap(ArrayFunction fun) {
  auto shared = std::make_shared<ArrayFunction>(std::move(fun));
  return [shared](const std::vector<array>& inputs) { return (*shared)(inputs); };
}

// try_emplace adds an empty entry only for a new key and fills it under the same lock, so
// concurrent compiles of one function all get the first wrapper.
ArrayFunction compile_by_id(uintptr_t id, const ArrayFunction& fun, bool shapeless) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto [it, inserted] = r.compiled.try_emplace({id, shapeless});
  if (inserted) it->second = wrap(fun);
  return it->second;
}

void check(const ArrayFunction& fun) {
  if (!fun) throw std::invalid_argument("[compile] Cannot compile an empty function.");
}

}  // namespace

ArrayFunction compile(std::vector<array> (*fun)(const std::vector<array>&), bool shapeless) {
  if (!fun) throw std::invalid_argument("[compile] Cannot compile an empty function.");
  return compile_by_id(reinterpret_cast<uintptr_t>(fun), fun, shapeless);
}

ArrayFunction compile(const ArrayFunction& fun, bool shapeless) {
  check(fun);
  using Plain = std::vector<array> (*)(const std::vector<array>&);
  // target<Plain>() is non-null only when the std::function holds a plain pointer of exactly this
  // signature, so it shares the pointer's cache entry.
  if (const Plain* target = fun.target<Plain>()) return compile(*target, shapeless);
  // A closure has no identity beyond itself: each compile makes its own wrapper.
  return wrap(fun);
}

UnaryArrayFunction compile(const UnaryArrayFunction& fun, bool shapeless) {
  if (!fun) throw std::invalid_argument("[compile] Cannot compile an empty function.");
  using Plain = array (*)(const array&);
  ArrayFunction vector_form;
  if (const Plain* target = fun.target<Plain>()) {
    const Plain f = *target;
    // The adapter reads only in.at(0), which throws std::out_of_range on an empty vector.
    vector_form = compile_by_id(reinterpret_cast<uintptr_t>(f),
                                [f](const std::vector<array>& in) { return std::vector<array>{f(in.at(0))}; },
                                shapeless);
  } else {
    vector_form = wrap([fun](const std::vector<array>& in) { return std::vector<array>{fun(in.at(0))}; });
  }
  return [vector_form](const array& x) { return vector_form({x}).front(); };
}

ArrayFunction compile(std::vector<std::shared_ptr<Evaluatable>> inputs,
                      std::vector<std::shared_ptr<Evaluatable>> outputs, const ArrayFunction& fun, bool) {
  check(fun);
  // The state vectors are only captured, keeping those objects alive as long as any copy of the
  // wrapper; calls do not touch them.
  auto state = std::make_shared<std::pair<std::vector<std::shared_ptr<Evaluatable>>,
                                          std::vector<std::shared_ptr<Evaluatable>>>>(std::move(inputs),
                                                                                      std::move(outputs));
  return [state, fun](const std::vector<array>& in) { return fun(in); };
}

void disable_compile() { g_enabled = false; }
void enable_compile() { g_enabled = true; }
bool compile_enabled() { return g_enabled; }

// Handed-out wrappers keep their own shared callable and still work; the next compile of the same
// function makes a new wrapper.
void compile_clear_cache() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.compiled.clear();
}

size_t compile_cache_size() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.compiled.size();
}

// custom_function itself lives with the gradient transforms (Autodiff/Tape.cpp).

ArrayFunction custom_vjp(ArrayFunction fun, VJPFunction fun_vjp) {
  return custom_function(std::move(fun), std::move(fun_vjp));
}

}  // namespace mx

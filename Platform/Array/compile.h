#pragma once
// Function compilation and custom functions. Ops compute eagerly, so a
// compiled function calls straight through to the original and returns the
// same results; the compiled wrapper is kept per function identity, so
// compiling the same function again gives the same wrapper.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/Array/array.h"
#include "Platform/Array/transforms.h"

namespace mx {

using ArrayFunction = std::function<std::vector<array>(const std::vector<array>&)>;
using UnaryArrayFunction = std::function<array(const array&)>;

// `shapeless`: one compiled form serves inputs of every shape.
ArrayFunction compile(std::vector<array> (*fun)(const std::vector<array>&), bool shapeless = false);
ArrayFunction compile(const ArrayFunction& fun, bool shapeless = false);
UnaryArrayFunction compile(const UnaryArrayFunction& fun, bool shapeless = false);
// With state: `inputs` are read and `outputs` written by `fun` besides its
// arguments (caches, random state); they are held for as long as the wrapper.
ArrayFunction compile(std::vector<std::shared_ptr<Evaluatable>> inputs,
                      std::vector<std::shared_ptr<Evaluatable>> outputs, const ArrayFunction& fun,
                      bool shapeless = false);

// Turns compilation off (compiled functions then run their originals) or on.
void disable_compile();
void enable_compile();
bool compile_enabled();

// Forgets every compiled wrapper kept by identity.
void compile_clear_cache();
size_t compile_cache_size();

// primals, cotangents, outputs -> one cotangent per primal.
using VJPFunction = std::function<std::vector<array>(const std::vector<array>&, const std::vector<array>&,
                                                     const std::vector<array>&)>;
// A function with its own gradient rule. The forward runs `fun`; the rule is
// kept for when gradients are taken.
ArrayFunction custom_function(ArrayFunction fun, std::optional<VJPFunction> fun_vjp = std::nullopt);
ArrayFunction custom_vjp(ArrayFunction fun, VJPFunction fun_vjp);

}  // namespace mx

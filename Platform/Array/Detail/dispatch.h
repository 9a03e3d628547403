/*
 * Turns a run-time Dtype into a compile-time alias T, so that one generic body is compiled once
 * per element type. Each dispatch macro switches on the dtype's val, and each case, built by
 * MX_TYPE_CASE, runs the body with T bound to the matching C++ type. The macros differ only in
 * which dtypes they admit: all of them, every type but complex64, the four floating types,
 * integers with bool, or just an element size. The restricted forms throw std::invalid_argument
 * for any other dtype, with a message starting with the caller's NAME in brackets.
 */
#pragma once
// Switches from a run-time dtype to a C++ element type. Internal to the array library.

#include <stdexcept>
#include <string>

#include "Platform/Array/dtype.h"

// Each case opens its own block, so every case can declare its own alias T without clashing with
// the others. The body is taken as variadic arguments, so commas inside it, such as the ones in
// sort_rows<T, kMode>(...), do not split it into extra macro arguments. break ends the switch
// after the one body runs.
#define MX_TYPE_CASE(VAL, CT, T, ...) \
  case ::mx::Dtype::Val::VAL: {       \
    using T = CT;                     \
    __VA_ARGS__;                      \
    break;                            \
  }

// This form has no default label, so a val with no listed case runs no body and throws nothing.
// The REAL, FLOAT and INT forms below list subsets of these cases and throw for the rest.
// MX_DISPATCH_SIZE switches on a byte count instead: 1, 2 and 4 map to unsigned types of that
// width, and any other size maps to uint64_t.
#define MX_DISPATCH_ALL(DT, T, ...)                                                              \
  switch ((DT).val) {                                                                            \
    MX_TYPE_CASE(bool_, bool, T, __VA_ARGS__)                                                    \
    MX_TYPE_CASE(uint8, uint8_t, T, __VA_ARGS__)                                                 \
    MX_TYPE_CASE(uint16, uint16_t, T, __VA_ARGS__)                                               \
    MX_TYPE_CASE(uint32, uint32_t, T, __VA_ARGS__)                                               \
    MX_TYPE_CASE(uint64, uint64_t, T, __VA_ARGS__)                                               \
    MX_TYPE_CASE(int8, int8_t, T, __VA_ARGS__)                                                   \
    MX_TYPE_CASE(int16, int16_t, T, __VA_ARGS__)                                                 \
    MX_TYPE_CASE(int32, int32_t, T, __VA_ARGS__)                                                 \
    MX_TYPE_CASE(int64, int64_t, T, __VA_ARGS__)                                                 \
    MX_TYPE_CASE(float16, ::mx::float16_t, T, __VA_ARGS__)                                       \
    MX_TYPE_CASE(float32, float, T, __VA_ARGS__)                                                 \
    MX_TYPE_CASE(float64, double, T, __VA_ARGS__)                                                \
    MX_TYPE_CASE(bfloat16, ::mx::bfloat16_t, T, __VA_ARGS__)                                     \
    MX_TYPE_CASE(complex64, ::mx::complex64_t, T, __VA_ARGS__)                                   \
  }

// Real types only (no complex).
#define MX_DISPATCH_REAL(DT, T, NAME, ...)                                                       \
  switch ((DT).val) {                                                                            \
    MX_TYPE_CASE(bool_, bool, T, __VA_ARGS__)                                                    \
    MX_TYPE_CASE(uint8, uint8_t, T, __VA_ARGS__)                                                 \
    MX_TYPE_CASE(uint16, uint16_t, T, __VA_ARGS__)                                               \
    MX_TYPE_CASE(uint32, uint32_t, T, __VA_ARGS__)                                               \
    MX_TYPE_CASE(uint64, uint64_t, T, __VA_ARGS__)                                               \
    MX_TYPE_CASE(int8, int8_t, T, __VA_ARGS__)                                                   \
    MX_TYPE_CASE(int16, int16_t, T, __VA_ARGS__)                                                 \
    MX_TYPE_CASE(int32, int32_t, T, __VA_ARGS__)                                                 \
    MX_TYPE_CASE(int64, int64_t, T, __VA_ARGS__)                                                 \
    MX_TYPE_CASE(float16, ::mx::float16_t, T, __VA_ARGS__)                                       \
    MX_TYPE_CASE(float32, float, T, __VA_ARGS__)                                                 \
    MX_TYPE_CASE(float64, double, T, __VA_ARGS__)                                                \
    MX_TYPE_CASE(bfloat16, ::mx::bfloat16_t, T, __VA_ARGS__)                                     \
    default:                                                                                     \
      throw std::invalid_argument(std::string("[") + NAME + "] Not supported for " +            \
                                  std::string(::mx::dtype_to_string(DT)) + ".");                 \
  }

// Floating types only.
#define MX_DISPATCH_FLOAT(DT, T, NAME, ...)                                                      \
  switch ((DT).val) {                                                                            \
    MX_TYPE_CASE(float16, ::mx::float16_t, T, __VA_ARGS__)                                       \
    MX_TYPE_CASE(float32, float, T, __VA_ARGS__)                                                 \
    MX_TYPE_CASE(float64, double, T, __VA_ARGS__)                                                \
    MX_TYPE_CASE(bfloat16, ::mx::bfloat16_t, T, __VA_ARGS__)                                     \
    default:                                                                                     \
      throw std::invalid_argument(std::string("[") + NAME + "] Not supported for " +            \
                                  std::string(::mx::dtype_to_string(DT)) + ".");                 \
  }

// Integer types (and bool).
#define MX_DISPATCH_INT(DT, T, NAME, ...)                                                        \
  switch ((DT).val) {                                                                            \
    MX_TYPE_CASE(bool_, bool, T, __VA_ARGS__)                                                    \
    MX_TYPE_CASE(uint8, uint8_t, T, __VA_ARGS__)                                                 \
    MX_TYPE_CASE(uint16, uint16_t, T, __VA_ARGS__)                                               \
    MX_TYPE_CASE(uint32, uint32_t, T, __VA_ARGS__)                                               \
    MX_TYPE_CASE(uint64, uint64_t, T, __VA_ARGS__)                                               \
    MX_TYPE_CASE(int8, int8_t, T, __VA_ARGS__)                                                   \
    MX_TYPE_CASE(int16, int16_t, T, __VA_ARGS__)                                                 \
    MX_TYPE_CASE(int32, int32_t, T, __VA_ARGS__)                                                 \
    MX_TYPE_CASE(int64, int64_t, T, __VA_ARGS__)                                                 \
    default:                                                                                     \
      throw std::invalid_argument(std::string("[") + NAME + "] Not supported for " +            \
                                  std::string(::mx::dtype_to_string(DT)) + ".");                 \
  }

// Element size only (copies and gathers that move bytes).
#define MX_DISPATCH_SIZE(SZ, T, ...)                                                             \
  switch (SZ) {                                                                                  \
    case 1: { using T = uint8_t; __VA_ARGS__; break; }                                            \
    case 2: { using T = uint16_t; __VA_ARGS__; break; }                                           \
    case 4: { using T = uint32_t; __VA_ARGS__; break; }                                           \
    default: { using T = uint64_t; __VA_ARGS__; break; }                                          \
  }

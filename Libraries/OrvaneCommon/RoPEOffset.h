#pragma once
// The rotary position offset of one forward pass, as a cache reports it: one
// offset for the whole batch, or one per batch row.

#include <variant>

#include "Platform/Array/array.h"

namespace orvane {

struct RoPEOffset {
  std::variant<int, mx::array> value = 0;

  static RoPEOffset scalar(int offset) { return {offset}; }
  static RoPEOffset batch(mx::array offsets) { return {std::move(offsets)}; }  // [B]

  bool isScalar() const { return std::holds_alternative<int>(value); }
  int scalarValue() const { return std::get<int>(value); }
  const mx::array& batchValue() const { return std::get<mx::array>(value); }
};

}  // namespace orvane

#pragma once
// Multi-head attention and the additive causal mask.

#include <memory>
#include <optional>

#include "Platform/Array/nn/linear.h"

namespace mx::nn {

// queries [B, L, query_input_dims], keys [B, S, key_input_dims], values
// [B, S, value_input_dims] -> [B, L, value_output_dims]. Projections
// "query_proj", "key_proj", "value_proj", "out_proj".
class MultiHeadAttention : public Module {
 public:
  MultiHeadAttention(int dims, int num_heads, std::optional<int> query_input_dims = std::nullopt,
                     std::optional<int> key_input_dims = std::nullopt,
                     std::optional<int> value_input_dims = std::nullopt, std::optional<int> value_dims = std::nullopt,
                     std::optional<int> value_output_dims = std::nullopt, bool bias = false);

  // mask: additive (or boolean, keep where true), broadcasting to [B, heads, L, S].
  array operator()(const array& queries, const array& keys, const array& values,
                   const std::optional<array>& mask = std::nullopt);

  // [N, N] with 0 on and below the diagonal and the most negative finite
  // value of `dtype` above it.
  static array create_additive_causal_mask(int N, Dtype dtype = float32);

  std::shared_ptr<Linear> query_proj, key_proj, value_proj, out_proj;

 private:
  int num_heads_;
};

}  // namespace mx::nn

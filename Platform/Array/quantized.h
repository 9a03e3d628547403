#pragma once
// Quantized weights: packing along the last axis, unpacking, and products of
// float inputs with packed matrices (plain and expert-gathered).
//
// affine: w_q uint32 [..., K*bits/32], scales and biases [..., K/group] in
// the weight's type, value = scale * q + bias. mxfp4 / mxfp8: E2M1 / E4M3
// codes with one E8M0 byte scale per 32 values, no biases. nvfp4: E2M1 codes
// with one E4M3 byte scale per 16 values and an optional float32 global scale
// (value = code * scale * global).

#include <optional>
#include <string_view>
#include <vector>

#include "Platform/Array/array.h"
#include "Platform/Array/stream.h"

namespace mx {

enum class QuantizationMode { affine, mxfp4, mxfp8, nvfp4 };

std::string_view to_string(QuantizationMode mode);
std::optional<QuantizationMode> quantization_mode_from_string(std::string_view name);

// Bits default to 8 for mxfp8 and 4 otherwise; the group size to 64 for
// affine, 32 for mxfp4/mxfp8 and 16 for nvfp4.
// Returns {w_q, scales, biases} for affine and {w_q, scales} otherwise.
std::vector<array> quantize(const array& w, std::optional<int> group_size = std::nullopt,
                            std::optional<int> bits = std::nullopt,
                            QuantizationMode mode = QuantizationMode::affine,
                            const std::optional<array>& global_scale = std::nullopt,
                            StreamOrDevice s = {});

// Output type: `dtype`, else the scales' type (affine) or bfloat16.
array dequantize(const array& w, const array& scales, const std::optional<array>& biases = std::nullopt,
                 std::optional<int> group_size = std::nullopt, std::optional<int> bits = std::nullopt,
                 QuantizationMode mode = QuantizationMode::affine,
                 const std::optional<array>& global_scale = std::nullopt,
                 std::optional<Dtype> dtype = std::nullopt, StreamOrDevice s = {});

// x: [..., M, K]. transpose: w is [..., N, K] packed and out = x w^T;
// otherwise w is [..., K, N] packed and out = x w. Leading axes broadcast.
array quantized_matmul(const array& x, const array& w, const array& scales,
                       const std::optional<array>& biases = std::nullopt, bool transpose = true,
                       std::optional<int> group_size = std::nullopt, std::optional<int> bits = std::nullopt,
                       QuantizationMode mode = QuantizationMode::affine,
                       const std::optional<array>& global_scale = std::nullopt, StreamOrDevice s = {});

// Products of x matrices with packed w matrices chosen by index: output
// [broadcast(lhs, rhs shapes)..., M, N] where entry i multiplies x's matrix
// lhs[i] (its leading axes flattened; default all in order) with w's matrix
// rhs[i]. sorted_indices promises rhs is non-decreasing.
array gather_qmm(const array& x, const array& w, const array& scales,
                 const std::optional<array>& biases = std::nullopt,
                 const std::optional<array>& lhs_indices = std::nullopt,
                 const std::optional<array>& rhs_indices = std::nullopt, bool transpose = true,
                 std::optional<int> group_size = std::nullopt, std::optional<int> bits = std::nullopt,
                 QuantizationMode mode = QuantizationMode::affine, bool sorted_indices = false,
                 StreamOrDevice s = {});

}  // namespace mx

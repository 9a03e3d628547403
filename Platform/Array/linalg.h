#pragma once
// Small dense linear algebra: norms and the QR factorisation.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Array/array.h"
#include "Platform/Array/stream.h"

namespace mx::linalg {

// 2-norm over `axis` (all axes, flattened, when none): sqrt(sum |x|^2).
array norm(const array& a, const std::optional<std::vector<int>>& axis = std::nullopt, bool keepdims = false,
           StreamOrDevice s = {});
// One axis: vector norms (inf, -inf, 0 counts non-zeros, any other p gives
// (sum |x|^p)^(1/p)). Two axes: matrix norms 1, -1, inf, -inf (largest or
// smallest column / row sum of |x|). Without axes a must be 1-d or 2-d.
array norm(const array& a, double ord, const std::optional<std::vector<int>>& axis = std::nullopt,
           bool keepdims = false, StreamOrDevice s = {});
// "fro" (Frobenius) over two axes.
array norm(const array& a, const std::string& ord, const std::optional<std::vector<int>>& axis = std::nullopt,
           bool keepdims = false, StreamOrDevice s = {});

// a [..., M, N] = Q [..., M, K] @ R [..., K, N], K = min(M, N), Q with
// orthonormal columns and R upper triangular (Householder reflections,
// accumulated in double).
std::pair<array, array> qr(const array& a, StreamOrDevice s = {});

}  // namespace mx::linalg

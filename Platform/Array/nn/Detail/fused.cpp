/*
 * Forwards each fused op unchanged to its fast:: kernel, so the layers depend on one internal
 * header; only attention adds logic, by choosing the kernel's mask form.
 */
#include "Platform/Array/nn/Detail/fused.h"

#include "Platform/Array/fast.h"

namespace mx::nn::detail {

array rms_norm(const array& x, const std::optional<array>& weight, float eps) {
  return fast::rms_norm(x, weight, eps);
}

array layer_norm(const array& x, const std::optional<array>& weight, const std::optional<array>& bias, float eps) {
  return fast::layer_norm(x, weight, bias, eps);
}

array rope(const array& x, int dims, bool traditional, float base, float scale, int offset) {
  return fast::rope(x, dims, traditional, base, scale, offset);
}

array rope(const array& x, int dims, bool traditional, float base, float scale, const array& offset) {
  return fast::rope(x, dims, traditional, base, scale, offset);
}

array scaled_dot_product_attention(const array& q, const array& k, const array& v, float scale,
                                   const std::optional<array>& mask, bool causal) {
  // causal wins over an explicit mask: when both are given the mask is ignored and the kernel
  // applies the causal mask itself.
  if (causal) return fast::scaled_dot_product_attention(q, k, v, scale, fast::ScaledDotProductAttentionMaskMode::causal());
  if (mask) return fast::scaled_dot_product_attention(q, k, v, scale, *mask);
  // With neither, attention runs unmasked.
  return fast::scaled_dot_product_attention(q, k, v, scale);
}

}  // namespace mx::nn::detail

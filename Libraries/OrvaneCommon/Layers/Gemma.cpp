/*
 * Implements the shared Gemma helpers. The norm calls rms_norm with weight + 1, and the residual
 * addition widens float16 to float32 and clips. The shared key-value state reads its token count
 * from whichever variant it holds, and the soft-cap runs a compiled tanh form.
 */
#include "Libraries/OrvaneCommon/Layers/Gemma.h"

#include "Platform/Array/compile.h"
#include "Platform/Array/fast.h"
#include "Platform/Array/ops.h"

namespace orvane {

namespace Gemma {

RMSNorm::RMSNorm(int dimensions, float eps) : eps_(eps) {
  register_parameter("weight", weight_);
  // Registered, then set to ones; since the forward pass scales by 1 + weight, a fresh norm
  // multiplies by 2 until weights are loaded.
  weight_ = mx::ones({dimensions}, mx::float32);
}

mx::array RMSNorm::operator()(const mx::array& x) {
  return mx::fast::rms_norm(x, mx::add(weight_.value(), mx::array(1.0f)), eps_);
}

mx::array clipResidual(const mx::array& x, const mx::array& y) {
  if (x.dtype() != mx::float16) return mx::add(x, y);
  mx::array sum = mx::add(mx::astype(x, mx::float32), mx::astype(y, mx::float32));
  sum = mx::clip(sum, mx::array(-65504.0f), mx::array(65504.0f));
  return mx::astype(sum, mx::float16);
}

}  // namespace Gemma

int Gemma4SharedKVState::sequenceLength() const {
  if (auto* r = std::get_if<Regular>(&value)) return r->keys.shape(2);
  return std::get<Quantized>(value).keys.weights.shape(-2);
}

namespace {

std::vector<mx::array> softcap(const std::vector<mx::array>& in) {
  return {mx::multiply(mx::tanh(mx::divide(in[0], in[1])), in[1])};
}

}  // namespace

mx::array gemma4LogitSoftcap(const mx::array& logits, const mx::array& cap) {
  if (cap.dtype() != mx::float32) return softcap({logits, cap})[0];
  static const mx::ArrayFunction compiled = mx::compile(&softcap, true);
  mx::array x = logits.dtype() == mx::float16 || logits.dtype() == mx::bfloat16 ? mx::astype(logits, mx::float32)
                                                                                : logits;
  return compiled({x, cap})[0];
}

}  // namespace orvane

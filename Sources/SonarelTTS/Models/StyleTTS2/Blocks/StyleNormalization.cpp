/*
 * Implements the style-conditioned normalisations. Each one normalises its input over the last
 * axis. A linear layer maps the style vector to 2C values, which are split into a scale offset
 * gamma and a shift beta and applied as (1 + gamma) * normalised + beta. AdaIN1d normalises each
 * channel over time. AdaLayerNorm normalises over channels and transposes its parameters to
 * broadcast against a time-leading input.
 */
#include "Sources/SonarelTTS/Models/StyleTTS2/Blocks/StyleNormalization.h"

#include "Platform/Array/nn/linear.h"
#include "Platform/Array/ops.h"

namespace sonarel {

mx::array normalizeLastAxis(const mx::array& x, float eps) {
  const mx::array mu = mx::mean(x, std::vector<int>{-1}, true);
  const mx::array centred = mx::subtract(x, mu);
  // The variance divides by the count. eps is added before the square root, so a constant row
  // normalises to zeros instead of NaN.
  const mx::array var = mx::mean(mx::square(centred), std::vector<int>{-1}, true);
  return mx::divide(centred, mx::sqrt(mx::add(var, mx::array(eps))));
}

AdaIN1d::AdaIN1d(int styleDim, int numFeatures)
    : norm_(std::make_shared<InstanceNorm1d>(numFeatures, 1e-5f)),
      fc_(std::make_shared<mx::nn::Linear>(styleDim, 2 * numFeatures, true)) {
  register_module("norm", norm_);
  register_module("fc", fc_);
}

mx::array AdaIN1d::operator()(const mx::array& x, const mx::array& s) const {
  // fc(s) is [B, 2C]. The trailing axis makes gamma and beta [B, C, 1], so they broadcast over
  // time.
  const mx::array h = mx::expand_dims((*fc_)(s), 2);
  const auto parts = mx::split(h, 2, 1);
  // The + 1 means a zero gamma leaves the normalised input unscaled.
  return mx::add(mx::multiply(mx::add(parts[0], mx::array(1.0f)), (*norm_)(x)), parts[1]);
}

AdaLayerNorm::AdaLayerNorm(int styleDim, int channels, float eps)
    : channels_(channels), eps_(eps), fc_(std::make_shared<mx::nn::Linear>(styleDim, 2 * channels, true)) {
  register_module("fc", fc_);
}

mx::array AdaLayerNorm::operator()(const mx::array& x, const mx::array& s) const {
  mx::array h = (*fc_)(s);
  h = mx::reshape(h, {h.shape(0), h.shape(1), 1});
  const auto parts = mx::split(h, 2, 1);
  // [B, C, 1] becomes (1, B, C) and broadcasts against an x whose last two axes are B and C.
  const mx::array gamma = mx::transpose(parts[0], {2, 0, 1});
  const mx::array beta = mx::transpose(parts[1], {2, 0, 1});
  return mx::add(mx::multiply(mx::add(gamma, mx::array(1.0f)), normalizeLastAxis(x, eps_)), beta);
}

LinearNorm::LinearNorm(int inDim, int outDim) : linearLayer_(std::make_shared<mx::nn::Linear>(inDim, outDim, true)) {
  register_module("linear_layer", linearLayer_);
}

mx::array LinearNorm::operator()(const mx::array& x) const { return (*linearLayer_)(x); }

}  // namespace sonarel

/*
 * Builds the normalisation layers from shared checks and helpers. Each constructor validates its
 * sizes, registers its parameters by name and defers their creation to constant initialisers. Each
 * call checks the input before normalising. RMSNorm and LayerNorm hand the work to the fused
 * kernels in detail. GroupNorm, BatchNorm and InstanceNorm compute their statistics here in
 * float32, then go through affine, which casts back to the input's type. BatchNorm is the only
 * layer whose call changes its own state: its running statistics move during training and replace
 * the batch statistics in eval mode.
 */
#include "Platform/Array/nn/normalization.h"

#include <numeric>
#include <stdexcept>
#include <string>

#include "Platform/Array/Detail/layout.h"
#include "Platform/Array/nn/Detail/fused.h"
#include "Platform/Array/ops.h"

namespace mx::nn {

namespace {

// Rejects zero and negative sizes before any parameter shape is built from them; the layer name
// goes in brackets at the start of the message.
void check_positive(const char* layer, int n) {
  if (n <= 0) throw std::invalid_argument(std::string("[") + layer + "] Dimensions must be positive, got " +
                                          std::to_string(n) + ".");
}

// A 0-d array has no last axis, so it fails here too; otherwise shape [2, 5, 8] passes only when
// features is 8.
void check_features(const char* layer, const array& x, int features) {
  if (x.ndim() == 0 || x.shape(-1) != features)
    throw std::invalid_argument(std::string("[") + layer + "] Expected " + std::to_string(features) +
                                " features on the last axis but got shape " + mx::detail::shape_string(x.shape()) +
                                ".");
}

// Returns an initialiser rather than an array: the lambda captures n and value by copy, so it
// outlives the constructor and builds a float32 [n] array filled with value each time it is
// called.
Parameter::Initializer constant(int n, float value) {
  return [n, value] { return full({n}, value, float32); };
}

// (x - mean) / sqrt(var + eps) with the statistics over `axes`, in float32.
array normalize(const array& x, const std::vector<int>& axes, float eps) {
  // Statistics are taken in float32 whatever x's type, so the result is float32 and affine has to
  // cast it back.
  const array xf = astype(x, float32);
  // keepdims leaves the reduced axes at size 1 so mu and the variance broadcast against xf without
  // reshaping.
  const array mu = mean(xf, axes, true);
  const array centred = xf - mu;
  // Averaging the squared deviations gives the population variance: values 1 and 3 have mean 2,
  // deviations -1 and 1 and variance 1, so the outputs are about -1 and 1 for a small eps.
  return centred * rsqrt(mean(square(centred), axes, true) + array(eps));
}

// Weight and bias apply only when they hold values, so a layer built without affine parameters
// passes y through; either way the final cast returns the caller's dtype.
array affine(array y, const Parameter& weight, const Parameter& bias, Dtype dtype) {
  if (weight.has_value()) y = y * weight.value();
  if (bias.has_value()) y = y + bias.value();
  return astype(y, dtype);
}

}  // namespace

RMSNorm::RMSNorm(int dimensions, float eps) : eps_(eps) {
  check_positive("RMSNorm", dimensions);
  register_parameter("weight", weight_);
  // The scale starts at ones, so a fresh RMSNorm only normalises.
  weight_.defer({dimensions}, float32, constant(dimensions, 1.0f));
}

array RMSNorm::operator()(const array& x) {
  // The accepted feature count is read from the weight's current shape, not from the constructor
  // argument.
  check_features("RMSNorm", x, weight_.shape()[0]);
  return detail::rms_norm(x, weight_.value(), eps_);
}

// Both names are registered even when affine is false, leaving them without values; a bias is only
// created together with a weight.
LayerNorm::LayerNorm(int dimensions, float eps, bool affine, bool bias) : eps_(eps) {
  check_positive("LayerNorm", dimensions);
  register_parameter("weight", weight_);
  register_parameter("bias", bias_);
  if (affine) {
    weight_.defer({dimensions}, float32, constant(dimensions, 1.0f));
    if (bias) bias_.defer({dimensions}, float32, constant(dimensions, 0.0f));
  }
}

array LayerNorm::operator()(const array& x) {
  // Without a weight there is no stored feature count, so any last-axis size is accepted.
  if (weight_.has_value()) check_features("LayerNorm", x, weight_.shape()[0]);
  return detail::layer_norm(x, weight_.optional(), bias_.optional(), eps_);
}

GroupNorm::GroupNorm(int groups, int dimensions, float eps, bool affine, bool pytorch_compatible)
    : groups_(groups), dimensions_(dimensions), eps_(eps), pytorch_compatible_(pytorch_compatible) {
  check_positive("GroupNorm", groups);
  check_positive("GroupNorm", dimensions);
  // E.g. 32 channels in 8 groups gives 4 channels per group, while 30 in 8 fails here rather than
  // later inside reshape.
  if (dimensions % groups != 0)
    throw std::invalid_argument("[GroupNorm] " + std::to_string(dimensions) + " channels do not split into " +
                                std::to_string(groups) + " groups.");
  register_parameter("weight", weight_);
  register_parameter("bias", bias_);
  if (affine) {
    weight_.defer({dimensions}, float32, constant(dimensions, 1.0f));
    bias_.defer({dimensions}, float32, constant(dimensions, 0.0f));
  }
}

array GroupNorm::operator()(const array& x) {
  check_features("GroupNorm", x, dimensions_);
  if (x.ndim() < 2) throw std::invalid_argument("[GroupNorm] The input needs a batch axis and a channel axis.");
  // C comes from the constructor, and check_features has already made it equal to x's last axis.
  const int B = x.shape(0), C = dimensions_, G = groups_;
  array y;
  if (pytorch_compatible_) {
    // [B, rest, G, C/G] -> statistics over rest and C/G
    array g = reshape(x, {B, -1, G, C / G});
    // Example: x [2, 16, 32] with 8 groups becomes [2, 16, 8, 4]; averaging over axes 1 and 3
    // gives one mean per batch row and group of 4 adjacent channels, each from 64 values.
    y = reshape(normalize(g, {1, 3}, eps_), x.shape());
  } else {
    // flat [B, rest * C / G, G]: channel c lands in column c % G
    array g = reshape(x, {B, -1, G});
    // The same x becomes [2, 64, 8]. Flat index r*8 + j equals spatial*32 + c, so column j holds
    // exactly the channels with c % 8 == j; averaging over axis 1 again uses 64 values.
    y = reshape(normalize(g, {1}, eps_), x.shape());
  }
  // affine's per-channel weight and bias broadcast on the restored [..., C] shape.
  return affine(y, weight_, bias_, x.dtype());
}

BatchNorm::BatchNorm(int features, float eps, float momentum, bool affine_params, bool track_running_stats)
    : eps_(eps), momentum_(momentum) {
  check_positive("BatchNorm", features);
  register_parameter("weight", weight_);
  register_parameter("bias", bias_);
  register_parameter("running_mean", running_mean_);
  register_parameter("running_var", running_var_);
  // Parameters that are registered but never deferred stay empty, so has_value is false for them.
  if (affine_params) {
    weight_.defer({features}, float32, constant(features, 1.0f));
    bias_.defer({features}, float32, constant(features, 0.0f));
  }
  // The call reads running_mean_.has_value() to tell whether statistics are being tracked.
  if (track_running_stats) {
    running_mean_.defer({features}, float32, constant(features, 0.0f));
    running_var_.defer({features}, float32, constant(features, 1.0f));
    // Freezes the two running statistics by name; the call replaces their values itself through
    // the momentum update.
    freeze(false, std::vector<std::string>{"running_mean", "running_var"});
  }
}

array BatchNorm::operator()(const array& x) {
  // Without a weight the last axis is compared with itself, so any feature count passes.
  check_features("BatchNorm", x, weight_.has_value() ? weight_.shape()[0] : x.shape(-1));
  if (x.ndim() < 2) throw std::invalid_argument("[BatchNorm] The input needs a batch axis and a feature axis.");
  // Axes 0 .. ndim-2, every axis but the features: [32, 10, 8] gives {0, 1}, one mean per feature
  // from 320 values.
  std::vector<int> axes(size_t(x.ndim() - 1));
  std::iota(axes.begin(), axes.end(), 0);
  const bool tracking = running_mean_.has_value();
  array mu, var_;
  const array xf = astype(x, float32);
  // Batch statistics serve training, and also eval mode when no running statistics are kept.
  if (training() || !tracking) {
    mu = mean(xf, axes);
    var_ = var(xf, axes);
    if (training() && tracking) {
      const array m(momentum_);
      // Exponential moving average: with momentum 0.1, running mean 0 and batch mean 5, the new
      // running mean is 0.9 * 0 + 0.1 * 5 = 0.5. The running variance absorbs the population
      // variance from var.
      running_mean_ = (array(1.0f) - m) * running_mean_.value() + m * mu;
      running_var_ = (array(1.0f) - m) * running_var_.value() + m * var_;
    }
  } else {
    mu = running_mean_.value();
    var_ = running_var_.value();
  }
  // mu and var_ are [features] and broadcast from the right against xf's [..., features].
  const array y = (xf - mu) * rsqrt(var_ + array(eps_));
  return affine(y, weight_, bias_, x.dtype());
}

InstanceNorm::InstanceNorm(int dimensions, float eps, bool affine_params) : eps_(eps) {
  check_positive("InstanceNorm", dimensions);
  register_parameter("weight", weight_);
  register_parameter("bias", bias_);
  if (affine_params) {
    weight_.defer({dimensions}, float32, constant(dimensions, 1.0f));
    bias_.defer({dimensions}, float32, constant(dimensions, 0.0f));
  }
}

array InstanceNorm::operator()(const array& x) {
  if (x.ndim() < 3) throw std::invalid_argument("[InstanceNorm] The input needs batch, spatial and channel axes.");
  // The axes between batch and channels: [B, H, W, C] gives {1, 2}, one mean per batch row and
  // channel.
  std::vector<int> axes(size_t(x.ndim() - 2));
  std::iota(axes.begin(), axes.end(), 1);
  // With the default affine false, weight and bias are empty and affine only casts back to x's
  // dtype.
  return affine(normalize(x, axes, eps_), weight_, bias_, x.dtype());
}

}  // namespace mx::nn

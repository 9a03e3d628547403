/*
 * Implements channels-last nearest and linear resizing. factors validates the input and the scale
 * list and yields one factor per spatial axis. Each resize handles the spatial axes one at a time:
 * it builds index arrays on the host and gathers along that axis with take. Linear resizing also
 * blends the two neighbouring samples with per-index weights broadcast along the axis. Upsample
 * stores the settings and dispatches to one of the two functions.
 */
#include "Platform/Array/nn/upsample.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "Platform/Array/Detail/layout.h"
#include "Platform/Array/ops.h"

namespace mx::nn {

namespace {

[[noreturn]] void fail(const char* op, const std::string& what) {
  throw std::invalid_argument(std::string("[") + op + "] " + what);
}

// Factors per spatial axis of x [B, spatial..., C], with output sizes.
std::vector<double> factors(const char* op, const array& x, const std::vector<float>& scale) {
  if (!x.valid()) fail(op, "Received an empty array handle.");
  // Axis 0 is batch and the last axis is channels, so [B, C], with no spatial axis, is refused.
  int spatial = x.ndim() - 2;
  if (spatial < 1) fail(op, "Expected [B, spatial..., C], got shape " + mx::detail::shape_string(x.shape()) + ".");
  if (scale.size() != 1 && scale.size() != size_t(spatial))
    fail(op, "Got " + std::to_string(scale.size()) + " scale factors for " + std::to_string(spatial) +
                 " spatial axes.");
  std::vector<double> out(spatial);
  for (int i = 0; i < spatial; ++i) {
    double f = scale.size() == 1 ? scale[0] : scale[i];
    // The negated comparison also rejects NaN, for which f > 0 is false.
    if (!(f > 0) || !std::isfinite(f)) fail(op, "Scale factors must be positive and finite.");
    double size = std::floor(x.shape(i + 1) * f);
    // Sizes below 1 or above 2^30 are refused; e.g. size 3 with factor 0.2 floors to 0.
    if (size < 1 || size > double(1 << 30))
      fail(op, "Scale factor " + std::to_string(f) + " gives an output size of " + std::to_string(size) + ".");
    out[i] = f;
  }
  return out;
}

// Shape with 1 everywhere but `axis`, for broadcasting per-index weights.
Shape axis_shape(int ndim, int axis, int n) {
  Shape s(ndim, 1);
  s[axis] = n;
  return s;
}

}  // namespace

array upsample_nearest(const array& x, const std::vector<float>& scale) {
  auto f = factors("upsample_nearest", x, scale);
  array y = x;
  for (size_t i = 0; i < f.size(); ++i) {
    int axis = int(i) + 1, n = x.shape(axis), m = int(std::floor(n * f[i]));
    std::vector<int32_t> idx(m);
    // Source index floor(j / f), clamped to the last input index: size 3 with factor 2 gives 0, 0,
    // 1, 1, 2, 2; factor 1.5 gives m = 4 and indices 0, 0, 1, 2.
    for (int j = 0; j < m; ++j) idx[j] = std::min(n - 1, int(std::floor(j / f[i])));
    // take changes only this axis's length, so later iterations can still read their own sizes
    // from the original x.
    y = take(y, array(idx, Shape{m}), axis);
  }
  return y;
}

array upsample_linear(const array& x, const std::vector<float>& scale, bool align_corners) {
  auto f = factors("upsample_linear", x, scale);
  // Integer inputs come out as float32 and floating inputs keep their type; the arithmetic runs in
  // float64 only for float64 inputs, otherwise in float32.
  Dtype out_type = is_floating_point(x.dtype()) ? x.dtype() : float32;
  array y = astype(x, out_type == float64 ? float64 : float32);
  for (size_t i = 0; i < f.size(); ++i) {
    int axis = int(i) + 1, n = x.shape(axis), m = int(std::floor(n * f[i]));
    std::vector<int32_t> lo(m), hi(m);
    std::vector<float> frac(m);
    for (int j = 0; j < m; ++j) {
      // Half-pixel mapping: n = 2 with factor 2 gives -0.25, 0.25, 0.75, 1.25, clamped below to 0,
      // 0.25, 0.75, 1. With aligned corners and m = 4, src = j / 3: 0, 0.33, 0.67, 1.
      double src = align_corners ? (m > 1 ? j * double(n - 1) / (m - 1) : 0.0) : (j + 0.5) / f[i] - 0.5;
      src = std::clamp(src, 0.0, double(n - 1));
      int l = int(std::floor(src));
      lo[j] = l;
      // hi is clamped at the last index, where src is at most n - 1, so l = n - 1 and frac is 0.
      hi[j] = std::min(l + 1, n - 1);
      frac[j] = float(src - l);
    }
    array w = array(frac, axis_shape(y.ndim(), axis, m), y.dtype());
    array a = take(y, array(lo, Shape{m}), axis), b = take(y, array(hi, Shape{m}), axis);
    // a + (b - a) * w is the linear blend; w has size 1 on every axis but this one, so it
    // broadcasts over batch, the other spatial axes and channels.
    y = add(a, multiply(subtract(b, a), w));
  }
  return astype(y, out_type);
}

Upsample::Upsample(std::vector<float> scale_factor, Mode mode, bool align_corners)
    : scale_(std::move(scale_factor)), mode_(mode), align_corners_(align_corners) {
  if (scale_.empty()) throw std::invalid_argument("[Upsample] At least one scale factor is needed.");
}

Upsample::Upsample(float scale_factor, Mode mode, bool align_corners)
    : Upsample(std::vector<float>{scale_factor}, mode, align_corners) {}

Upsample::Upsample(std::vector<float> scale_factor, const std::string& mode, bool align_corners)
    : Upsample(std::move(scale_factor), Mode::nearest, align_corners) {
  // Starts from nearest and switches only on exactly "linear"; any name other than the two throws.
  if (mode == "linear") mode_ = Mode::linear;
  else if (mode != "nearest")
    throw std::invalid_argument("[Upsample] Unknown mode \"" + mode + "\" (nearest or linear).");
}

array Upsample::operator()(const array& x) {
  return mode_ == Mode::linear ? upsample_linear(x, scale_, align_corners_) : upsample_nearest(x, scale_);
}

}  // namespace mx::nn

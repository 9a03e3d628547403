/*
 * Rebuilds weight-normalised convolution kernels on each call from a direction (weight_v) and a
 * per-output-channel magnitude (weight_g). It applies them as a channels-last convolution or
 * transposed convolution with an optional bias. It also supplies nearest-neighbour doubling and
 * linear resampling of the time axis. weightNorm takes a direct float32 loop, split over the
 * shared worker pool, when the norm is per row of axis 0; otherwise it uses a general array
 * expression.
 */
#include "Sources/SonarelTTS/Models/StyleTTS2/Blocks/WeightNormedConv.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "Platform/Array/conv.h"
#include "Platform/Array/nn/upsample.h"
#include "Platform/Array/ops.h"
#include "Platform/Concurrency/WorkerPool.h"

namespace sonarel {

namespace {

// weightNorm along axis 0 of a float32 kernel in one read for the norms and
// one pass for the scaled copy, rows split over the pool.
mx::array weightNormRows(const mx::array& v0, const mx::array& g0) {
  const mx::array v = mx::contiguous(v0), g = mx::contiguous(g0);
  const size_t rows = size_t(v.shape(0)), per = v.size() / rows;
  mx::array w = mx::array::empty(v.shape(), mx::float32);
  const float* vp = v.data<float>();
  const float* gp = g.data<float>();
  float* wp = w.data<float>();
  // The grain gives about 65536 elements per chunk; for example, rows of 512 give 128 rows per
  // chunk.
  platform::WorkerPool::shared().parallelFor(rows, std::max<size_t>(1, 65536 / std::max<size_t>(per, 1)),
                                             [&](size_t r0, size_t r1) {
    for (size_t r = r0; r < r1; ++r) {
      const float* row = vp + r * per;
      // Summing squares in double limits rounding error over long rows.
      double sq = 0;
      for (size_t i = 0; i < per; ++i) sq += double(row[i]) * row[i];
      // The 1e-7 keeps an all-zero row at zeros instead of dividing by zero, as in the general
      // path.
      const float scale = gp[r] / (float(std::sqrt(sq)) + 1e-7f);
      float* out = wp + r * per;
      for (size_t i = 0; i < per; ++i) out[i] = row[i] * scale;
    }
  });
  return w;
}

}  // namespace

mx::array weightNorm(const mx::array& v, const mx::array& g, int dim) {
  const int n = v.ndim();
  if (dim < 0) dim += n;
  // The fast path needs axis 0, at least two axes, float32 inputs and exactly one magnitude per
  // row at the same rank, e.g. g [out, 1, 1] for v [out, k, in].
  if (dim == 0 && n >= 2 && v.dtype() == mx::float32 && g.dtype() == mx::float32 && v.size() > 0 &&
      g.size() == size_t(v.shape(0)) && g.ndim() == n && g.shape(0) == v.shape(0))
    return weightNormRows(v, g);
  std::vector<int> axes;
  for (int a = 0; a < n; ++a)
    if (a != dim) axes.push_back(a);
  // A 1-D v normalised along its only axis has no other axis, so the norm is taken over the whole
  // array.
  if (axes.empty()) {
    for (int a = 0; a < n; ++a) axes.push_back(a);
  }
  const mx::array norm = mx::sqrt(mx::sum(mx::square(v), axes, true));
  return mx::multiply(mx::divide(v, mx::add(norm, mx::array(1e-7f))), g);
}

mx::array interpolate1d(const mx::array& x, int size) {
  if (x.ndim() < 3) throw std::invalid_argument("[interpolate1d] Expected (batch, channels, length) input.");
  const int L = x.shape(2);
  // x is returned unchanged when the length already matches or either length is not positive.
  if (size == L || L <= 0 || size <= 0) return x;
  const float scale = float(L) / float(size);
  std::vector<int32_t> lower(size), upper(size);
  std::vector<float> w(size);
  for (int j = 0; j < size; ++j) {
    // Half-pixel source position: (j + 0.5) * L / size - 0.5, clamped to [0, L - 1]. For L = 4 and
    // size = 8, j = 1 gives 0.25 (lo 0, hi 1, weight 0.25), and j = 7 gives 3.25, clamped to 3
    // with hi also 3.
    float p = scale * 0.5f + scale * float(j) - 0.5f;
    p = std::min(std::max(p, 0.0f), float(L - 1));
    const int32_t lo = int32_t(std::floor(p));
    lower[j] = lo;
    upper[j] = std::min(lo + 1, int32_t(L - 1));
    w[j] = p - float(lo);
  }
  const mx::array lo(lower, {size}, mx::int32);
  const mx::array hi(upper, {size}, mx::int32);
  // The weights are shaped [1, 1, size] to broadcast over batch and channels.
  const mx::array wt(w, {1, 1, size}, mx::float32);
  return mx::add(mx::multiply(mx::take(x, lo, 2), mx::subtract(mx::array(1.0f), wt)),
                 mx::multiply(mx::take(x, hi, 2), wt));
}

WeightNormedConv::WeightNormedConv(int inChannels, int outChannels, int kernelSize, int stride, int padding,
                                   int dilation, int groups, bool bias, bool encode)
    : stride_(stride), padding_(padding), dilation_(dilation), groups_(groups), encode_(encode) {
  register_parameter("weight_g", weightG_);
  register_parameter("weight_v", weightV_);
  register_parameter("bias", bias_);
  weightG_.defer({outChannels, 1, 1}, mx::float32, [=] { return mx::ones({outChannels, 1, 1}, mx::float32); });
  weightV_.defer({outChannels, kernelSize, inChannels}, mx::float32,
                 [=] { return mx::ones({outChannels, kernelSize, inChannels}, mx::float32); });
  if (bias) {
    // With encode set, the bias length follows the first constructor argument. Upsampling layers
    // pass their output width there, so their weight_v is stored (in, k, out).
    const int n = encode ? inChannels : outChannels;
    bias_.defer({n}, mx::float32, [n] { return mx::zeros({n}, mx::float32); });
  }
}

mx::array WeightNormedConv::kernel(int inputChannels) const {
  mx::array w = weightNorm(weightV_.value(), weightG_.value(), 0);
  // The kernel is reversed when its last axis does not match the input width. For example, an
  // upsampling kernel stored [cin, K, cout] and fed cin channels becomes [cout, K, cin]. Grouped
  // kernels are never reversed.
  if (inputChannels != w.shape(-1) && groups_ <= 1) w = mx::transpose(w, {2, 1, 0});
  return w;
}

mx::array WeightNormedConv::operator()(const mx::array& x, ConvOp op) const {
  const mx::array w = kernel(x.shape(-1));
  mx::array y = op == ConvOp::conv1d
                    ? mx::conv1d(x, w, stride_, padding_, dilation_, groups_)
                    : mx::conv_transpose1d(x, w, stride_, padding_, dilation_, 0, groups_);
  // The bias is reshaped to [1, 1, C] to broadcast over batch and time in the channels-last
  // output.
  if (bias_.has_value()) y = mx::add(y, mx::reshape(bias_.value(), {1, 1, -1}));
  return y;
}

mx::array UpSample1d::operator()(const mx::array& x) const {
  if (layerType_ == "none") return x;
  mx::nn::Upsample up(2.0f, mx::nn::Upsample::Mode::nearest);
  return up(x);
}

}  // namespace sonarel

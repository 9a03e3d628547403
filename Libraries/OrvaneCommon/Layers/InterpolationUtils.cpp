/*
 * Resizes [B, C, H, W] images by bicubic or nearest sampling on the CPU. plan validates the input
 * and turns a size or scale factor into output dimensions and scales. The bicubic path first works
 * out, per axis, each output's input span and cubic weights. For each plane it then filters
 * columns into a buffer and rows from that buffer, and normalises by the weight sums. Both paths
 * compute in float32 over planes split across the worker pool and cast back to the input type at
 * the end.
 */
#include "Libraries/OrvaneCommon/Layers/InterpolationUtils.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Array/ops.h"
#include "Platform/Concurrency/WorkerPool.h"

namespace orvane {

namespace {

// Outputs above this many elements are refused rather than allocated.
constexpr double kMaxOutputElements = double(1u << 31);

struct Plan {
  int B, C, H, W, outH, outW;
  float scaleH, scaleW;
};

// An explicit size wins over a scale factor, and the scale recorded is then out / in: 32 rows to
// 48 gives scaleH = 1.5.
Plan plan(const char* op, const mx::array& x, std::optional<std::pair<int, int>> size,
          std::optional<std::pair<float, float>> scaleFactor) {
  if (x.ndim() != 4)
    throw std::invalid_argument(std::string("[") + op + "] The input must be [B, C, H, W], got " +
                                std::to_string(x.ndim()) + " dimensions.");
  Plan p{x.shape(0), x.shape(1), x.shape(2), x.shape(3), 0, 0, 0, 0};
  if (p.H <= 0 || p.W <= 0)
    throw std::invalid_argument(std::string("[") + op + "] The input planes are empty (" + std::to_string(p.H) +
                                " x " + std::to_string(p.W) + ").");
  if (size) {
    p.outH = size->first;
    p.outW = size->second;
    if (p.outH <= 0 || p.outW <= 0)
      throw std::invalid_argument(std::string("[") + op + "] The output size must be positive, got " +
                                  std::to_string(p.outH) + " x " + std::to_string(p.outW) + ".");
    p.scaleH = float(p.outH) / float(p.H);
    p.scaleW = float(p.outW) / float(p.W);
  } else if (scaleFactor) {
    p.scaleH = scaleFactor->first;
    p.scaleW = scaleFactor->second;
    // A scale factor sets the size by truncation: 10 rows at 1.55 give 15.5, so 15. The negated
    // comparisons also reject NaN.
    const double h = std::trunc(double(p.scaleH) * p.H), w = std::trunc(double(p.scaleW) * p.W);
    if (!(h >= 1) || !(w >= 1) || h > kMaxOutputElements || w > kMaxOutputElements)
      throw std::invalid_argument(std::string("[") + op + "] The scale factors " + std::to_string(p.scaleH) + " x " +
                                  std::to_string(p.scaleW) + " give no usable output size for " +
                                  std::to_string(p.H) + " x " + std::to_string(p.W) + ".");
    p.outH = int(h);
    p.outW = int(w);
  } else {
    throw std::invalid_argument("Either size or scaleFactor must be specified");
  }
  // The product is formed in double, so large B, C and sizes cannot overflow int before the limit
  // check.
  if (double(p.B) * p.C * p.outH * p.outW > kMaxOutputElements)
    throw std::invalid_argument(std::string("[") + op + "] The output of " + std::to_string(p.outH) + " x " +
                                std::to_string(p.outW) + " per plane is too large.");
  return p;
}

// Cubic convolution kernel, a = -0.5.
float cubic(float t) {
  constexpr float a = -0.5f;
  t = std::fabs(t);
  // The kernel is 1 at t = 0 and 0 at t = 1 and t = 2; t = 0.5 gives 0.5625.
  if (t <= 1.0f) return ((a + 2.0f) * t - (a + 3.0f)) * t * t + 1.0f;
  if (t < 2.0f) return ((a * t - 5.0f * a) * t + 8.0f * a) * t - 4.0f * a;
  return 0.0f;
}

// The samples and weights of each output position along one axis.
struct Taps {
  std::vector<int> first, count;
  std::vector<float> weights;  // count[i] entries from offset[i]
  std::vector<size_t> offset;
  std::vector<float> sum;
};

// Maps each output to a source coordinate and keeps the input indices within the support of it,
// clipped to [0, in). Without alignment that coordinate is at pixel centres; with it, corners map
// onto corners. Doubling 4 to 8 without antialias, output 0 maps to -0.25 and takes inputs 0 and
// 1, since negative indices are cut.
Taps taps(int in, int out, bool aligned, float filterScale, bool antialias) {
  Taps t;
  t.first.resize(out);
  t.count.resize(out);
  t.offset.resize(out);
  t.sum.resize(out);
  // When shrinking with antialias the kernel is stretched by 1/scale; halving gives filterScale 2
  // and a support of 4 inputs on each side.
  const float support = antialias ? 2.0f * filterScale : 2.0f;
  for (int o = 0; o < out; ++o) {
    const float src = aligned ? float(o) * float(in - 1) / float(out - 1)
                              : ((float(o) + 0.5f) / float(out)) * float(in) - 0.5f;
    const int lo = std::max(int(std::floor(src - support)) + 1, 0);
    const int hi = std::min(int(std::floor(src + support)) + 1, in);
    t.first[o] = lo;
    t.count[o] = std::max(hi - lo, 0);
    // The weights of all outputs sit in one vector, and offset[o] is where output o's count[o]
    // weights start.
    t.offset[o] = t.weights.size();
    float s = 0.0f;
    for (int i = lo; i < hi; ++i) {
      const float d = float(i) - src;
      const float w = antialias ? cubic(d / filterScale) : cubic(d);
      t.weights.push_back(w);
      s += w;
    }
    // The sum is kept, not applied here; normalisation happens after both passes, which also
    // renormalises edge outputs whose taps were cut.
    t.sum[o] = s;
  }
  return t;
}

mx::array finish(mx::array out, const Plan& p, mx::Dtype type) {
  out = mx::reshape(out, {p.B, p.C, p.outH, p.outW});
  return type == mx::float32 ? out : mx::astype(out, type);
}

}  // namespace

mx::array bicubicInterpolate(const mx::array& x, std::optional<std::pair<int, int>> size,
                             std::optional<std::pair<float, float>> scaleFactor, bool alignCorners, bool antialias) {
  const Plan p = plan("bicubicInterpolate", x, size, scaleFactor);
  // Antialias applies only when some axis shrinks; an axis that does not shrink keeps filterScale
  // 1 and the plain kernel.
  const bool aa = antialias && (p.scaleH < 1.0f || p.scaleW < 1.0f);
  const float fsH = antialias && p.scaleH < 1.0f ? 1.0f / p.scaleH : 1.0f;
  const float fsW = antialias && p.scaleW < 1.0f ? 1.0f / p.scaleW : 1.0f;
  // Aligned corners needs at least two outputs on both axes, since the mapping divides by out - 1.
  const bool aligned = alignCorners && p.outW > 1 && p.outH > 1;
  const Taps rows = taps(p.H, p.outH, aligned, fsH, aa);
  const Taps cols = taps(p.W, p.outW, aligned, fsW, aa);

  mx::array in = mx::contiguous(mx::astype(x, mx::float32));
  mx::array out = mx::array::empty({p.B * p.C * p.outH * p.outW}, mx::float32);
  const float* src = in.data<float>();
  float* dst = out.data<float>();
  const size_t planes = size_t(p.B) * p.C;
  // A rough cost per plane; the grain gives each task about 2^16 units, and at least one plane.
  const size_t work = size_t(p.H) * p.outW * 4 + size_t(p.outH) * p.outW * 4;
  platform::WorkerPool::shared().parallelFor(planes, std::max<size_t>(1, (size_t(1) << 16) / (work + 1)),
                                             [&](size_t b, size_t e) {
    // Columns first (every input row at the output width), then rows; the
    // weight sum of a sample pair is the product of the two sums.
    std::vector<float> horizontal(size_t(p.H) * p.outW);
    for (size_t plane = b; plane < e; ++plane) {
      const float* img = src + plane * size_t(p.H) * p.W;
      for (int r = 0; r < p.H; ++r)
        for (int ox = 0; ox < p.outW; ++ox) {
          const float* w = &cols.weights[cols.offset[ox]];
          const float* v = img + size_t(r) * p.W + cols.first[ox];
          float s = 0.0f;
          for (int i = 0; i < cols.count[ox]; ++i) s += w[i] * v[i];
          horizontal[size_t(r) * p.outW + ox] = s;
        }
      float* o = dst + plane * size_t(p.outH) * p.outW;
      for (int oy = 0; oy < p.outH; ++oy) {
        float* line = o + size_t(oy) * p.outW;
        std::fill(line, line + p.outW, 0.0f);
        const float* w = &rows.weights[rows.offset[oy]];
        for (int i = 0; i < rows.count[oy]; ++i) {
          const float* h = &horizontal[size_t(rows.first[oy] + i) * p.outW];
          for (int ox = 0; ox < p.outW; ++ox) line[ox] += w[i] * h[ox];
        }
        for (int ox = 0; ox < p.outW; ++ox) {
          const float total = rows.sum[oy] * cols.sum[ox];
          // A total at or below 1e-8 leaves the value as summed instead of dividing by a near-zero
          // weight.
          if (total > 1e-8f) line[ox] /= total;
        }
      }
    }
  });
  return finish(out, p, x.dtype());
}

mx::array bicubicInterpolate(const mx::array& x, float scaleFactor, bool alignCorners, bool antialias) {
  return bicubicInterpolate(x, std::nullopt, std::make_pair(scaleFactor, scaleFactor), alignCorners, antialias);
}

mx::array nearestInterpolate(const mx::array& x, std::optional<std::pair<int, int>> size,
                             std::optional<std::pair<float, float>> scaleFactor) {
  const Plan p = plan("nearestInterpolate", x, size, scaleFactor);
  // Nearest takes floor(o * in / out) with no half-pixel shift, clamped to the last row or column:
  // 4 rows to 6 give source rows 0, 0, 1, 2, 2, 3.
  const float ratioH = float(p.H) / float(p.outH), ratioW = float(p.W) / float(p.outW);
  std::vector<int> srcRow(p.outH), srcCol(p.outW);
  for (int y = 0; y < p.outH; ++y) srcRow[y] = std::clamp(int(std::floor(float(y) * ratioH)), 0, p.H - 1);
  for (int c = 0; c < p.outW; ++c) srcCol[c] = std::clamp(int(std::floor(float(c) * ratioW)), 0, p.W - 1);
  mx::array in = mx::contiguous(mx::astype(x, mx::float32));
  mx::array out = mx::array::empty({p.B * p.C * p.outH * p.outW}, mx::float32);
  const float* src = in.data<float>();
  float* dst = out.data<float>();
  const size_t planes = size_t(p.B) * p.C;
  // The grain gives each task about 2^16 output elements, and at least one plane.
  platform::WorkerPool::shared().parallelFor(planes, std::max<size_t>(1, (size_t(1) << 16) / (size_t(p.outH) * p.outW + 1)),
                                             [&](size_t b, size_t e) {
    for (size_t plane = b; plane < e; ++plane) {
      const float* img = src + plane * size_t(p.H) * p.W;
      float* o = dst + plane * size_t(p.outH) * p.outW;
      for (int y = 0; y < p.outH; ++y) {
        const float* line = img + size_t(srcRow[y]) * p.W;
        for (int c = 0; c < p.outW; ++c) o[size_t(y) * p.outW + c] = line[srcCol[c]];
      }
    }
  });
  return finish(out, p, x.dtype());
}

mx::array nearestInterpolate(const mx::array& x, float scaleFactor) {
  return nearestInterpolate(x, std::nullopt, std::make_pair(scaleFactor, scaleFactor));
}

}  // namespace orvane

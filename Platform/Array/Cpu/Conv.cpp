// Convolutions, channels-last. Wide groups run on BLAS in tiles of output
// positions (forward: an im2col tile, one product per tile) or of input rows
// (transposed: one product per tile, then col2im), with per-thread scratch of
// at most 32 MiB reused across calls, so long inputs never get a full im2col
// copy (fewer, larger products measured faster than small tiles).
// Narrow groups (depthwise and alike) run as direct loops over output rows on
// the worker pool, vectorised across channels.

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "Platform/Array/Autodiff/TracedOps.h"
#include "Platform/Array/Cpu/Blas.h"
#include "Platform/Array/Cpu/ConvKernels.h"
#include "Platform/Array/Detail/layout.h"
#include "Platform/Array/primitives.h"
#include "Platform/Array/Detail/loops.h"
#include "Platform/Array/conv.h"
#include "Platform/Array/ops.h"

namespace mx {

namespace {

using Geometry = cpu::ConvGeometry;


// C[M, N] = A[M, K] @ B^T + beta * C, B stored [N, K] with row step ldb.
template <class T>
void gemm_acc(int64_t M, int64_t N, int64_t K, const T* A, int64_t lda, const T* B, int64_t ldb, T* C, int64_t ldc,
              std::type_identity_t<T> beta = 1) {
  cpu::gemm(false, true, M, N, K, T(1), A, lda, B, ldb, beta, C, ldc);
}

// Narrow groups make poor matrix products; loops win there.
bool use_direct(const Geometry& g) { return g.cig < 8 || g.cog < 8; }

// w [Cout, KH, KW, Cig] -> [KH * KW][Cout][Cig], so one tap's weights are contiguous.
template <class T>
std::vector<T> taps_first(const T* w, const Geometry& g) {
  int64_t taps = g.KH * g.KW, cig = g.cig;
  std::vector<T> out(static_cast<size_t>(taps * g.Cout * cig));
  for (int64_t o = 0; o < g.Cout; ++o)
    for (int64_t t = 0; t < taps; ++t)
      std::memcpy(&out[(t * g.Cout + o) * cig], w + (o * taps + t) * cig, sizeof(T) * cig);
  return out;
}

// Scratch kept per thread between calls, bounded by the tile budget.
template <class T>
std::vector<T>& scratch(size_t n) {
  thread_local std::vector<T> buffer;
  if (buffer.size() < n) buffer.resize(n);
  return buffer;
}

constexpr size_t kTileBytes = size_t(32) << 20;

// Rows per tile so that rows * width elements fit the tile budget.
int64_t tile_rows(int64_t width, int64_t elem, int64_t total) {
  int64_t rows = std::clamp<int64_t>(int64_t(kTileBytes) / std::max<int64_t>(1, width * elem), 64, 16384);
  return std::min(rows, total);
}

// x [B, H, W, Cin], w [Cout, KH, KW, Cig], y [B, Hout, Wout, Cout] (zeroed).
// Output positions go in tiles: an im2col tile [rows, KH*KW*Cig] per group, one product each.
template <class T>
void forward_gemm(const T* x, const T* w, T* y, const Geometry& g) {
  const int64_t cig = g.cig, cog = g.cog, taps = g.KH * g.KW, depth = taps * cig;
  const int64_t positions = g.B * g.Hout * g.Wout;
  if (taps == 1 && g.sh == 1 && g.sw == 1 && g.ph == 0 && g.pw == 0) {  // pointwise: x is its own im2col
    constexpr int64_t kChunk = int64_t(1) << 30;  // BLAS takes int sizes
    for (int64_t p0 = 0; p0 < positions; p0 += kChunk)
      for (int64_t grp = 0; grp < g.groups; ++grp)
        gemm_acc(std::min(kChunk, positions - p0), cog, cig, x + p0 * g.Cin + grp * cig, g.Cin,
                 w + grp * cog * depth, depth, y + p0 * g.Cout + grp * cog, g.Cout);
    return;
  }
  const int64_t rows = tile_rows(depth, sizeof(T), positions);
  std::vector<T>& cols = scratch<T>(size_t(rows * depth));
  for (int64_t r0 = 0; r0 < positions; r0 += rows) {
    const int64_t count = std::min(rows, positions - r0);
    for (int64_t grp = 0; grp < g.groups; ++grp) {
      auto fill = [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
          int64_t r = r0 + int64_t(i);
          int64_t ow = r % g.Wout, oh = (r / g.Wout) % g.Hout, b = r / (g.Wout * g.Hout);
          T* dst = cols.data() + int64_t(i) * depth;
          for (int64_t kh = 0; kh < g.KH; ++kh) {
            int64_t ih = g.sh * oh + g.dh * kh - g.ph;
            for (int64_t kw = 0; kw < g.KW; ++kw, dst += cig) {
              int64_t iw = g.sw * ow + g.dw * kw - g.pw;
              if (ih < 0 || ih >= g.H || iw < 0 || iw >= g.W) std::memset(dst, 0, sizeof(T) * cig);
              else std::memcpy(dst, x + ((b * g.H + ih) * g.W + iw) * g.Cin + grp * cig, sizeof(T) * cig);
            }
          }
        }
      };
      detail::parallel_for(size_t(count), size_t(depth), fill);
      gemm_acc(count, cog, depth, cols.data(), depth, w + grp * cog * depth, depth, y + r0 * g.Cout + grp * cog,
               g.Cout, 0);
    }
  }
}

// Flat output rows [lo, hi) that transposed inputs [first, last] can reach.
std::pair<int64_t, int64_t> reached_outputs(const Geometry& g, int64_t first, int64_t last) {
  const int64_t plane = g.Hout * g.Wout;
  const int64_t iw0 = first % g.W, ih0 = (first / g.W) % g.H, b0 = first / (g.W * g.H);
  const int64_t iw1 = last % g.W, ih1 = (last / g.W) % g.H, b1 = last / (g.W * g.H);
  // Inputs from (ih0, iw0) on land at rows >= sh*ih0 - ph, and on that row at columns >= sw*iw0 - pw.
  const int64_t oh0 = g.sh * ih0 - g.ph;
  int64_t lo;
  if (oh0 < 0) lo = b0 * plane;
  else if (oh0 >= g.Hout) lo = (b0 + 1) * plane;
  else lo = (b0 * g.Hout + oh0) * g.Wout + std::clamp<int64_t>(g.sw * iw0 - g.pw, 0, g.Wout);
  int64_t hi;
  if (g.H == 1 && g.KH == 1 && g.Hout == 1) {
    hi = b1 * plane + std::clamp<int64_t>(g.sw * iw1 - g.pw + g.dw * (g.KW - 1) + 1, 0, g.Wout);
  } else {
    const int64_t oh1 = g.sh * ih1 - g.ph + g.dh * (g.KH - 1);
    hi = (b1 * g.Hout + std::clamp<int64_t>(oh1 + 1, 0, g.Hout)) * g.Wout;
  }
  return {lo, std::max(lo, hi)};
}

// Transposed: y[sh*ih + dh*kh - ph, sw*iw + dw*kw - pw, o] += x[ih, iw, c] * w[o, kh, kw, c].
// Input rows go in tiles: z [rows, KH*KW*Cog] = x_tile @ w_g^T with the taps
// of w regrouped, then each z row adds into the output rows it reaches (col2im).
template <class T>
void transpose_gemm(const T* x, const T* w, T* y, const Geometry& g) {
  const int64_t cig = g.cig, cog = g.cog, taps = g.KH * g.KW, width = taps * cog;
  const int64_t inputs = g.B * g.H * g.W;
  // wk[grp][tap * Cog + o][c] = w[grp * Cog + o][tap][c]
  std::vector<T> wk(size_t(g.Cout * taps * cig));
  for (int64_t o = 0; o < g.Cout; ++o)
    for (int64_t t = 0; t < taps; ++t)
      std::memcpy(&wk[(((o / cog) * taps + t) * cog + o % cog) * cig], w + (o * taps + t) * cig, sizeof(T) * cig);
  const int64_t rows = tile_rows(width, sizeof(T), inputs);
  std::vector<T>& z = scratch<T>(size_t(rows * width));
  for (int64_t q0 = 0; q0 < inputs; q0 += rows) {
    const int64_t count = std::min(rows, inputs - q0);
    for (int64_t grp = 0; grp < g.groups; ++grp) {
      gemm_acc(count, width, cig, x + q0 * g.Cin + grp * cig, g.Cin, wk.data() + grp * width * cig, cig, z.data(),
               width, 0);
      // col2im as a gather over output rows, so threads own whole rows: output
      // (b, oh, ow) takes z row (ih, iw) at tap (kh, kw) where
      // sh*ih + dh*kh - ph = oh and sw*iw + dw*kw - pw = ow, for inputs of this tile.
      const auto [lo, hi] = reached_outputs(g, q0, q0 + count - 1);
      detail::parallel_for(size_t(hi - lo), size_t(cog * taps), [&](size_t begin, size_t end) {
        for (int64_t r = lo + int64_t(begin); r < lo + int64_t(end); ++r) {
          const int64_t ow = r % g.Wout, oh = (r / g.Wout) % g.Hout, b = r / (g.Wout * g.Hout);
          T* __restrict dst = y + r * g.Cout + grp * cog;
          for (int64_t kh = 0; kh < g.KH; ++kh) {
            const int64_t th = oh + g.ph - g.dh * kh;
            if (th < 0 || th % g.sh != 0 || th / g.sh >= g.H) continue;
            for (int64_t kw = 0; kw < g.KW; ++kw) {
              const int64_t tw = ow + g.pw - g.dw * kw;
              if (tw < 0 || tw % g.sw != 0 || tw / g.sw >= g.W) continue;
              const int64_t i = ((b * g.H + th / g.sh) * g.W + tw / g.sw) - q0;
              if (i < 0 || i >= count) continue;
              const T* __restrict src = z.data() + i * width + (kh * g.KW + kw) * cog;
              for (int64_t o = 0; o < cog; ++o) dst[o] += src[o];
            }
          }
        }
      });
    }
  }
}

// Smallest q with q * d >= n (d > 0, n of either sign).
int64_t ceil_div(int64_t n, int64_t d) { return n >= 0 ? (n + d - 1) / d : -((-n) / d); }
int64_t floor_div(int64_t n, int64_t d) { return n >= 0 ? n / d : -((-n + d - 1) / d); }

// One-dimensional (H = KH = 1): each tap is one product straight from x into
// y, no copies. Forward: y[ow] += x[sw*ow + dw*kw - pw] . w[kw] over the
// outputs whose input exists (x rows sw apart); transposed:
// y[sw*iw + dw*kw - pw] += x[iw] . w[kw] (y rows sw apart). Taps run one after
// another, so their overlapping outputs never race. Worth it where one tap's
// depth alone makes a full-speed product (measured: wide forward convolutions;
// the transposed ones of the upsamplers ran faster as one product and col2im).
bool use_taps(const Geometry& g, bool transposed) {
  return !transposed && g.H == 1 && g.KH == 1 && g.Hout == 1 && g.cig >= 256 && g.Wout * g.B >= 256;
}

template <class T>
void taps_gemm(const T* x, const T* w, T* y, const Geometry& g, bool transposed) {
  const int64_t cig = g.cig, cog = g.cog, taps = g.KW;
  for (int64_t b = 0; b < g.B; ++b)
    for (int64_t grp = 0; grp < g.groups; ++grp)
      for (int64_t kw = 0; kw < taps; ++kw) {
        const int64_t shift = g.dw * kw - g.pw;  // input position sw*ow + shift, or output sw*iw + shift
        const T* wk = w + grp * cog * taps * cig + kw * cig;
        if (!transposed) {
          const int64_t o0 = std::max<int64_t>(0, ceil_div(-shift, g.sw));
          const int64_t o1 = std::min<int64_t>(g.Wout - 1, floor_div(g.W - 1 - shift, g.sw));
          if (o1 < o0) continue;
          gemm_acc(o1 - o0 + 1, cog, cig, x + (b * g.W + g.sw * o0 + shift) * g.Cin + grp * cig, g.sw * g.Cin, wk,
                   taps * cig, y + (b * g.Wout + o0) * g.Cout + grp * cog, g.Cout);
        } else {
          const int64_t i0 = std::max<int64_t>(0, ceil_div(-shift, g.sw));
          const int64_t i1 = std::min<int64_t>(g.W - 1, floor_div(g.Wout - 1 - shift, g.sw));
          if (i1 < i0) continue;
          gemm_acc(i1 - i0 + 1, cog, cig, x + (b * g.W + i0) * g.Cin + grp * cig, g.Cin, wk, taps * cig,
                   y + (b * g.Wout + g.sw * i0 + shift) * g.Cout + grp * cog, g.sw * g.Cout);
        }
      }
}

// Narrow groups: direct sums per output row (transposed ones gathered, so rows
// split across threads without races). float runs the per-ISA kernels.
template <class T>
void direct_rows(const T* x, const T* wt, T* y, const Geometry& g, bool transposed, int64_t begin, int64_t end);

template <>
void direct_rows(const float* x, const float* wt, float* y, const Geometry& g, bool transposed, int64_t begin,
                 int64_t end) {
  cpu::conv_rows_kernel()(x, wt, y, g, transposed, begin, end);
}

template <>
void direct_rows(const double* x, const double* wt, double* y, const Geometry& g, bool transposed, int64_t begin,
                 int64_t end) {
  for (int64_t r = begin; r < end; ++r) {
    int64_t ow = r % g.Wout, oh = (r / g.Wout) % g.Hout, b = r / (g.Wout * g.Hout);
    double* acc = y + r * g.Cout;
    for (int64_t kh = 0; kh < g.KH; ++kh)
      for (int64_t kw = 0; kw < g.KW; ++kw) {
        int64_t ih = g.sh * oh + g.dh * kh - g.ph, iw = g.sw * ow + g.dw * kw - g.pw;
        if (transposed) {
          int64_t th = oh + g.ph - g.dh * kh, tw = ow + g.pw - g.dw * kw;
          if (th < 0 || tw < 0 || th % g.sh != 0 || tw % g.sw != 0) continue;
          ih = th / g.sh, iw = tw / g.sw;
        }
        if (ih < 0 || ih >= g.H || iw < 0 || iw >= g.W) continue;
        const double* xr = x + ((b * g.H + ih) * g.W + iw) * g.Cin;
        const double* wk = wt + (kh * g.KW + kw) * g.Cout * g.cig;
        for (int64_t o = 0; o < g.Cout; ++o) {
          const double* xg = xr + (o / g.cog) * g.cig;
          double sum = 0;
          for (int64_t c = 0; c < g.cig; ++c) sum += xg[c] * wk[o * g.cig + c];
          acc[o] += sum;
        }
      }
  }
}

template <class T>
void direct(const T* x, const T* w, T* y, const Geometry& g, bool transposed) {
  std::vector<T> wt = taps_first(w, g);
  int64_t rows = g.B * g.Hout * g.Wout;
  int64_t reach = transposed ? std::max<int64_t>(1, g.KH * g.KW / (g.sh * g.sw)) : g.KH * g.KW;
  detail::parallel_for(size_t(rows), size_t(reach * g.Cout * g.cig), [&](size_t begin, size_t end) {
    direct_rows<T>(x, wt.data(), y, g, transposed, int64_t(begin), int64_t(end));
  });
}

std::string shape_str(const array& a) { return detail::shape_string(a.shape()); }

[[noreturn]] void fail(const char* op, const std::string& what) {
  throw std::invalid_argument(std::string("[") + op + "] " + what);
}

struct Params2 {
  int sh, sw, ph, pw, dh, dw, oph, opw, groups;
};

// x: [B, H, W, Cin], w: [Cout, KH, KW, Cig]; both 4-d here.
array run(const char* op, const array& input, const array& weight, const Params2& p, bool transposed) {
  if (!input.valid() || !weight.valid()) fail(op, "Received an empty array handle.");
  if (is_complex(input.dtype()) || is_complex(weight.dtype())) fail(op, "Not supported for complex64.");
  if (p.sh < 1 || p.sw < 1) fail(op, "Stride must be positive, got " + std::to_string(std::min(p.sh, p.sw)) + ".");
  if (p.dh < 1 || p.dw < 1)
    fail(op, "Dilation must be positive, got " + std::to_string(std::min(p.dh, p.dw)) + ".");
  if (p.ph < 0 || p.pw < 0)
    fail(op, "Padding must not be negative, got " + std::to_string(std::min(p.ph, p.pw)) + ".");
  if (p.groups < 1) fail(op, "Groups must be positive, got " + std::to_string(p.groups) + ".");
  Geometry g{};
  g.B = input.shape(0), g.H = input.shape(1), g.W = input.shape(2), g.Cin = input.shape(3);
  g.Cout = weight.shape(0), g.KH = weight.shape(1), g.KW = weight.shape(2);
  g.sh = p.sh, g.sw = p.sw, g.ph = p.ph, g.pw = p.pw, g.dh = p.dh, g.dw = p.dw, g.groups = p.groups;
  g.cig = g.Cin / g.groups, g.cog = g.Cout / g.groups;
  if (g.Cin % g.groups != 0 || g.Cout % g.groups != 0 || weight.shape(3) != g.Cin / g.groups)
    fail(op, "Input " + shape_str(input) + " and weight " + shape_str(weight) + " do not match for " +
                 std::to_string(p.groups) + " groups.");
  if (g.KH < 1 || g.KW < 1 || g.Cout < 1) fail(op, "Weight " + shape_str(weight) + " has an empty axis.");
  if (transposed) {
    if (p.oph < 0 || p.opw < 0 || (p.oph >= p.sh && p.oph >= p.dh) || (p.opw >= p.sw && p.opw >= p.dw))
      fail(op, "Output padding must be below the stride or the dilation.");
    g.Hout = (g.H - 1) * g.sh - 2 * g.ph + g.dh * (g.KH - 1) + p.oph + 1;
    g.Wout = (g.W - 1) * g.sw - 2 * g.pw + g.dw * (g.KW - 1) + p.opw + 1;
    if (g.H < 1 || g.W < 1 || g.Hout < 1 || g.Wout < 1)
      fail(op, "Input " + shape_str(input) + " with weight " + shape_str(weight) + " gives an empty output.");
  } else {
    int64_t span_h = g.dh * (g.KH - 1) + 1, span_w = g.dw * (g.KW - 1) + 1;
    if (g.H + 2 * g.ph < span_h || g.W + 2 * g.pw < span_w)
      fail(op, "Input " + shape_str(input) + " is shorter than the kernel of weight " + shape_str(weight) + ".");
    g.Hout = (g.H + 2 * g.ph - span_h) / g.sh + 1;
    g.Wout = (g.W + 2 * g.pw - span_w) / g.sw + 1;
  }
  const int64_t int_max = std::numeric_limits<int>::max();
  if (g.KH * g.KW * std::max(g.cig, g.cog) > int_max || g.Cin * std::max(g.sw, int64_t(1)) > int_max ||
      g.Cout * g.sw > int_max || g.Hout > int_max || g.Wout > int_max)
    fail(op, "Input " + shape_str(input) + " with weight " + shape_str(weight) + " is too large.");
  Dtype out_type = promote_types(input.dtype(), weight.dtype());
  if (!is_floating_point(out_type)) out_type = float32;
  Dtype compute = out_type == float64 ? float64 : float32;
  array x = contiguous(astype(input, compute));
  array w = contiguous(astype(weight, compute));
  Shape out_shape{ShapeElem(g.B), ShapeElem(g.Hout), ShapeElem(g.Wout), ShapeElem(g.Cout)};
  array y = zeros(out_shape, compute);
  if (y.size() == 0) return astype(y, out_type);
  bool narrow = use_direct(g);
  if (compute == float64) {
    const double *xp = x.data<double>(), *wp = w.data<double>();
    double* yp = y.data<double>();
    if (narrow) direct(xp, wp, yp, g, transposed);
    else if (use_taps(g, transposed)) taps_gemm(xp, wp, yp, g, transposed);
    else if (transposed) transpose_gemm(xp, wp, yp, g);
    else forward_gemm(xp, wp, yp, g);
  } else {
    const float *xp = x.data<float>(), *wp = w.data<float>();
    float* yp = y.data<float>();
    if (narrow) direct(xp, wp, yp, g, transposed);
    else if (use_taps(g, transposed)) taps_gemm(xp, wp, yp, g, transposed);
    else if (transposed) transpose_gemm(xp, wp, yp, g);
    else forward_gemm(xp, wp, yp, g);
  }
  return astype(y, out_type);
}

// [B, T, C] (or [T, C]) -> [B, 1, T, C]
array as_2d_input(const char* op, const array& x, bool& batched) {
  if (!x.valid()) fail(op, "Received an empty array handle.");
  if (x.ndim() != 2 && x.ndim() != 3)
    fail(op, "Expected input [B, T, C] or [T, C], got " + shape_str(x) + ".");
  batched = x.ndim() == 3;
  return batched ? expand_dims(x, 1) : expand_dims(expand_dims(x, 0), 0);
}

array as_2d_weight(const char* op, const array& w) {
  if (!w.valid()) fail(op, "Received an empty array handle.");
  if (w.ndim() != 3) fail(op, "Expected weight [Cout, K, Cin / groups], got " + shape_str(w) + ".");
  return expand_dims(w, 1);
}

array from_2d(const array& y, bool batched) { return batched ? squeeze(y, 1) : squeeze(y, {0, 1}); }

void check_2d(const char* op, const array& x, const array& w) {
  if (!x.valid() || !w.valid()) fail(op, "Received an empty array handle.");
  if (x.ndim() != 4) fail(op, "Expected input [B, H, W, C], got " + shape_str(x) + ".");
  if (w.ndim() != 4) fail(op, "Expected weight [Cout, KH, KW, Cin / groups], got " + shape_str(w) + ".");
}

}  // namespace

array conv1d(const array& input, const array& weight, int stride, int padding, int dilation, int groups,
             StreamOrDevice) {
  if (recording()) [[unlikely]] {
    array traced = autodiff::conv1d_traced(input, weight, stride, padding, dilation, groups);
    if (traced.valid()) return traced;
  }
  bool batched = false;
  array x = as_2d_input("conv1d", input, batched);
  array w = as_2d_weight("conv1d", weight);
  return from_2d(run("conv1d", x, w, {1, stride, 0, padding, 1, dilation, 0, 0, groups}, false), batched);
}

array conv_transpose1d(const array& input, const array& weight, int stride, int padding, int dilation,
                       int output_padding, int groups, StreamOrDevice) {
  if (recording()) [[unlikely]] {
    array traced = autodiff::conv_transpose1d_traced(input, weight, stride, padding, dilation, output_padding, groups);
    if (traced.valid()) return traced;
  }
  bool batched = false;
  array x = as_2d_input("conv_transpose1d", input, batched);
  array w = as_2d_weight("conv_transpose1d", weight);
  return from_2d(
      run("conv_transpose1d", x, w, {1, stride, 0, padding, 1, dilation, 0, output_padding, groups}, true), batched);
}

array conv2d(const array& input, const array& weight, const std::pair<int, int>& stride,
             const std::pair<int, int>& padding, const std::pair<int, int>& dilation, int groups, StreamOrDevice) {
  if (recording()) [[unlikely]] {
    array traced = autodiff::conv2d_traced(input, weight, stride, padding, dilation, groups);
    if (traced.valid()) return traced;
  }
  check_2d("conv2d", input, weight);
  return run("conv2d", input, weight,
             {stride.first, stride.second, padding.first, padding.second, dilation.first, dilation.second, 0, 0,
              groups},
             false);
}

array conv_transpose2d(const array& input, const array& weight, const std::pair<int, int>& stride,
                       const std::pair<int, int>& padding, const std::pair<int, int>& dilation,
                       const std::pair<int, int>& output_padding, int groups, StreamOrDevice) {
  if (recording()) [[unlikely]] {
    array traced =
        autodiff::conv_transpose2d_traced(input, weight, stride, padding, dilation, output_padding, groups);
    if (traced.valid()) return traced;
  }
  check_2d("conv_transpose2d", input, weight);
  return run("conv_transpose2d", input, weight,
             {stride.first, stride.second, padding.first, padding.second, dilation.first, dilation.second,
              output_padding.first, output_padding.second, groups},
             true);
}

}  // namespace mx

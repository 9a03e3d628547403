// Convolutions, channels-last. Wide groups run as shifted matrix products:
// for each kernel tap the input rows it reads form a strided matrix (row step
// stride * Cin), so y += x_tap @ w_tap^T goes straight to BLAS with no im2col
// buffer. Narrow groups (depthwise and alike) run as direct loops over output
// rows on the worker pool, vectorised across channels.

#include <cblas.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Array/Detail/layout.h"
#include "Platform/Array/Detail/loops.h"
#include "Platform/Array/conv.h"
#include "Platform/Array/ops.h"

namespace mx {

namespace {

// One 2-d geometry serves both ranks: a 1-d convolution has H = KH = 1.
struct Geometry {
  int64_t B, H, W, Cin, Hout, Wout, Cout, KH, KW;
  int64_t sh, sw, ph, pw, dh, dw, groups;
  int64_t cin_g() const { return Cin / groups; }
  int64_t cout_g() const { return Cout / groups; }
};

int64_t floor_div(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
int64_t ceil_div(int64_t a, int64_t b) { return -floor_div(-a, b); }

void init_blas() {
  static std::once_flag once;
  std::call_once(once, [] { openblas_set_num_threads(static_cast<int>(platform::WorkerPool::shared().threadCount())); });
}

// C[M, N] += A[M, K] @ B^T, B stored [N, K] with row step ldb.
void gemm_acc(int64_t M, int64_t N, int64_t K, const float* A, int64_t lda, const float* B, int64_t ldb, float* C,
              int64_t ldc) {
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(M), int(N), int(K), 1.f, A, int(lda), B, int(ldb), 1.f, C,
              int(ldc));
}
void gemm_acc(int64_t M, int64_t N, int64_t K, const double* A, int64_t lda, const double* B, int64_t ldb, double* C,
              int64_t ldc) {
  cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(M), int(N), int(K), 1.0, A, int(lda), B, int(ldb), 1.0, C,
              int(ldc));
}

// Narrow groups make poor matrix products; loops win there.
bool use_direct(const Geometry& g) { return g.cin_g() < 8 || g.cout_g() < 8; }

// w [Cout, KH, KW, Cig] -> [KH * KW][Cout][Cig], so one tap's weights are contiguous.
template <class T>
std::vector<T> taps_first(const T* w, const Geometry& g) {
  int64_t taps = g.KH * g.KW, cig = g.cin_g();
  std::vector<T> out(static_cast<size_t>(taps * g.Cout * cig));
  for (int64_t o = 0; o < g.Cout; ++o)
    for (int64_t t = 0; t < taps; ++t)
      std::memcpy(&out[(t * g.Cout + o) * cig], w + (o * taps + t) * cig, sizeof(T) * cig);
  return out;
}

// acc[o] += sum_c xr[group(o) * Cig + c] * wt[o * Cig + c]
template <class T>
inline void tap_accumulate(T* __restrict acc, const T* __restrict xr, const T* __restrict wt, const Geometry& g) {
  int64_t cig = g.cin_g(), cog = g.cout_g();
  if (cig == 1 && cog == 1) {
    for (int64_t o = 0; o < g.Cout; ++o) acc[o] += xr[o] * wt[o];
    return;
  }
  if (cig == 1) {
    for (int64_t o = 0; o < g.Cout; ++o) acc[o] += xr[o / cog] * wt[o];
    return;
  }
  for (int64_t o = 0; o < g.Cout; ++o) {
    const T* xg = xr + (o / cog) * cig;
    const T* wo = wt + o * cig;
    T sum = 0;
    for (int64_t c = 0; c < cig; ++c) sum += xg[c] * wo[c];
    acc[o] += sum;
  }
}

// x [B, H, W, Cin], w [Cout, KH, KW, Cig], y [B, Hout, Wout, Cout] (zeroed).
template <class T>
void forward_gemm(const T* x, const T* w, T* y, const Geometry& g) {
  int64_t cig = g.cin_g(), cog = g.cout_g();
  int64_t wrow = g.KH * g.KW * cig;
  for (int64_t b = 0; b < g.B; ++b)
    for (int64_t oh = 0; oh < g.Hout; ++oh)
      for (int64_t kh = 0; kh < g.KH; ++kh) {
        int64_t ih = g.sh * oh + g.dh * kh - g.ph;
        if (ih < 0 || ih >= g.H) continue;
        for (int64_t kw = 0; kw < g.KW; ++kw) {
          int64_t shift = g.dw * kw - g.pw;  // iw = sw * ow + shift
          int64_t lo = std::max<int64_t>(0, ceil_div(-shift, g.sw));
          int64_t hi = std::min<int64_t>(g.Wout, floor_div(g.W - 1 - shift, g.sw) + 1);
          if (lo >= hi) continue;
          const T* xa = x + ((b * g.H + ih) * g.W + g.sw * lo + shift) * g.Cin;
          T* yc = y + ((b * g.Hout + oh) * g.Wout + lo) * g.Cout;
          for (int64_t grp = 0; grp < g.groups; ++grp)
            gemm_acc(hi - lo, cog, cig, xa + grp * cig, g.sw * g.Cin, w + grp * cog * wrow + (kh * g.KW + kw) * cig,
                     wrow, yc + grp * cog, g.Cout);
        }
      }
}

template <class T>
void forward_direct(const T* x, const T* w, T* y, const Geometry& g) {
  std::vector<T> wt = taps_first(w, g);
  int64_t rows = g.B * g.Hout * g.Wout;
  detail::parallel_for(static_cast<size_t>(rows), static_cast<size_t>(g.KH * g.KW * g.Cout * g.cin_g()),
                       [&](size_t begin, size_t end) {
                         for (size_t r = begin; r < end; ++r) {
                           int64_t ow = int64_t(r) % g.Wout, oh = (int64_t(r) / g.Wout) % g.Hout;
                           int64_t b = int64_t(r) / (g.Wout * g.Hout);
                           T* acc = y + int64_t(r) * g.Cout;
                           for (int64_t kh = 0; kh < g.KH; ++kh) {
                             int64_t ih = g.sh * oh + g.dh * kh - g.ph;
                             if (ih < 0 || ih >= g.H) continue;
                             for (int64_t kw = 0; kw < g.KW; ++kw) {
                               int64_t iw = g.sw * ow + g.dw * kw - g.pw;
                               if (iw < 0 || iw >= g.W) continue;
                               tap_accumulate(acc, x + ((b * g.H + ih) * g.W + iw) * g.Cin,
                                              wt.data() + (kh * g.KW + kw) * g.Cout * g.cin_g(), g);
                             }
                           }
                         }
                       });
}

// Transposed: y[sh*ih + dh*kh - ph, sw*iw + dw*kw - pw, o] += x[ih, iw, c] * w[o, kh, kw, c].
// The rows one tap writes are strided by sw * Cout, so each tap is one product.
template <class T>
void transpose_gemm(const T* x, const T* w, T* y, const Geometry& g) {
  int64_t cig = g.cin_g(), cog = g.cout_g();
  int64_t wrow = g.KH * g.KW * cig;
  for (int64_t b = 0; b < g.B; ++b)
    for (int64_t ih = 0; ih < g.H; ++ih)
      for (int64_t kh = 0; kh < g.KH; ++kh) {
        int64_t oh = g.sh * ih + g.dh * kh - g.ph;
        if (oh < 0 || oh >= g.Hout) continue;
        for (int64_t kw = 0; kw < g.KW; ++kw) {
          int64_t shift = g.dw * kw - g.pw;  // ow = sw * iw + shift
          int64_t lo = std::max<int64_t>(0, ceil_div(-shift, g.sw));
          int64_t hi = std::min<int64_t>(g.W, floor_div(g.Wout - 1 - shift, g.sw) + 1);
          if (lo >= hi) continue;
          const T* xa = x + ((b * g.H + ih) * g.W + lo) * g.Cin;
          T* yc = y + ((b * g.Hout + oh) * g.Wout + g.sw * lo + shift) * g.Cout;
          for (int64_t grp = 0; grp < g.groups; ++grp)
            gemm_acc(hi - lo, cog, cig, xa + grp * cig, g.Cin, w + grp * cog * wrow + (kh * g.KW + kw) * cig, wrow,
                     yc + grp * cog, g.sw * g.Cout);
        }
      }
}

// The same sum gathered per output row, so rows split across threads without races.
template <class T>
void transpose_direct(const T* x, const T* w, T* y, const Geometry& g) {
  std::vector<T> wt = taps_first(w, g);
  int64_t rows = g.B * g.Hout * g.Wout;
  detail::parallel_for(
      static_cast<size_t>(rows),
      static_cast<size_t>(std::max<int64_t>(1, g.KH * g.KW / (g.sh * g.sw)) * g.Cout * g.cin_g()),
      [&](size_t begin, size_t end) {
        for (size_t r = begin; r < end; ++r) {
          int64_t ow = int64_t(r) % g.Wout, oh = (int64_t(r) / g.Wout) % g.Hout;
          int64_t b = int64_t(r) / (g.Wout * g.Hout);
          T* acc = y + int64_t(r) * g.Cout;
          for (int64_t kh = 0; kh < g.KH; ++kh) {
            int64_t th = oh + g.ph - g.dh * kh;
            if (th < 0 || th % g.sh != 0 || th / g.sh >= g.H) continue;
            int64_t ih = th / g.sh;
            for (int64_t kw = 0; kw < g.KW; ++kw) {
              int64_t tw = ow + g.pw - g.dw * kw;
              if (tw < 0 || tw % g.sw != 0 || tw / g.sw >= g.W) continue;
              tap_accumulate(acc, x + ((b * g.H + ih) * g.W + tw / g.sw) * g.Cin,
                             wt.data() + (kh * g.KW + kw) * g.Cout * g.cin_g(), g);
            }
          }
        }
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
  Dtype out_type = promote_types(input.dtype(), weight.dtype());
  if (!is_floating_point(out_type)) out_type = float32;
  Dtype compute = out_type == float64 ? float64 : float32;
  array x = contiguous(astype(input, compute));
  array w = contiguous(astype(weight, compute));
  Shape out_shape{ShapeElem(g.B), ShapeElem(g.Hout), ShapeElem(g.Wout), ShapeElem(g.Cout)};
  array y = zeros(out_shape, compute);
  if (y.size() == 0) return astype(y, out_type);
  init_blas();
  bool direct = use_direct(g);
  if (compute == float64) {
    const double *xp = x.data<double>(), *wp = w.data<double>();
    double* yp = y.data<double>();
    if (transposed) direct ? transpose_direct(xp, wp, yp, g) : transpose_gemm(xp, wp, yp, g);
    else direct ? forward_direct(xp, wp, yp, g) : forward_gemm(xp, wp, yp, g);
  } else {
    const float *xp = x.data<float>(), *wp = w.data<float>();
    float* yp = y.data<float>();
    if (transposed) direct ? transpose_direct(xp, wp, yp, g) : transpose_gemm(xp, wp, yp, g);
    else direct ? forward_direct(xp, wp, yp, g) : forward_gemm(xp, wp, yp, g);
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
  bool batched = false;
  array x = as_2d_input("conv1d", input, batched);
  array w = as_2d_weight("conv1d", weight);
  return from_2d(run("conv1d", x, w, {1, stride, 0, padding, 1, dilation, 0, 0, groups}, false), batched);
}

array conv_transpose1d(const array& input, const array& weight, int stride, int padding, int dilation,
                       int output_padding, int groups, StreamOrDevice) {
  bool batched = false;
  array x = as_2d_input("conv_transpose1d", input, batched);
  array w = as_2d_weight("conv_transpose1d", weight);
  return from_2d(
      run("conv_transpose1d", x, w, {1, stride, 0, padding, 1, dilation, 0, output_padding, groups}, true), batched);
}

array conv2d(const array& input, const array& weight, const std::pair<int, int>& stride,
             const std::pair<int, int>& padding, const std::pair<int, int>& dilation, int groups, StreamOrDevice) {
  check_2d("conv2d", input, weight);
  return run("conv2d", input, weight,
             {stride.first, stride.second, padding.first, padding.second, dilation.first, dilation.second, 0, 0,
              groups},
             false);
}

array conv_transpose2d(const array& input, const array& weight, const std::pair<int, int>& stride,
                       const std::pair<int, int>& padding, const std::pair<int, int>& dilation,
                       const std::pair<int, int>& output_padding, int groups, StreamOrDevice) {
  check_2d("conv_transpose2d", input, weight);
  return run("conv_transpose2d", input, weight,
             {stride.first, stride.second, padding.first, padding.second, dilation.first, dilation.second,
              output_padding.first, output_padding.second, groups},
             true);
}

}  // namespace mx

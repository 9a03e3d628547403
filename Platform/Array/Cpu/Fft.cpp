// Fourier transforms: Stockham autosort stages (radix 4, 2, 3 and small odd
// primes, twiddles from double precision), Bluestein's chirp convolution for
// lengths with a larger prime factor. Plans are immutable and cached per
// length; rows run in parallel with per-chunk scratch. Real transforms of even
// length run as a complex transform of half the length.

#include <bit>
#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/Array/Detail/layout.h"
#include "Platform/Array/Detail/loops.h"
#include "Platform/Array/fft.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/primitives.h"

namespace mx {

namespace {

using cf = std::complex<float>;
constexpr double kPi = 3.14159265358979323846;
constexpr int kLargestRadix = 13;
constexpr int kLargestLength = 1 << 28;  // Bluestein doubles it into an int-sized inner length

cf root(double turns) { return cf(float(std::cos(2 * kPi * turns)), float(std::sin(2 * kPi * turns))); }

// Complex product without the inf/nan recovery of operator*.
inline cf mul(cf a, cf b) {
  return cf(a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real());
}

class Plan {
 public:
  explicit Plan(int n);
  int size() const { return n_; }
  // Complex elements of scratch execute() needs.
  size_t scratch_size() const { return scratch_; }
  // out = DFT(in) (forward sign); in and out may be the same; in is not modified otherwise.
  void execute(const cf* in, cf* out, cf* scratch) const;

 private:
  struct Stage {
    int radix;
    int ns;                  // product of the radices before this stage
    std::vector<cf> twiddle;  // [ns][radix]: exp(-2 pi i k r / (ns * radix))
    std::vector<cf> roots;    // generic radix (7 and up): exp(-2 pi i q / radix)
  };
  void stage(const Stage& st, const cf* src, cf* dst) const;
  void bluestein(const cf* in, cf* out, cf* scratch) const;

  int n_;
  size_t scratch_ = 0;
  std::vector<Stage> stages_;
  // Bluestein
  std::shared_ptr<const Plan> inner_;
  std::vector<cf> chirp_;     // exp(-pi i k^2 / n), k < n
  std::vector<cf> kernel_;    // DFT of the conjugate chirp, divided by the inner length
};

std::shared_ptr<const Plan> plan_for(int n) {
  static std::mutex mutex;
  static std::unordered_map<int, std::shared_ptr<const Plan>> plans;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = plans.find(n);
    if (it != plans.end()) return it->second;
  }
  auto plan = std::make_shared<const Plan>(n);  // built unlocked: a Bluestein plan asks for its inner plan
  std::lock_guard<std::mutex> lock(mutex);
  return plans.emplace(n, std::move(plan)).first->second;
}

Plan::Plan(int n) : n_(n) {
  std::vector<int> radices;
  int m = n;
  while (m % 4 == 0) radices.push_back(4), m /= 4;
  while (m % 2 == 0) radices.push_back(2), m /= 2;
  for (int p = 3; p <= kLargestRadix && m > 1; p += 2)
    while (m % p == 0) radices.push_back(p), m /= p;
  if (m != 1) {
    int len = 1;
    while (len < 2 * n - 1) len *= 2;
    inner_ = plan_for(len);
    chirp_.resize(n);
    for (int64_t k = 0; k < n; ++k) {
      int64_t k2 = (k * k) % (2 * int64_t(n));  // keeps the angle exact for large k
      chirp_[k] = root(-0.5 * double(k2) / n);
    }
    std::vector<cf> b(len, cf(0));
    b[0] = std::conj(chirp_[0]);
    for (int k = 1; k < n; ++k) b[k] = b[len - k] = std::conj(chirp_[k]);
    kernel_.resize(len);
    std::vector<cf> tmp(inner_->scratch_size());
    inner_->execute(b.data(), kernel_.data(), tmp.data());
    for (auto& v : kernel_) v /= float(len);
    scratch_ = 2 * size_t(len) + inner_->scratch_size();
    return;
  }
  int ns = 1;
  for (int r : radices) {
    Stage st{r, ns, {}, {}};
    st.twiddle.resize(size_t(ns) * r);
    for (int k = 0; k < ns; ++k)
      for (int q = 0; q < r; ++q) st.twiddle[size_t(k) * r + q] = root(-double(k) * q / (double(ns) * r));
    if (r > 5) {
      st.roots.resize(r);
      for (int q = 0; q < r; ++q) st.roots[q] = root(-double(q) / r);
    }
    stages_.push_back(std::move(st));
    ns *= r;
  }
  scratch_ = n;
}

// One Stockham pass: y[(j / ns) * ns * R + j % ns + r * ns] = DFT_R(x[j + r * n/R] * twiddle)[r]
void Plan::stage(const Stage& st, const cf* src, cf* dst) const {
  const int R = st.radix, ns = st.ns, stride = n_ / R;
  cf v[kLargestRadix];
  const float s3 = float(std::sqrt(3.0) / 2);
  // cos and sin of 2 pi / 5 and 4 pi / 5
  const float c5[2] = {float(std::cos(2 * kPi / 5)), float(std::cos(4 * kPi / 5))};
  const float s5[2] = {float(std::sin(2 * kPi / 5)), float(std::sin(4 * kPi / 5))};
  for (int j0 = 0; j0 < stride; j0 += ns) {
    for (int k = 0; k < ns; ++k) {
      const int j = j0 + k;
      const cf* tw = st.twiddle.data() + size_t(k) * R;
      for (int r = 0; r < R; ++r) v[r] = k == 0 ? src[j + r * stride] : mul(src[j + r * stride], tw[r]);
      cf* out = dst + size_t(j0) * R + k;
      switch (R) {
        case 2:
          out[0] = v[0] + v[1];
          out[ns] = v[0] - v[1];
          break;
        case 3: {
          cf t1 = v[1] + v[2];
          cf t2 = v[0] - 0.5f * t1;
          cf d = v[1] - v[2];
          cf t3(s3 * d.imag(), -s3 * d.real());  // -i sin(2 pi / 3) (v1 - v2)
          out[0] = v[0] + t1;
          out[ns] = t2 + t3;
          out[2 * ns] = t2 - t3;
          break;
        }
        case 4: {
          cf t0 = v[0] + v[2], t1 = v[0] - v[2], t2 = v[1] + v[3];
          cf d = v[1] - v[3];
          cf t3(d.imag(), -d.real());  // -i (v1 - v3)
          out[0] = t0 + t2;
          out[ns] = t1 + t3;
          out[2 * ns] = t0 - t2;
          out[3 * ns] = t1 - t3;
          break;
        }
        case 5: {
          cf t1 = v[1] + v[4], t2 = v[2] + v[3], t3 = v[1] - v[4], t4 = v[2] - v[3];
          cf a1 = v[0] + c5[0] * t1 + c5[1] * t2, a2 = v[0] + c5[1] * t1 + c5[0] * t2;
          cf b1 = s5[0] * t3 + s5[1] * t4, b2 = s5[1] * t3 - s5[0] * t4;
          out[0] = v[0] + t1 + t2;
          out[ns] = a1 + cf(b1.imag(), -b1.real());  // a1 - i b1
          out[4 * ns] = a1 + cf(-b1.imag(), b1.real());
          out[2 * ns] = a2 + cf(b2.imag(), -b2.real());
          out[3 * ns] = a2 + cf(-b2.imag(), b2.real());
          break;
        }
        default:
          for (int q = 0; q < R; ++q) {
            cf sum = v[0];
            for (int r = 1, idx = q; r < R; ++r, idx = (idx + q) % R) sum += mul(v[r], st.roots[idx]);
            out[q * ns] = sum;
          }
      }
    }
  }
}

void Plan::execute(const cf* in, cf* out, cf* scratch) const {
  if (inner_) {
    bluestein(in, out, scratch);
    return;
  }
  if (stages_.empty()) {  // n == 1
    out[0] = in[0];
    return;
  }
  // Ping-pong between out and scratch so the last stage lands in out.
  size_t count = stages_.size();
  const cf* src = in;
  for (size_t i = 0; i < count; ++i) {
    cf* dst = ((count - 1 - i) % 2 == 0) ? out : scratch;
    if (src == dst) {  // in == out on the first stage
      std::memcpy(scratch, src, sizeof(cf) * n_);
      src = scratch;
      dst = out;
    }
    stage(stages_[i], src, dst);
    src = dst;
  }
}

// X_k = c_k * sum_j (x_j c_j) conj(c_{k-j}), c_k = exp(-pi i k^2 / n), as a circular
// convolution of a power-of-two length.
void Plan::bluestein(const cf* in, cf* out, cf* scratch) const {
  const int len = inner_->size();
  cf* a = scratch;
  cf* b = scratch + len;
  cf* rest = scratch + 2 * size_t(len);
  for (int k = 0; k < n_; ++k) a[k] = mul(in[k], chirp_[k]);
  std::fill(a + n_, a + len, cf(0));
  inner_->execute(a, b, rest);
  // Inverse transform as conj(DFT(conj(.))).
  for (int k = 0; k < len; ++k) b[k] = std::conj(mul(b[k], kernel_[k]));
  inner_->execute(b, a, rest);
  for (int k = 0; k < n_; ++k) out[k] = mul(std::conj(a[k]), chirp_[k]);
}

[[noreturn]] void fail(const char* op, const std::string& what) {
  throw std::invalid_argument(std::string("[") + op + "] " + what);
}

int check_axis(const char* op, const array& a, int axis) {
  if (!a.valid()) fail(op, "Received an empty array handle.");
  int nd = a.ndim();
  if (axis < -nd || axis >= nd)
    fail(op, "Invalid axis " + std::to_string(axis) + " for array with shape " + detail::shape_string(a.shape()) +
                 ".");
  return axis < 0 ? axis + nd : axis;
}

void check_length(const char* op, int n) {
  if (n < 1 || n > kLargestLength)
    fail(op, "Invalid FFT length " + std::to_string(n) + " (1 to " + std::to_string(kLargestLength) + ").");
}

// a with its last axis cut or zero-padded to n.
array fit_last(const array& a, int n) {
  int have = a.shape(-1);
  if (have == n) return a;
  if (have > n) {
    Shape start(a.ndim(), 0), stop = a.shape();
    stop.back() = n;
    return slice(a, start, stop);
  }
  return pad(a, {a.ndim() - 1}, Shape{0}, Shape{n - have});
}

// Rows along the last axis: contiguous, of type t, length n.
array rows_of(const array& a, int axis, int n, Dtype t) {
  array moved = axis == a.ndim() - 1 ? a : moveaxis(a, axis, -1);
  return contiguous(astype(fit_last(moved, n), t));
}

array restore_axis(const array& out, int axis) {
  return axis == out.ndim() - 1 ? out : moveaxis(out, -1, axis);
}

// fn(row, scratch) for each of `rows` rows; each chunk owns its scratch.
template <class F>
void for_rows(size_t rows, size_t row_work, size_t scratch, F&& fn) {
  detail::parallel_for(rows, row_work, [&](size_t begin, size_t end) {
    std::vector<cf> buffer(scratch);
    for (size_t r = begin; r < end; ++r) fn(r, buffer.data());
  });
}

size_t row_cost(int n) { return size_t(n) * (32 - __builtin_clz(unsigned(std::max(n, 1)))); }

array complex_transform(const char* op, const array& a, int n, int axis, bool inverse) {
  axis = check_axis(op, a, axis);
  check_length(op, n);
  array x = rows_of(a, axis, n, complex64);
  array out = array::empty(x.shape(), complex64);
  if (out.size() == 0) return restore_axis(out, axis);
  auto plan = plan_for(n);
  const cf* src = x.data<cf>();
  cf* dst = out.data<cf>();
  size_t rows = x.size() / n;
  float scale = 1.f / float(n);
  for_rows(rows, row_cost(n), plan->scratch_size() + (inverse ? n : 0), [&](size_t r, cf* scratch) {
    const cf* in = src + r * n;
    cf* o = dst + r * n;
    if (!inverse) {
      plan->execute(in, o, scratch);
      return;
    }
    cf* tmp = scratch + plan->scratch_size();
    for (int k = 0; k < n; ++k) tmp[k] = std::conj(in[k]);
    plan->execute(tmp, o, scratch);
    for (int k = 0; k < n; ++k) o[k] = std::conj(o[k]) * scale;
  });
  return restore_axis(out, axis);
}

// exp(-2 pi i k / n), k <= n/2, cached per even n for the half-length trick.
std::shared_ptr<const std::vector<cf>> half_twiddles(int n) {
  static std::mutex mutex;
  static std::unordered_map<int, std::shared_ptr<const std::vector<cf>>> cache;
  std::lock_guard<std::mutex> lock(mutex);
  auto& slot = cache[n];
  if (!slot) {
    auto tw = std::make_shared<std::vector<cf>>(n / 2 + 1);
    for (int k = 0; k <= n / 2; ++k) (*tw)[k] = root(-double(k) / n);
    slot = std::move(tw);
  }
  return slot;
}

}  // namespace

namespace fft {

// Under a gradient transform the transforms report their length and axis.
array reported(const char* op, const array& a, array out, int n, int axis) {
  if (recording()) [[unlikely]] record(op, {&a}, out, std::vector<int64_t>{n, axis < 0 ? axis + a.ndim() : axis});
  return out;
}

array fft(const array& a, int n, int axis, StreamOrDevice) {
  detail::OpGuard guard;
  return reported("fft", a, complex_transform("fft", a, n, axis, false), n, axis);
}
array fft(const array& a, int axis, StreamOrDevice s) {
  int ax = check_axis("fft", a, axis);
  return fft(a, a.shape(ax), ax, s);
}
array ifft(const array& a, int n, int axis, StreamOrDevice) {
  detail::OpGuard guard;
  return reported("ifft", a, complex_transform("ifft", a, n, axis, true), n, axis);
}
array ifft(const array& a, int axis, StreamOrDevice s) {
  int ax = check_axis("ifft", a, axis);
  return ifft(a, a.shape(ax), ax, s);
}

// Even n: z[m] = x[2m] + i x[2m+1], Z = DFT_{n/2}(z), and
// X_k = (Z_k + conj Z_{N-k}) / 2 - i W^k (Z_k - conj Z_{N-k}) / 2, W = exp(-2 pi i / n).
static array rfft_impl(const array& a, int n, int axis) {
  axis = check_axis("rfft", a, axis);
  if (is_complex(a.dtype())) fail("rfft", "Expected a real input, got complex64.");
  check_length("rfft", n);
  array x = rows_of(a, axis, n, float32);
  Shape shape = x.shape();
  const int bins = n / 2 + 1;
  shape.back() = bins;
  array out = array::empty(shape, complex64);
  if (out.size() == 0) return restore_axis(out, axis);
  const float* src = x.data<float>();
  cf* dst = out.data<cf>();
  size_t rows = x.size() / n;
  if (n % 2 != 0) {
    auto plan = plan_for(n);
    for_rows(rows, row_cost(n), plan->scratch_size() + 2 * size_t(n), [&](size_t r, cf* scratch) {
      cf* in = scratch + plan->scratch_size();
      cf* full = in + n;
      for (int k = 0; k < n; ++k) in[k] = cf(src[r * n + k], 0.f);
      plan->execute(in, full, scratch);
      std::memcpy(dst + r * bins, full, sizeof(cf) * bins);
    });
    return restore_axis(out, axis);
  }
  const int N = n / 2;
  auto plan = plan_for(N);
  auto tw = half_twiddles(n);
  for_rows(rows, row_cost(N), plan->scratch_size() + N, [&](size_t r, cf* scratch) {
    cf* z = scratch + plan->scratch_size();
    plan->execute(reinterpret_cast<const cf*>(src + r * n), z, scratch);
    cf* o = dst + r * bins;
    for (int k = 0; k <= N; ++k) {
      cf zk = z[k % N], zc = std::conj(z[(N - k) % N]);
      cf e = 0.5f * (zk + zc), d = 0.5f * (zk - zc);
      cf od(d.imag(), -d.real());  // -i d
      o[k] = e + mul((*tw)[k], od);
    }
  });
  return restore_axis(out, axis);
}
array rfft(const array& a, int n, int axis, StreamOrDevice) {
  detail::OpGuard guard;
  return reported("rfft", a, rfft_impl(a, n, axis), n, axis);
}
array rfft(const array& a, int axis, StreamOrDevice s) {
  int ax = check_axis("rfft", a, axis);
  return rfft(a, a.shape(ax), ax, s);
}

// Even n inverts the half-length trick: E_k = (X_k + conj X_{N-k}) / 2,
// O_k = conj(W^k) (X_k - conj X_{N-k}) / 2, z = IDFT_N(E + i O).
static array irfft_impl(const array& a, int n, int axis) {
  axis = check_axis("irfft", a, axis);
  check_length("irfft", n);
  const int bins = n / 2 + 1;
  array x = rows_of(a, axis, bins, complex64);
  Shape shape = x.shape();
  shape.back() = n;
  array out = array::empty(shape, float32);
  if (out.size() == 0) return restore_axis(out, axis);
  const cf* src = x.data<cf>();
  float* dst = out.data<float>();
  size_t rows = x.size() / bins;
  const float scale = 1.f / float(n);
  if (n % 2 != 0) {
    auto plan = plan_for(n);
    for_rows(rows, row_cost(n), plan->scratch_size() + 2 * size_t(n), [&](size_t r, cf* scratch) {
      cf* spec = scratch + plan->scratch_size();
      cf* time = spec + n;
      const cf* in = src + r * bins;
      // Conjugated full spectrum, so the forward plan computes the inverse.
      spec[0] = cf(in[0].real(), 0.f);
      for (int k = 1; k < bins; ++k) {
        spec[k] = std::conj(in[k]);
        spec[n - k] = in[k];
      }
      plan->execute(spec, time, scratch);
      for (int k = 0; k < n; ++k) dst[r * n + k] = time[k].real() * scale;
    });
    return restore_axis(out, axis);
  }
  const int N = n / 2;
  auto plan = plan_for(N);
  auto tw = half_twiddles(n);
  const float half_scale = 1.f / float(N);
  for_rows(rows, row_cost(N), plan->scratch_size() + 2 * size_t(N), [&](size_t r, cf* scratch) {
    cf* zs = scratch + plan->scratch_size();
    cf* z = zs + N;
    const cf* in = src + r * bins;
    for (int k = 0; k < N; ++k) {
      cf xk = k == 0 ? cf(in[0].real(), 0.f) : in[k];
      cf xn = k == 0 ? cf(in[N].real(), 0.f) : in[N - k];
      cf xc = std::conj(xn);
      cf e = 0.5f * (xk + xc);
      cf o = mul(std::conj((*tw)[k]), 0.5f * (xk - xc));
      cf zk = e + cf(-o.imag(), o.real());  // e + i o
      zs[k] = std::conj(zk);
    }
    plan->execute(zs, z, scratch);
    float* o = dst + r * n;
    for (int k = 0; k < N; ++k) {
      o[2 * k] = z[k].real() * half_scale;
      o[2 * k + 1] = -z[k].imag() * half_scale;
    }
  });
  return restore_axis(out, axis);
}
array irfft(const array& a, int n, int axis, StreamOrDevice) {
  detail::OpGuard guard;
  return reported("irfft", a, irfft_impl(a, n, axis), n, axis);
}
array irfft(const array& a, int axis, StreamOrDevice s) {
  int ax = check_axis("irfft", a, axis);
  int bins = a.shape(ax);
  if (bins < 2) fail("irfft", "Needs at least 2 bins for the default length, got " + std::to_string(bins) + ".");
  return irfft(a, 2 * (bins - 1), ax, s);
}

}  // namespace fft

namespace {
template <class T>
void hadamard_rows(T* data, size_t rows, int n, T scale) {
  detail::parallel_for(rows, row_cost(n), [&](size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) {
      T* x = data + r * n;
      for (int h = 1; h < n; h *= 2)
        for (int i = 0; i < n; i += 2 * h)
          for (int j = i; j < i + h; ++j) {
            T a = x[j], b = x[j + h];
            x[j] = a + b;
            x[j + h] = a - b;
          }
      for (int j = 0; j < n; ++j) x[j] *= scale;
    }
  });
}
}  // namespace

array hadamard_transform(const array& a, std::optional<float> scale, StreamOrDevice) {
  detail::OpGuard guard;
  if (!a.valid()) fail("hadamard_transform", "Received an empty array handle.");
  if (a.ndim() < 1) fail("hadamard_transform", "Expected at least one axis.");
  if (is_complex(a.dtype())) fail("hadamard_transform", "Not supported for complex64.");
  int n = a.shape(-1);
  if (n < 1 || (n & (n - 1)) != 0)
    fail("hadamard_transform", "The last axis must have a power-of-two length, got " + std::to_string(n) + ".");
  Dtype out_type = is_floating_point(a.dtype()) ? a.dtype() : float32;
  Dtype compute = out_type == float64 ? float64 : float32;
  array x = a.dtype() == compute ? copy(a) : astype(a, compute);
  double sc = scale ? double(*scale) : 1.0 / std::sqrt(double(n));
  size_t rows = x.size() / n;
  if (compute == float64) hadamard_rows(x.data<double>(), rows, n, sc);
  else hadamard_rows(x.data<float>(), rows, n, float(sc));
  array out = astype(x, out_type);
  if (recording()) [[unlikely]] {
    record("hadamard_transform", {&a}, out, std::vector<int64_t>{std::bit_cast<int64_t>(sc)});
  }
  return out;
}

}  // namespace mx

/*
 * Runs the gated delta rule in two ways behind the same shape checks. gatedDeltaKernel converts
 * its inputs to contiguous float32 and picks the token-by-token or block kernel for the CPU's
 * instruction-set level. It spreads the (batch, value head) items over the worker pool when the
 * work is large enough. gatedDeltaOps walks the sequence in 16-token blocks, each a custom
 * function whose gradient re-runs its steps, carrying the state from one block to the next.
 * gatedDeltaUpdate derives beta and g from raw projections, fills in a zero state and chooses
 * between the two paths.
 */
#include "Libraries/OrvaneCommon/Layers/GatedDelta.h"

#include <stdexcept>
#include <string>

#include "Libraries/OrvaneCommon/Layers/Detail/GatedDeltaKernels.h"
#include "Platform/Array/Cpu/CpuFeatures.h"
#include "Platform/Array/activations.h"
#include "Platform/Array/autodiff.h"
#include "Platform/Array/ops.h"
#include "Platform/Concurrency/WorkerPool.h"

namespace orvane {

namespace {

// Tokens per custom-function block on the reference path; a block's gradient recomputes at most
// this many steps.
constexpr int kReferenceChunk = 16;

std::string shapeText(const mx::Shape& s) {
  std::string out = "[";
  for (size_t i = 0; i < s.size(); ++i) out += (i ? ", " : "") + std::to_string(s[i]);
  return out + "]";
}

// Every shape error is an invalid_argument prefixed with the operation's name in brackets.
[[noreturn]] void bad(const char* op, const std::string& what) {
  throw std::invalid_argument(std::string("[") + op + "] " + what);
}

struct Dims {
  int B, T, Hk, Hv, Dk, Dv;
};

// Checks the shapes every path shares; g may carry a trailing Dk axis when allowed.
Dims checkShapes(const char* op, const mx::array& q, const mx::array& k, const mx::array& v, const mx::array& g,
                 const mx::array& beta, const std::optional<mx::array>& state, const std::optional<mx::array>& mask,
                 bool perKeyGate) {
  if (q.ndim() != 4 || k.shape() != q.shape())
    bad(op, "q and k must share a [B, T, Hk, Dk] shape, got " + shapeText(q.shape()) + " and " +
                shapeText(k.shape()) + ".");
  Dims d{q.shape(0), q.shape(1), q.shape(2), 0, q.shape(3), 0};
  if (v.ndim() != 4 || v.shape(0) != d.B || v.shape(1) != d.T)
    bad(op, "v must be [B, T, Hv, Dv] matching q " + shapeText(q.shape()) + ", got " + shapeText(v.shape()) + ".");
  d.Hv = v.shape(2);
  d.Dv = v.shape(3);
  // Hk <= 0 is rejected before the modulus, which would otherwise divide by zero; Hv = 16 with Hk
  // = 4 passes.
  if (d.Hk <= 0 || d.Hv % d.Hk != 0)
    bad(op, "The value heads (" + std::to_string(d.Hv) + ") must be a multiple of the key heads (" +
                std::to_string(d.Hk) + ").");
  const mx::Shape gate{d.B, d.T, d.Hv};
  // Only the reference path passes perKeyGate; the kernels take one decay per (batch, token, value
  // head).
  const bool gOk = g.shape() == gate || (perKeyGate && g.shape() == mx::Shape{d.B, d.T, d.Hv, d.Dk});
  if (!gOk) bad(op, "g must be " + shapeText(gate) + ", got " + shapeText(g.shape()) + ".");
  if (beta.shape() != gate) bad(op, "beta must be " + shapeText(gate) + ", got " + shapeText(beta.shape()) + ".");
  if (state && state->shape() != mx::Shape{d.B, d.Hv, d.Dv, d.Dk})
    bad(op, "The state must be " + shapeText({d.B, d.Hv, d.Dv, d.Dk}) + ", got " + shapeText(state->shape()) + ".");
  if (mask && mask->shape() != mx::Shape{d.B, d.T})
    bad(op, "The mask must be " + shapeText({d.B, d.T}) + ", got " + shapeText(mask->shape()) + ".");
  return d;
}

// The kernels read raw float32 pointers, so every input is converted and made contiguous first.
mx::array f32(const mx::array& x) { return mx::contiguous(mx::astype(x, mx::float32)); }

// Slices axis 1, the token axis of every input and of the mask, keeping the other axes whole.
mx::array tokenSlice(const mx::array& x, int begin, int end) {
  mx::Shape start(x.ndim(), 0), stop = x.shape();
  start[1] = begin;
  stop[1] = end;
  return mx::slice(x, start, stop);
}

// in is [aLog, a, dtBias], and softplus is written as logaddexp(z, 0) = log(1 + e^z). With aLog =
// 0 and a + dtBias = 0, g = exp(-log 2) = 0.5.
std::vector<mx::array> gateFunction(const std::vector<mx::array>& in) {
  mx::array z = mx::add(in[1], in[2]);
  mx::array softplus = mx::logaddexp(z, mx::array(0.0f, z.dtype()));
  return {mx::exp(mx::negative(mx::multiply(mx::exp(mx::astype(in[0], mx::float32)), softplus)))};
}

}  // namespace

mx::array computeGatedDeltaG(const mx::array& aLog, const mx::array& a, const mx::array& dtBias) {
  // Compiled once per process and shared by every call.
  static const mx::ArrayFunction compiled = mx::compile(&gateFunction, true);
  return compiled({aLog, a, dtBias})[0];
}

GatedDeltaResult gatedDeltaKernel(const mx::array& q, const mx::array& k, const mx::array& v, const mx::array& g,
                                  const mx::array& beta, const std::optional<mx::array>& state,
                                  const std::optional<mx::array>& mask, GatedDeltaForm form) {
  const Dims d = checkShapes("gatedDeltaKernel", q, k, v, g, beta, state, mask, false);
  mx::array qf = f32(q), kf = f32(k), vf = f32(v), gf = f32(g), bf = f32(beta);
  // The kernels write a new state; the caller's array stays as it was.
  std::optional<mx::array> sIn;
  if (state) sIn = f32(*state);
  mx::array s = mx::array::empty({d.B, d.Hv, d.Dv, d.Dk}, mx::float32);
  std::optional<mx::array> m;
  // The mask goes to the kernels as bytes, where nonzero marks a live step.
  if (mask) m = mx::contiguous(mx::astype(*mask, mx::uint8));
  mx::array y = mx::array::empty({d.B, d.T, d.Hv, d.Dv}, mx::float32);

  detail::GatedDeltaArgs args{qf.data<float>(), kf.data<float>(), vf.data<float>(), gf.data<float>(),
                              bf.data<float>(), m ? m->data<uint8_t>() : nullptr,
                              sIn ? sIn->data<float>() : nullptr, s.data<float>(), y.data<float>(),
                              d.B, d.T, d.Hk, d.Hv, d.Dk, d.Dv};
  // On this CPU the token-by-token form on a transposed state outruns the
  // block form at every length measured (512-token prefill: about 1.3x), so
  // it is the default; the block form stays for callers that ask for it.
  if (form == GatedDeltaForm::automatic) form = GatedDeltaForm::recurrent;
  const bool chunked = form == GatedDeltaForm::chunked;
  // The scalar kernels serve every level other than avx2 and avx512.
  detail::GatedDeltaKernel kernel = chunked ? detail::scalar::gatedDeltaChunked : detail::scalar::gatedDeltaRecurrent;
  switch (mx::cpu::activeIsaLevel()) {
    case mx::cpu::IsaLevel::avx512:
      kernel = chunked ? detail::avx512::gatedDeltaChunked : detail::avx512::gatedDeltaRecurrent;
      break;
    case mx::cpu::IsaLevel::avx2:
      kernel = chunked ? detail::avx2::gatedDeltaChunked : detail::avx2::gatedDeltaRecurrent;
      break;
    default:
      break;
  }
  // Each item is one (batch, value head) pair, with T * Dk * Dv as its cost. B = 1, Hv = 16, T =
  // 512 and Dk = Dv = 128 give about 134 million, far above 2^17 = 131072, so the pool is used. A
  // single item always runs on this thread.
  const size_t items = size_t(d.B) * d.Hv;
  const size_t work = size_t(d.T) * d.Dk * d.Dv;  // per item
  if (items > 1 && items * work >= (size_t(1) << 17)) {
    platform::WorkerPool::shared().parallelFor(items, 1, [&](size_t b, size_t e) { kernel(args, b, e); });
  } else if (items > 0) {
    kernel(args, 0, items);
  }
  // y goes back to q's type, while the state stays float32.
  if (q.dtype() != mx::float32) y = mx::astype(y, q.dtype());
  return {y, s};
}

GatedDeltaResult gatedDeltaUpdate(const mx::array& q, const mx::array& k, const mx::array& v, const mx::array& a,
                                  const mx::array& b, const mx::array& aLog, const mx::array& dtBias,
                                  const std::optional<mx::array>& state, const std::optional<mx::array>& mask,
                                  bool useKernel) {
  if (a.shape() != b.shape())
    bad("gatedDeltaUpdate", "a and b must share a shape, got " + shapeText(a.shape()) + " and " +
                                shapeText(b.shape()) + ".");
  // beta = sigmoid(b) in float32, so each step's correction strength lies strictly between 0 and
  // 1.
  mx::array beta = mx::astype(mx::sigmoid(b), mx::float32);
  mx::array g = computeGatedDeltaG(aLog, a, dtBias);
  std::optional<mx::array> s = state;
  if (s && s->dtype() != mx::float32) s = mx::astype(*s, mx::float32);
  // A missing state becomes zeros only when q and v are 4-D; otherwise it stays absent and the
  // chosen path's shape check reports the input.
  if (!s && q.ndim() == 4 && v.ndim() == 4)
    s = mx::zeros({q.shape(0), v.shape(2), v.shape(3), q.shape(3)}, mx::float32);
  // Both paths get the same g and beta; only the kernel path writes y = 0 at padding steps.
  if (useKernel) return gatedDeltaKernel(q, k, v, g, beta, s, mask);
  return gatedDeltaOps(q, k, v, g, beta, s, mask);
}

// ---- reference path

namespace GatedDeltaRecompute {

std::vector<mx::array> steps(const std::vector<mx::array>& in, bool masked) {
  // The input count must match the masked flag, so a mask passed to the wrong function is
  // reported.
  if (in.size() != (masked ? 7u : 6u))
    bad("gatedDeltaSteps", "Expected " + std::to_string(masked ? 7 : 6) + " inputs, got " +
                               std::to_string(in.size()) + ".");
  const mx::array &q = in[0], &k = in[1], &v = in[2], &g = in[3], &beta = in[4];
  mx::array S = in[5];
  const int T = q.shape(1);
  std::vector<mx::array> ys;
  ys.reserve(T);
  for (int t = 0; t < T; ++t) {
    mx::array gt = mx::take(g, t, 1);
    mx::array decay;
    // A [B, Hv] gate decays the whole Dv x Dk state. A [B, Hv, Dk] gate becomes [B, Hv, 1, Dk] and
    // decays each key column, broadcast over Dv.
    if (gt.ndim() == 2) {
      decay = mx::expand_dims(gt, {2, 3});
    } else if (gt.ndim() == 3) {
      decay = mx::expand_dims(gt, 2);
    } else {
      bad("gatedDeltaSteps", "Unsupported gating shape " + shapeText(g.shape()));
    }
    mx::array qt = mx::expand_dims(mx::take(q, t, 1), -2);  // [B, Hv, 1, Dk]
    mx::array kt = mx::expand_dims(mx::take(k, t, 1), -2);
    mx::array vt = mx::take(v, t, 1);                         // [B, Hv, Dv]
    mx::array bt = mx::expand_dims(mx::take(beta, t, 1), -1);  // [B, Hv, 1]
    // One step decays the state and predicts S k for this key. It moves that prediction toward v
    // by beta times the error, then reads out with q from the updated state. With S = 0, beta = 1,
    // a unit k and v = (2, 3), the new state holds v in k's direction, and q = k reads back (2,
    // 3).
    mx::array s1 = mx::multiply(S, decay);
    mx::array kv = mx::sum(mx::multiply(s1, kt), -1);
    mx::array delta = mx::multiply(mx::subtract(vt, kv), bt);
    mx::array s2 = mx::add(s1, mx::multiply(kt, mx::expand_dims(delta, -1)));
    ys.push_back(mx::astype(mx::sum(mx::multiply(s2, qt), -1), q.dtype()));
    if (masked) {
      mx::array mt = mx::take(in[6], t, 1);
      // After taking step t, the mask may be per batch ([B]), per (batch, head) or per (batch,
      // head, value row); each is broadcast to the 4-D state.
      if (mt.ndim() == 1) {
        mt = mx::expand_dims(mt, {1, 2, 3});
      } else if (mt.ndim() == 2) {
        mt = mx::expand_dims(mt, {2, 3});
      } else if (mt.ndim() == 3) {
        mt = mx::expand_dims(mt, -1);
      } else {
        bad("gatedDeltaSteps", "Unsupported mask shape " + shapeText(in[6].shape()));
      }
      // A false mask keeps the previous state, so a padding step does not advance it, though its y
      // is still computed from s2.
      S = mx::where(mx::astype(mt, mx::bool_), s2, S);
    } else {
      S = s2;
    }
  }
  return {mx::stack(ys, 1), S};
}

// The chunk's gradient re-runs its steps from the saved inputs instead of
// keeping every step's intermediate arrays.
mx::VJPFunction recompute(bool isMasked) {
  return [isMasked](const std::vector<mx::array>& primals, const std::vector<mx::array>& cotangents,
                    const std::vector<mx::array>&) {
    // The vjp of a fresh steps() call on the saved primals rebuilds the block's intermediates and
    // returns cotangents for every input.
    return mx::vjp([isMasked](const std::vector<mx::array>& in) { return steps(in, isMasked); }, primals,
                   cotangents)
        .second;
  };
}

const mx::ArrayFunction& unmasked() {
  static const mx::ArrayFunction f =
      mx::custom_function([](const std::vector<mx::array>& in) { return steps(in, false); }, recompute(false));
  return f;
}

const mx::ArrayFunction& masked() {
  static const mx::ArrayFunction f =
      mx::custom_function([](const std::vector<mx::array>& in) { return steps(in, true); }, recompute(true));
  return f;
}

}  // namespace GatedDeltaRecompute

GatedDeltaResult gatedDeltaOps(const mx::array& q, const mx::array& k, const mx::array& v, const mx::array& g,
                               const mx::array& beta, const std::optional<mx::array>& state,
                               const std::optional<mx::array>& mask) {
  const Dims d = checkShapes("gatedDeltaOps", q, k, v, g, beta, state, mask, true);
  mx::array qr = q, kr = k;
  // Each key head serves r consecutive value heads, so q and k are repeated along the head axis.
  // With Hk = 4 and Hv = 16, r = 4 and value head h reads key head h / 4.
  const int r = d.Hv / d.Hk;
  if (r >= 2) {
    qr = mx::repeat(q, r, -2);
    kr = mx::repeat(k, r, -2);
  }
  mx::array S = state ? *state : mx::zeros({d.B, d.Hv, d.Dv, d.Dk}, mx::float32);
  std::vector<mx::array> ys;
  // T = 40 gives blocks [0, 16), [16, 32) and [32, 40), each block's final state feeding the next.
  for (int start = 0; start < d.T; start += kReferenceChunk) {
    const int end = std::min(start + kReferenceChunk, d.T);
    std::vector<mx::array> in{tokenSlice(qr, start, end), tokenSlice(kr, start, end), tokenSlice(v, start, end),
                              tokenSlice(g, start, end), tokenSlice(beta, start, end), S};
    std::vector<mx::array> out;
    if (mask) {
      in.push_back(tokenSlice(*mask, start, end));
      out = GatedDeltaRecompute::masked()(in);
    } else {
      out = GatedDeltaRecompute::unmasked()(in);
    }
    ys.push_back(out[0]);
    S = out[1];
  }
  // T = 0 runs no block: y is an empty [B, 0, Hv, Dv] and the state comes back as given or as
  // zeros.
  if (ys.empty()) return {mx::zeros({d.B, 0, d.Hv, d.Dv}, q.dtype()), S};
  // A single block skips the concatenate.
  return {ys.size() == 1 ? ys[0] : mx::concatenate(ys, 1), S};
}

}  // namespace orvane

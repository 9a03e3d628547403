/*
 * Checks the gated delta-net recurrence against `detail::gatedDeltaReference`, a double-precision
 * loop that reads raw float pointers. Random inputs shaped like a layer's go through
 * `gatedDeltaKernel` in recurrent and chunked form, at every CPU ISA level up to the supported
 * one, and through `gatedDeltaOps` and `gatedDeltaUpdate`. Small helpers flatten arrays to float
 * vectors, take the worst absolute difference and pin the active ISA level for a scope. Further
 * cases cover state carried between calls, all-padding masks, the gate formula, output dtypes and
 * refused shapes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "Libraries/OrvaneCommon/Layers/Detail/GatedDeltaKernels.h"
#include "Libraries/OrvaneCommon/Layers/GatedDelta.h"
#include "Platform/Array/Cpu/CpuFeatures.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/random.h"

namespace orvane {
namespace {

// Casting to float32 and making the array contiguous first lets `data<float>()` read one dense
// row-major buffer, whatever the source dtype or strides.
std::vector<float> floats(const mx::array& a) {
  mx::array c = mx::contiguous(mx::astype(a, mx::float32));
  return std::vector<float>(c.data<float>(), c.data<float>() + c.size());
}

// Inputs as a gated delta-net layer makes them: unit-norm keys and queries,
// gates in (0.5, 1), write strengths in (0, 1).
struct Inputs {
  mx::array q, k, v, g, beta, state, mask;
};

// Divides each vector along the last axis by its L2 norm; `keepdims` true keeps a size-1 axis, so
// the norm broadcasts back over the row.
mx::array unitRows(const mx::array& x) { return mx::divide(x, mx::sqrt(mx::sum(mx::square(x), -1, true))); }

// Seeding the global generator makes each seed reproduce the same inputs. Shapes are q and k
// [B,T,Hk,Dk], v [B,T,Hv,Dv], g and beta [B,T,Hv], state [B,Hv,Dv,Dk] scaled down by 0.3, and a
// mask [B,T] that is true where a uniform draw exceeds 0.2.
Inputs makeInputs(int B, int T, int Hk, int Hv, int Dk, int Dv, uint64_t seed) {
  mx::random::seed(seed);
  Inputs in;
  in.q = unitRows(mx::random::normal({B, T, Hk, Dk}));
  in.k = unitRows(mx::random::normal({B, T, Hk, Dk}));
  in.v = mx::random::normal({B, T, Hv, Dv});
  in.g = mx::random::uniform(0.5, 1.0, {B, T, Hv});
  in.beta = mx::random::uniform(0.0, 1.0, {B, T, Hv});
  in.state = mx::multiply(mx::random::normal({B, Hv, Dv, Dk}), mx::array(0.3f));
  in.mask = mx::greater(mx::random::uniform({B, T}), mx::array(0.2f));
  return in;
}

// The double-precision loop on the same inputs.
GatedDeltaResult reference(const Inputs& in, bool masked) {
  // The detail kernel takes bare pointers, so every input is made contiguous and the mask is cast
  // to uint8 first. These local arrays must outlive the call, because `args` only borrows their
  // buffers.
  const int B = in.q.shape(0), T = in.q.shape(1), Hk = in.q.shape(2), Dk = in.q.shape(3);
  const int Hv = in.v.shape(2), Dv = in.v.shape(3);
  mx::array q = mx::contiguous(in.q), k = mx::contiguous(in.k), v = mx::contiguous(in.v);
  mx::array g = mx::contiguous(in.g), beta = mx::contiguous(in.beta);
  mx::array m = mx::contiguous(mx::astype(in.mask, mx::uint8));
  mx::array sIn = mx::contiguous(in.state);
  // Zero-filled output buffers: the loop reads the start state from `sIn` and writes the end state
  // into `s` and the read-outs into `y` through their data pointers.
  mx::array s = mx::zeros({B, Hv, Dv, Dk});
  mx::array y = mx::zeros({B, T, Hv, Dv});
  // The mask pointer is null in the unmasked case, so one `Inputs` value serves both runs.
  detail::GatedDeltaArgs args{q.data<float>(), k.data<float>(), v.data<float>(), g.data<float>(),
                              beta.data<float>(), masked ? m.data<uint8_t>() : nullptr, sIn.data<float>(),
                              s.data<float>(), y.data<float>(), B, T, Hk, Hv, Dk, Dv};
  detail::gatedDeltaReference(args);
  return {y, s};
}

// Largest absolute elementwise difference after flattening both arrays to float32. A size mismatch
// is recorded as a non-fatal failure, and the loop then stops at the shorter length.
double worstError(const mx::array& got, const mx::array& want) {
  std::vector<float> a = floats(got), b = floats(want);
  EXPECT_EQ(a.size(), b.size());
  double worst = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) worst = std::max(worst, double(std::fabs(a[i] - b[i])));
  return worst;
}

// Lists each level from 0 up to the supported one inclusive, counting the enum as consecutive
// integers; if the supported level is 2 it yields 0, 1, 2.
std::vector<mx::cpu::IsaLevel> levels() {
  std::vector<mx::cpu::IsaLevel> out;
  for (int l = 0; l <= int(mx::cpu::supportedIsaLevel()); ++l) out.push_back(mx::cpu::IsaLevel(l));
  return out;
}

// `setActiveIsaLevel` returns the level it replaces; the guard keeps it and restores it on
// destruction, so later tests run at the level that was active before.
struct LevelGuard {
  mx::cpu::IsaLevel saved;
  explicit LevelGuard(mx::cpu::IsaLevel l) : saved(mx::cpu::setActiveIsaLevel(l)) {}
  ~LevelGuard() { mx::cpu::setActiveIsaLevel(saved); }
};

// Both kernel forms at every level against the double loop, over lengths
// around the 64-token block, from a carried state, with and without padding.
TEST(GatedDeltaKernels, RecurrentAndChunkedMatchDoubleReference) {
  struct Geometry {
    int B, Hk, Hv, Dk, Dv;
  };
  // Geometries include one key head shared by two value heads, two key heads, and Dk unequal to
  // Dv, so the state is not square.
  for (Geometry geo : {Geometry{2, 1, 2, 32, 32}, Geometry{1, 2, 2, 48, 20}, Geometry{1, 1, 1, 16, 80}}) {
    // 63, 64 and 65 sit just below, on and just past the block size; 300 is four full blocks plus
    // 44. The seed 100 + T gives each length its own inputs.
    for (int T : {1, 63, 64, 65, 300}) {
      Inputs in = makeInputs(geo.B, T, geo.Hk, geo.Hv, geo.Dk, geo.Dv, 100 + T);
      for (bool masked : {false, true}) {
        // The expected result depends only on the inputs and the mask choice, so it is computed
        // once outside the level and form loops.
        GatedDeltaResult want = reference(in, masked);
        std::optional<mx::array> mask = masked ? std::optional<mx::array>(in.mask) : std::nullopt;
        for (auto level : levels()) {
          LevelGuard guard(level);
          for (GatedDeltaForm form : {GatedDeltaForm::recurrent, GatedDeltaForm::chunked}) {
            GatedDeltaResult got = gatedDeltaKernel(in.q, in.k, in.v, in.g, in.beta, in.state, mask, form);
            std::string what = std::string(mx::cpu::isaLevelName(level)) +
                               (form == GatedDeltaForm::chunked ? " chunked" : " recurrent") + " T=" +
                               std::to_string(T) + " Dk=" + std::to_string(geo.Dk) + (masked ? " masked" : "");
            // Both the per-token read-outs and the final state must agree within 1e-5 absolute.
            EXPECT_LT(worstError(got.y, want.y), 1e-5) << what;
            EXPECT_LT(worstError(got.state, want.state), 1e-5) << what;
          }
        }
      }
    }
  }
}

// Running a sequence in two calls with the state carried between them gives
// the one-call result, and the caller's state array is not written.
TEST(GatedDeltaKernels, CarriedStateAcrossCalls) {
  // One batch row, 130 tokens, one key head, two value heads.
  Inputs in = makeInputs(1, 130, 1, 2, 32, 32, 7);
  std::vector<float> before = floats(in.state);
  GatedDeltaResult whole = gatedDeltaKernel(in.q, in.k, in.v, in.g, in.beta, in.state, std::nullopt,
                                            GatedDeltaForm::chunked);
  // An exact comparison with the copy taken before the call shows the kernel left the caller's
  // state buffer unchanged.
  EXPECT_EQ(floats(in.state), before);
  // Slices the time axis (axis 1) from b to e and keeps every other axis whole.
  auto part = [&](const mx::array& x, int b, int e) {
    mx::Shape start(x.ndim(), 0), stop = x.shape();
    start[1] = b;
    stop[1] = e;
    return mx::slice(x, start, stop);
  };
  // A 70-token prefill crosses one 64-token block boundary; then 60 single-token calls each feed
  // back the previous state.
  GatedDeltaResult first = gatedDeltaKernel(part(in.q, 0, 70), part(in.k, 0, 70), part(in.v, 0, 70),
                                            part(in.g, 0, 70), part(in.beta, 0, 70), in.state);
  mx::array state = first.state;
  std::vector<mx::array> ys{first.y};
  for (int t = 70; t < 130; ++t) {  // decoding, one token per call
    GatedDeltaResult step = gatedDeltaKernel(part(in.q, t, t + 1), part(in.k, t, t + 1), part(in.v, t, t + 1),
                                             part(in.g, t, t + 1), part(in.beta, t, t + 1), state);
    state = step.state;
    ys.push_back(step.y);
  }
  // Joining the pieces on the time axis rebuilds [1,130,2,32] to compare with the single call.
  EXPECT_LT(worstError(mx::concatenate(ys, 1), whole.y), 1e-5);
  EXPECT_LT(worstError(state, whole.state), 1e-5);
}

TEST(GatedDeltaOps, ReferencePathMatchesAndKeepsPaddingState) {
  // B=2, T=17, Hk=1, Hv=2, Dk=16, Dv=8.
  Inputs in = makeInputs(2, 17, 1, 2, 16, 8, 21);  // two blocks of 16 and 1
  GatedDeltaResult want = reference(in, false);
  GatedDeltaResult got = gatedDeltaOps(in.q, in.k, in.v, in.g, in.beta, in.state);
  EXPECT_EQ(got.y.shape(), (mx::Shape{2, 17, 2, 8}));
  // The ops path is held to a looser 1e-4.
  EXPECT_LT(worstError(got.y, want.y), 1e-4);
  EXPECT_LT(worstError(got.state, want.state), 1e-4);

  // All padding: the state stays; the reference path still writes the read-out.
  mx::array none = mx::zeros({2, 17}, mx::bool_);
  GatedDeltaResult padded = gatedDeltaOps(in.q, in.k, in.v, in.g, in.beta, in.state, none);
  EXPECT_TRUE(mx::array_equal(padded.state, in.state));
  // A nonzero worst difference from zeros means at least one read-out is nonzero, while the
  // kernel's read-outs below must be exactly zero.
  EXPECT_GT(worstError(padded.y, mx::zeros_like(padded.y)), 0.0);
  GatedDeltaResult kernelPadded = gatedDeltaKernel(in.q, in.k, in.v, in.g, in.beta, in.state, none);
  EXPECT_TRUE(mx::array_equal(kernelPadded.state, in.state));
  EXPECT_EQ(worstError(kernelPadded.y, mx::zeros_like(kernelPadded.y)), 0.0);

  // A per-key decay of ones on the reference path equals no decay.
  mx::array ones = mx::ones({2, 17, 2, 16});
  GatedDeltaResult perKey = gatedDeltaOps(in.q, in.k, in.v, ones, in.beta, in.state);
  GatedDeltaResult scalarOnes = gatedDeltaOps(in.q, in.k, in.v, mx::ones({2, 17, 2}), in.beta, in.state);
  // A decay of shape [B,T,Hv,Dk] and a scalar-per-head decay of shape [B,T,Hv], both all ones,
  // must give the same read-outs.
  EXPECT_LT(worstError(perKey.y, scalarOnes.y), 1e-6);
}

TEST(GatedDeltaUpdate, GatesKernelAndReferenceAgree) {
  mx::random::seed(4);
  const int B = 1, T = 40, Hk = 1, Hv = 2, D = 32;
  mx::array q = unitRows(mx::random::normal({B, T, Hk, D}));
  mx::array k = unitRows(mx::random::normal({B, T, Hk, D}));
  mx::array v = mx::random::normal({B, T, Hv, D});
  mx::array a = mx::random::normal({B, T, Hv}), b = mx::random::normal({B, T, Hv});
  mx::array aLog = mx::array({0.5f, -1.0f}), dtBias = mx::array({0.1f, 0.2f});

  // The loop below pins the gate to exp(-exp(aLog[h]) * softplus(a + dtBias[h])). For h=0 and a=0:
  // softplus(0.1) ≈ 0.744, times exp(0.5) ≈ 1.649 gives 1.227, so g ≈ exp(-1.227) ≈ 0.293.
  mx::array g = computeGatedDeltaG(aLog, a, dtBias);
  std::vector<float> gv = floats(g), av = floats(a);
  for (int t = 0; t < T; ++t)
    for (int h = 0; h < Hv; ++h) {
      // With B=1 the flat index of [1,T,Hv] is t * Hv + h.
      double z = av[t * Hv + h] + (h ? 0.2 : 0.1);
      double want = std::exp(-std::exp(h ? -1.0 : 0.5) * std::log1p(std::exp(z)));
      EXPECT_NEAR(gv[t * Hv + h], want, 1e-6);
    }

  // The two calls differ only in the last flag; both paths must agree within 1e-4 and return a
  // float32 state.
  GatedDeltaResult fast = gatedDeltaUpdate(q, k, v, a, b, aLog, dtBias, std::nullopt, std::nullopt, true);
  GatedDeltaResult slow = gatedDeltaUpdate(q, k, v, a, b, aLog, dtBias, std::nullopt, std::nullopt, false);
  EXPECT_LT(worstError(fast.y, slow.y), 1e-4);
  EXPECT_LT(worstError(fast.state, slow.state), 1e-4);
  EXPECT_EQ(fast.state.dtype(), mx::float32);
  // Without a state both start from zeros.
  mx::array beta = mx::sigmoid(b);
  for (GatedDeltaForm form : {GatedDeltaForm::recurrent, GatedDeltaForm::chunked}) {
    GatedDeltaResult fresh = gatedDeltaKernel(q, k, v, g, beta, std::nullopt, std::nullopt, form);
    EXPECT_LT(worstError(fresh.y, slow.y), 1e-5);
    EXPECT_LT(worstError(fresh.state, slow.state), 1e-5);
  }

  // With bfloat16 q, k, v and a bfloat16 zero state, the read-out stays bfloat16 and the returned
  // state is float32.
  GatedDeltaResult bf = gatedDeltaUpdate(mx::astype(q, mx::bfloat16), mx::astype(k, mx::bfloat16),
                                         mx::astype(v, mx::bfloat16), a, b, aLog, dtBias,
                                         mx::zeros({B, Hv, D, D}, mx::bfloat16));
  EXPECT_EQ(bf.y.dtype(), mx::bfloat16);
  EXPECT_EQ(bf.state.dtype(), mx::float32);

  // Mismatched shapes are refused with the shapes named.
  EXPECT_THROW(gatedDeltaUpdate(q, k, mx::random::normal({B, T + 1, Hv, D}), a, b, aLog, dtBias),
               std::invalid_argument);
  // A state whose last axis is D + 1 does not match Dk = D.
  EXPECT_THROW(gatedDeltaKernel(q, k, v, g, mx::ones({B, T, Hv}), mx::zeros({B, Hv, D, D + 1})),
               std::invalid_argument);
  mx::array q2 = mx::random::normal({B, T, 2, D});
  // Three value heads with two key heads must be refused.
  EXPECT_THROW(gatedDeltaKernel(q2, q2, mx::random::normal({B, T, 3, D}), mx::ones({B, T, 3}), mx::ones({B, T, 3})),
               std::invalid_argument);
}

}  // namespace
}  // namespace orvane

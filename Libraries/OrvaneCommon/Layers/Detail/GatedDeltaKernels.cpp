// The gated delta kernels at the baseline level, and the double reference.
#include "Libraries/OrvaneCommon/Layers/Detail/GatedDeltaKernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

// Wide vector types inside one file: the calling convention note does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace orvane::detail::scalar {
// Lanes of one register, and the vectors per column block of the recurrent
// form and per tile row of the block products: what the registers hold.
#define ORVANE_GD_LANES 4
#define ORVANE_GD_COLUMN_VECTORS 2
#define ORVANE_GD_GEMM_VECTORS 2
#include "Libraries/OrvaneCommon/Layers/Detail/GatedDeltaKernels.inc"
#undef ORVANE_GD_GEMM_VECTORS
#undef ORVANE_GD_LANES
#undef ORVANE_GD_COLUMN_VECTORS
}  // namespace orvane::detail::scalar

namespace orvane::detail {

void gatedDeltaReference(const GatedDeltaArgs& a) {
  const int Dk = a.Dk, Dv = a.Dv;
  std::vector<double> S(size_t(Dv) * Dk);
  for (int b = 0; b < a.B; ++b)
    for (int hv = 0; hv < a.Hv; ++hv) {
      const int hk = hv / (a.Hv / a.Hk);
      const size_t item = (size_t(b) * a.Hv + hv) * Dv * Dk;
      float* state = a.state + item;
      for (size_t i = 0; i < S.size(); ++i) S[i] = a.stateIn ? a.stateIn[item + i] : 0.0;
      for (int t = 0; t < a.T; ++t) {
        const size_t bt = size_t(b) * a.T + t;
        float* y = a.y + (bt * a.Hv + hv) * Dv;
        if (a.mask && !a.mask[bt]) {
          for (int dv = 0; dv < Dv; ++dv) y[dv] = 0.0f;
          continue;
        }
        const float* q = a.q + (bt * a.Hk + hk) * Dk;
        const float* k = a.k + (bt * a.Hk + hk) * Dk;
        const float* v = a.v + (bt * a.Hv + hv) * Dv;
        const double g = a.g[bt * a.Hv + hv], beta = a.beta[bt * a.Hv + hv];
        for (int dv = 0; dv < Dv; ++dv) {
          double* row = &S[size_t(dv) * Dk];
          double kv = 0;
          for (int d = 0; d < Dk; ++d) kv += (row[d] *= g) * k[d];
          const double delta = (v[dv] - kv) * beta;
          double out = 0;
          for (int d = 0; d < Dk; ++d) out += (row[d] += k[d] * delta) * q[d];
          y[dv] = static_cast<float>(out);
        }
      }
      for (size_t i = 0; i < S.size(); ++i) state[i] = static_cast<float>(S[i]);
    }
}

}  // namespace orvane::detail

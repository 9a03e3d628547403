#pragma once
// Fused row kernels of the generator's residual blocks on channels-last
// float32 rows [T, C]: per-channel statistics over time, style-adaptive
// normalisation followed by the snake activation, and a biased residual add.
// Each instruction-set level compiles the same source (StyleKernels.inc).

#include <cstddef>

namespace sonarel::detail {

struct StyleKernels {
  // sum[c] += x[t, c] over rows [t0, t1) (mean pass), or (x - mean)^2 when mean is given.
  void (*columnSums)(const float* x, std::size_t t0, std::size_t t1, int C, const double* mean, double* sum);
  // y = x * scale + shift, then y + (1 / alpha) sin^2(alpha y) when alpha is given; rows [t0, t1).
  void (*normSnake)(const float* x, float* y, std::size_t t0, std::size_t t1, int C, const float* scale,
                    const float* shift, const float* alpha, const float* invAlpha);
  // y = x + t + bias[c] over rows [t0, t1).
  void (*addBias)(const float* x, const float* t, const float* bias, float* y, std::size_t t0, std::size_t t1, int C);
  // In place: y = (y + x + bias[c]) * scale over rows [t0, t1); bias may be null.
  void (*accumulate)(float* y, const float* x, const float* bias, float scale, std::size_t t0, std::size_t t1, int C);
};

// The kernels of the active instruction-set level.
const StyleKernels& styleKernels();
// The plain version, what the others are tested against.
const StyleKernels& scalarStyleKernels();

}  // namespace sonarel::detail

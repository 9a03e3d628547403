#pragma once
// Resizing of [B, C, H, W] arrays as PyTorch's interpolate does it: bicubic
// (a = -0.5, half-pixel centres or aligned corners, widened filters when
// shrinking with antialiasing) and nearest (floor mapping). Computed in
// float32 and returned in the input's type.

#include <optional>
#include <utility>

#include "Platform/Array/array.h"

namespace orvane {

// size (height, width) wins over scaleFactor (height, width); the output
// sides of a scale are truncated toward zero. Throws std::invalid_argument
// for neither, for an input that is not 4-d, or for an empty or oversized
// output.
mx::array bicubicInterpolate(const mx::array& x, std::optional<std::pair<int, int>> size,
                             std::optional<std::pair<float, float>> scaleFactor, bool alignCorners = false,
                             bool antialias = false);
mx::array bicubicInterpolate(const mx::array& x, float scaleFactor, bool alignCorners = false, bool antialias = false);

mx::array nearestInterpolate(const mx::array& x, std::optional<std::pair<int, int>> size,
                             std::optional<std::pair<float, float>> scaleFactor);
mx::array nearestInterpolate(const mx::array& x, float scaleFactor);

}  // namespace orvane

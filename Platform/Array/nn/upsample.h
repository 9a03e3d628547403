#pragma once
// Resizing of channels-last arrays [B, spatial..., C] by a float factor per
// spatial axis; each output size is floor(size * factor). Nearest takes
// source index floor(i / factor); linear (bilinear, trilinear: one axis after
// the other) samples at (i + 0.5) / factor - 0.5 clamped to the input, or at
// i * (size - 1) / (out - 1) with aligned corners.

#include <string>
#include <vector>

#include "Platform/Array/nn/module.h"

namespace mx::nn {

// One factor applies to every spatial axis; otherwise one per spatial axis.
array upsample_nearest(const array& x, const std::vector<float>& scale);
array upsample_linear(const array& x, const std::vector<float>& scale, bool align_corners = false);

class Upsample : public UnaryLayer {
 public:
  enum class Mode { nearest, linear };
  Upsample(std::vector<float> scale_factor, Mode mode = Mode::nearest, bool align_corners = false);
  Upsample(float scale_factor, Mode mode = Mode::nearest, bool align_corners = false);
  // mode "nearest" or "linear".
  Upsample(std::vector<float> scale_factor, const std::string& mode, bool align_corners = false);
  std::string name() const override { return "Upsample"; }
  // x: [B, spatial..., C]
  array operator()(const array& x) override;

 private:
  std::vector<float> scale_;
  Mode mode_;
  bool align_corners_;
};

}  // namespace mx::nn

#pragma once
// The decoder stack Kokoro and Kitten share: aligned text features, pitch and
// energy curves mixed by style-adaptive residual blocks (the last doubling
// the frame rate). Each model's decoder adds its own waveform generator.

#include <memory>
#include <vector>

#include "Platform/Array/array.h"
#include "Platform/Array/nn/module.h"

namespace sonarel {

class AdainResBlock1d;
class WeightNormedConv;

class StyleDecoderStack : public mx::nn::Module {
 protected:
  // Registers the blocks under the checkpoint's names: "encode", "decode",
  // "F0_conv", "N_conv", "asr_res". `inner` is the width of the mixing
  // blocks, `output` that of the last (upsampling) one.
  StyleDecoderStack(int hidden, int style, int asrRes, int inner, int output);

  // asr: [1, H, T], f0Curve and n: [1, 2T], s: [1, style] -> [1, output, 2T].
  mx::array features(const mx::array& asr, const mx::array& f0Curve, const mx::array& n, const mx::array& s) const;

 private:
  std::shared_ptr<AdainResBlock1d> encode_;
  std::vector<std::shared_ptr<AdainResBlock1d>> decode_;
  std::shared_ptr<WeightNormedConv> f0Conv_, nConv_;
  std::vector<std::shared_ptr<WeightNormedConv>> asrRes_;
};

}  // namespace sonarel

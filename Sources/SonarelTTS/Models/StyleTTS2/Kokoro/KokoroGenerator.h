#pragma once
// iSTFTNet vocoder: transposed-convolution upsampling stages fed with a
// harmonic excitation analysed by a short STFT, style-adaptive residual
// banks, and an inverse STFT from predicted log-magnitude and phase.

#include <memory>
#include <string>
#include <vector>

#include "Platform/Array/array.h"
#include "Platform/Array/nn/module.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Kokoro/KokoroSTFT.h"

namespace mx::nn {
class Conv1d;
}

namespace sonarel {

struct ISTFTNetConfig;
class SourceModule;
class AdaINResBlock1;
class WeightNormedConv;

class KokoroGenerator : public mx::nn::Module {
 public:
  // The configuration must have passed ISTFTNetConfig::validate.
  KokoroGenerator(int styleDim, const ISTFTNetConfig& config);
  std::string name() const override { return "KokoroGenerator"; }

  // x: [1, C, T], s: [1, styleDim], f0: [1, T] in Hz -> [1, 1, T * upsampleScale()].
  mx::array operator()(const mx::array& x, const mx::array& s, const mx::array& f0) const;

  // Output samples per input frame: the product of the rates times the hop.
  int upsampleScale() const { return upsampleScale_; }
  int numKernels() const { return numKernels_; }
  int numUpsamples() const { return numUpsamples_; }
  const KokoroSTFT& stft() const { return stftModule_; }
  SourceModule& source() const { return *mSource_; }

 private:
  int numKernels_, numUpsamples_, postNFft_, upsampleScale_;
  KokoroSTFT stftModule_;
  std::shared_ptr<SourceModule> mSource_;
  std::vector<std::shared_ptr<mx::nn::Conv1d>> noiseConvs_;
  std::vector<std::shared_ptr<AdaINResBlock1>> noiseRes_;
  std::vector<std::shared_ptr<WeightNormedConv>> ups_;
  std::vector<std::shared_ptr<AdaINResBlock1>> resblocks_;
  std::shared_ptr<WeightNormedConv> convPost_;
};

}  // namespace sonarel

#pragma once
// Kitten's iSTFTNet vocoder: Kokoro's stages and weight keys, with its own
// analysis (symmetric Hann window, hop 5) and frame-by-frame overlap-add synthesis.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Array/array.h"
#include "Platform/Array/nn/module.h"

namespace mx::nn {
class Conv1d;
}

namespace sonarel {

struct ISTFTNetConfig;
class SourceModule;
class AdaINResBlock1;
class WeightNormedConv;

// Hop of both of Kitten's transforms, whatever the configuration says.
inline constexpr int kKittenStftHop = 5;

// x: [B, samples] or [samples] -> (magnitude, phase), each [B, n / 2 + 1, frames].
std::pair<mx::array, mx::array> kittenStftForward(const mx::array& x, int nFft);
// magnitude, phase: [B, n / 2 + 1, frames] -> [B, 1, samples].
mx::array kittenIstftInverse(const mx::array& magnitude, const mx::array& phase, int nFft);

class KittenGenerator : public mx::nn::Module {
 public:
  // The configuration must have passed ISTFTNetConfig::validate.
  KittenGenerator(int styleDim, const ISTFTNetConfig& config);
  std::string name() const override { return "KittenGenerator"; }

  // x: [1, C, T], s: [1, styleDim], f0: [1, T] in Hz -> [1, 1, T * upsampleScale()].
  mx::array operator()(const mx::array& x, const mx::array& s, const mx::array& f0) const;

  std::pair<mx::array, mx::array> stftForward(const mx::array& x) const { return kittenStftForward(x, postNFft_); }
  mx::array istftInverse(const mx::array& magnitude, const mx::array& phase) const {
    return kittenIstftInverse(magnitude, phase, postNFft_);
  }

  int upsampleScale() const { return upsampleScale_; }
  int numKernels() const { return numKernels_; }
  int numUpsamples() const { return numUpsamples_; }
  int postNFft() const { return postNFft_; }

 private:
  int numKernels_, numUpsamples_, postNFft_, upsampleScale_;
  std::shared_ptr<SourceModule> mSource_;
  std::vector<std::shared_ptr<mx::nn::Conv1d>> noiseConvs_;
  std::vector<std::shared_ptr<AdaINResBlock1>> noiseRes_;
  std::vector<std::shared_ptr<WeightNormedConv>> ups_;
  std::vector<std::shared_ptr<AdaINResBlock1>> resblocks_;
  std::shared_ptr<WeightNormedConv> convPost_;
};

}  // namespace sonarel

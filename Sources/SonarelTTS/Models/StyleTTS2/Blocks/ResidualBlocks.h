#pragma once
// Style-adaptive residual blocks of the decoder (AdainResBlock1d) and the
// waveform generator (AdaINResBlock1, snake activations).

#include <memory>
#include <string>
#include <vector>

#include "Platform/Array/array.h"
#include "Platform/Array/nn/module.h"

namespace mx::nn {
class Dropout;
}

namespace sonarel {

class WeightNormedConv;
class AdaIN1d;
class UpSample1d;

// Applies a convolution to [B, C, T] features through channels-last axes.
mx::array convChannelsFirst(const WeightNormedConv& conv, const mx::array& x, bool transposed = false);

// In place: y = (y + x + bias) * scale; y: [B, T, C] float32, row-contiguous and
// owned by the caller alone (a fresh op result); bias [C] optional.
void accumulateChannelsLast(mx::array& y, const mx::array& x, const mx::array* bias = nullptr, float scale = 1.0f);

class AdainResBlock1d : public mx::nn::Module {
 public:
  AdainResBlock1d(int dimIn, int dimOut, int styleDim, bool upsample, float dropoutP);
  std::string name() const override { return "AdainResBlock1d"; }

  // x: [B, dimIn, T] -> [B, dimOut, T] (2T when upsampling).
  mx::array shortcut(const mx::array& x) const;
  mx::array residual(const mx::array& x, const mx::array& s) const;
  mx::array operator()(const mx::array& x, const mx::array& s) const;
  // "upsample" or "none".
  const std::string& upsampleType() const { return upsampleType_; }

 private:
  int dimIn_;
  std::string upsampleType_;
  std::shared_ptr<WeightNormedConv> conv1_, conv2_;
  std::shared_ptr<AdaIN1d> norm1_, norm2_;
  std::shared_ptr<UpSample1d> upsample_;
  std::shared_ptr<mx::nn::Dropout> dropout_;
  std::shared_ptr<WeightNormedConv> conv1x1_;
  std::shared_ptr<WeightNormedConv> pool_;
};

class AdaINResBlock1 : public mx::nn::Module {
 public:
  // Needs at least three dilations.
  AdaINResBlock1(int channels, int kernelSize, const std::vector<int>& dilation, int styleDim);
  std::string name() const override { return "AdaINResBlock1"; }
  // x: [B, C, T], s: [B, styleDim] -> [B, C, T].
  mx::array operator()(const mx::array& x, const mx::array& s) const;
  // The same on channels-last features: x: [B, T, C] -> [B, T, C].
  mx::array forwardChannelsLast(const mx::array& x, const mx::array& s) const;

 private:
  std::vector<std::shared_ptr<WeightNormedConv>> convs1_, convs2_;
  std::vector<std::shared_ptr<AdaIN1d>> adain1_, adain2_;
  mx::nn::Parameter alpha1_[3];
  mx::nn::Parameter alpha2_[3];
};

}  // namespace sonarel

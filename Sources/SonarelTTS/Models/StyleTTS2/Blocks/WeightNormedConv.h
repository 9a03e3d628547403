#pragma once
// Weight-normalised 1-D convolution (kernel rebuilt from direction and
// magnitude on every call), nearest-neighbour time doubling and linear
// resampling of the last axis.

#include <optional>
#include <string>

#include "Platform/Array/array.h"
#include "Platform/Array/nn/module.h"

namespace sonarel {

// v / (||v|| + 1e-7) * g, the norm over every axis but `dim`.
mx::array weightNorm(const mx::array& v, const mx::array& g, int dim);

// x: [B, C, L] -> [B, C, size]; linear, half-pixel centres.
mx::array interpolate1d(const mx::array& x, int size);

class WeightNormedConv : public mx::nn::Module {
 public:
  enum class ConvOp { conv1d, convTranspose1d };

  // weight_v: [outChannels, kernelSize, inChannels]; weight_g: [outChannels, 1, 1].
  WeightNormedConv(int inChannels, int outChannels, int kernelSize, int stride, int padding, int dilation,
                   int groups, bool bias, bool encode);

  std::string name() const override { return "WeightNormedConv"; }

  // x: [B, T, C] channels-last.
  mx::array operator()(const mx::array& x, ConvOp op = ConvOp::conv1d) const;
  // The rebuilt kernel as applied to an input of `inputChannels` channels
  // (axes reversed for an upsampling layer's (in, k, out) direction).
  mx::array kernel(int inputChannels) const;

  mx::nn::Parameter& weight_g() { return weightG_; }
  mx::nn::Parameter& weight_v() { return weightV_; }
  mx::nn::Parameter& bias() { return bias_; }
  const mx::nn::Parameter& bias() const { return bias_; }

  int stride() const { return stride_; }
  int padding() const { return padding_; }
  int dilation() const { return dilation_; }
  int groups() const { return groups_; }

 private:
  int stride_, padding_, dilation_, groups_;
  bool encode_;
  mx::nn::Parameter weightG_;
  mx::nn::Parameter weightV_;
  mx::nn::Parameter bias_;
};

class UpSample1d : public mx::nn::Module {
 public:
  explicit UpSample1d(std::string layerType) : layerType_(std::move(layerType)) {}
  std::string name() const override { return "UpSample1d"; }
  const std::string& layerType() const { return layerType_; }
  // x: [B, T, C] -> [B, 2T, C] unless the type is "none".
  mx::array operator()(const mx::array& x) const;

 private:
  std::string layerType_;
};

}  // namespace sonarel

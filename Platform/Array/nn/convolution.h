#pragma once
// Convolution layers, channels-last. weight: [out, k..., in / groups]
// ("weight"), bias: [out] ("bias"), both uniform in +-sqrt(1 / fan_in) with
// fan_in = in / groups * prod(k), deferred until read.

#include <optional>
#include <string>
#include <utility>

#include "Platform/Array/nn/module.h"

namespace mx::nn {

class Conv1d : public UnaryLayer {
 public:
  Conv1d(int in_channels, int out_channels, int kernel_size, int stride = 1, int padding = 0, int dilation = 1,
         int groups = 1, bool bias = true);
  std::string name() const override { return "Conv1d"; }
  // x: [B, T, in] -> [B, Tout, out]
  array operator()(const array& x) override;

  const array& weight() const { return weight_.value(); }
  std::optional<array> bias() const { return bias_.optional(); }

 private:
  Parameter weight_;
  Parameter bias_;
  int stride_, padding_, dilation_, groups_;
};

class ConvTranspose1d : public UnaryLayer {
 public:
  ConvTranspose1d(int in_channels, int out_channels, int kernel_size, int stride = 1, int padding = 0,
                  int dilation = 1, int output_padding = 0, int groups = 1, bool bias = true);
  std::string name() const override { return "ConvTranspose1d"; }
  // x: [B, T, in] -> [B, (T - 1) * stride - 2 * padding + dilation * (k - 1) + output_padding + 1, out]
  array operator()(const array& x) override;

  const array& weight() const { return weight_.value(); }
  std::optional<array> bias() const { return bias_.optional(); }

 private:
  Parameter weight_;
  Parameter bias_;
  int stride_, padding_, dilation_, output_padding_, groups_;
};

class Conv2d : public UnaryLayer {
 public:
  Conv2d(int in_channels, int out_channels, std::pair<int, int> kernel_size, std::pair<int, int> stride = {1, 1},
         std::pair<int, int> padding = {0, 0}, std::pair<int, int> dilation = {1, 1}, int groups = 1,
         bool bias = true);
  std::string name() const override { return "Conv2d"; }
  // x: [B, H, W, in] -> [B, Hout, Wout, out]
  array operator()(const array& x) override;

  const array& weight() const { return weight_.value(); }
  std::optional<array> bias() const { return bias_.optional(); }

 private:
  Parameter weight_;
  Parameter bias_;
  std::pair<int, int> stride_, padding_, dilation_;
  int groups_;
};

class ConvTranspose2d : public UnaryLayer {
 public:
  ConvTranspose2d(int in_channels, int out_channels, std::pair<int, int> kernel_size,
                  std::pair<int, int> stride = {1, 1}, std::pair<int, int> padding = {0, 0},
                  std::pair<int, int> dilation = {1, 1}, std::pair<int, int> output_padding = {0, 0},
                  int groups = 1, bool bias = true);
  std::string name() const override { return "ConvTranspose2d"; }
  // x: [B, H, W, in] -> [B, Hout, Wout, out]
  array operator()(const array& x) override;

  const array& weight() const { return weight_.value(); }
  std::optional<array> bias() const { return bias_.optional(); }

 private:
  Parameter weight_;
  Parameter bias_;
  std::pair<int, int> stride_, padding_, dilation_, output_padding_;
  int groups_;
};

}  // namespace mx::nn

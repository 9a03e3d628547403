#pragma once
// Linear layers: y = x W^T + b, and the same with W packed by quantize.

#include <optional>
#include <utility>

#include "Platform/Array/nn/module.h"
#include "Platform/Array/nn/quantize.h"

namespace mx::nn {

class Identity : public UnaryLayer {
 public:
  array operator()(const array& x) override { return x; }
};

// weight: [output_dims, input_dims] ("weight"); bias: [output_dims] ("bias").
// Both start uniform in +-sqrt(1/input_dims), deferred until read.
class Linear : public UnaryLayer, public Quantizable {
 public:
  Linear(int input_dims, int output_dims, bool bias = true);
  explicit Linear(array weight, std::optional<array> bias = std::nullopt);

  // x: [..., input_dims] -> [..., output_dims]
  array operator()(const array& x) override;
  using Quantizable::to_quantized;
  ModulePtr to_quantized(int group_size, int bits, QuantizationMode mode) override;

  const array& weight() const { return weight_.value(); }
  std::optional<array> bias() const { return bias_.optional(); }
  Parameter& weight_parameter() { return weight_; }
  Parameter& bias_parameter() { return bias_; }
  const Parameter& weight_parameter() const { return weight_; }
  const Parameter& bias_parameter() const { return bias_; }
  // (output_dims, input_dims) of the unquantized map.
  virtual std::pair<int, int> shape() const;

 protected:
  struct NoInit {};
  explicit Linear(NoInit);

  Parameter weight_;
  Parameter bias_;
};

// weight: packed uint32 [output_dims, input_dims * bits / 32]; scales and
// (affine only) biases [output_dims, input_dims / group_size]; optional
// "bias" [output_dims] and, for nvfp4, an optional "global_scale".
// Quantized layers are frozen: they train no parameters of their own.
class QuantizedLinear : public Linear, public Quantized {
 public:
  QuantizedLinear(int input_dims, int output_dims, bool bias = true, int group_size = 64, int bits = 4,
                  QuantizationMode mode = QuantizationMode::affine);
  // Quantizes `source`'s weight (lazily while it is still deferred).
  QuantizedLinear(const Linear& source, int group_size = 64, int bits = 4,
                  QuantizationMode mode = QuantizationMode::affine);
  // From packed parts, as quantize returns them.
  QuantizedLinear(array weight, array scales, std::optional<array> biases, std::optional<array> bias, int group_size,
                  int bits, QuantizationMode mode = QuantizationMode::affine,
                  std::optional<array> global_scale = std::nullopt);

  array operator()(const array& x) override;
  // Unfreezing leaves the quantized parts frozen.
  void unfreeze(bool recursive = true, const std::optional<std::vector<std::string>>& keys = std::nullopt,
                bool strict = false) override;
  std::pair<int, int> shape() const override;

  const array& scales() const { return scales_.value(); }
  std::optional<array> biases() const { return biases_.optional(); }
  std::optional<array> global_scale() const { return global_scale_.optional(); }
  Parameter& scales_parameter() { return scales_; }
  Parameter& biases_parameter() { return biases_; }
  Parameter& global_scale_parameter() { return global_scale_; }
  int group_size() const { return group_size_; }
  int bits() const { return bits_; }
  QuantizationMode mode() const { return mode_; }

 private:
  void register_quantized();

  Parameter scales_;
  Parameter biases_;
  Parameter global_scale_;
  int group_size_;
  int bits_;
  QuantizationMode mode_;
};

}  // namespace mx::nn

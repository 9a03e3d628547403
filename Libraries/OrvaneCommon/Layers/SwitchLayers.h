#pragma once
// Mixture-of-experts layers that hold every expert of a block in one stacked
// array and run the chosen ones with gathered matrix products: one linear map
// per expert (plain and quantized), the gated expert network built from three
// of them (or from a joint gate-and-up map), the token sort that gives each
// expert one contiguous run, and the router-weighted sum of expert outputs.

#include <functional>
#include <optional>
#include <string>
#include <tuple>

#include "Platform/Array/array.h"
#include "Platform/Array/nn/module.h"
#include "Platform/Array/nn/quantize.h"

namespace orvane {

// weight: [numExperts, outputDims, inputDims] ("weight"); bias:
// [numExperts, outputDims] ("bias", when asked for).
class SwitchLinear : public mx::nn::Module, public mx::nn::Quantizable {
 public:
  // weight uniform in +-sqrt(1 / inputDims), float32, made on first read; bias zeros.
  SwitchLinear(int inputDims, int outputDims, int numExperts, bool bias = true);
  SwitchLinear(int inputDims, int outputDims, int numExperts, mx::array weight, std::optional<mx::array> bias);

  // x: [..., M, inputDims] with batch axes broadcasting against indices [...];
  // returns [broadcast..., M, outputDims], entry i through expert indices[i].
  // sortedIndices promises non-decreasing indices.
  virtual mx::array operator()(const mx::array& x, const mx::array& indices, bool sortedIndices = false);

  using mx::nn::Quantizable::to_quantized;
  mx::nn::ModulePtr to_quantized(int groupSize, int bits, mx::QuantizationMode mode) override;
  std::string name() const override { return "SwitchLinear"; }

  const mx::array& weight() const { return weight_.value(); }
  std::optional<mx::array> bias() const { return bias_.optional(); }
  mx::nn::Parameter& weightParameter() { return weight_; }
  const mx::nn::Parameter& weightParameter() const { return weight_; }
  const mx::nn::Parameter& biasParameter() const { return bias_; }
  bool hasBias() const { return bias_.has_value(); }
  int inputDims() const { return inputDims_; }
  int outputDims() const { return outputDims_; }
  int numExperts() const { return numExperts_; }

 protected:
  struct NoInit {};
  SwitchLinear(NoInit, int inputDims, int outputDims, int numExperts);
  // bias[indices] broadcast over the rows of y.
  mx::array addBias(mx::array y, const mx::array& indices) const;

  mx::nn::Parameter weight_;
  mx::nn::Parameter bias_;
  int inputDims_;
  int outputDims_;
  int numExperts_;
};

// weight: packed [numExperts, outputDims, inputDims * bits / 32]; "scales" and
// (affine) "biases", the quantization offsets, [numExperts, outputDims,
// inputDims / groupSize]. Frozen: it trains no parameters.
class QuantizedSwitchLinear : public SwitchLinear, public mx::nn::Quantized {
 public:
  // Quantizes source's weight (when it is still unmade, only once read) and
  // keeps its bias.
  QuantizedSwitchLinear(const SwitchLinear& source, int groupSize, int bits,
                        mx::QuantizationMode mode = mx::QuantizationMode::affine);

  mx::array operator()(const mx::array& x, const mx::array& indices, bool sortedIndices = false) override;
  std::string name() const override { return "QuantizedSwitchLinear"; }

  const mx::array& scales() const { return scales_.value(); }
  std::optional<mx::array> biases() const { return biases_.optional(); }
  int groupSize() const { return groupSize_; }
  int bits() const { return bits_; }
  mx::QuantizationMode mode() const { return mode_; }

 private:
  mx::nn::Parameter scales_;
  mx::nn::Parameter biases_;
  int groupSize_;
  int bits_;
  mx::QuantizationMode mode_;
};

using ExpertActivation = std::function<mx::array(const mx::array&)>;
using ExpertActivationProduct = std::function<mx::array(const mx::array&, const mx::array&)>;

// silu(gate) * up, compiled once for every shape.
mx::array compiledSiluProduct(const mx::array& gate, const mx::array& up);
// y: [..., k, D], w: [..., k] -> [..., D]: sum over k of y * w.
mx::array weightedExpertSum(const mx::array& y, const mx::array& w);

struct GatherSortResult {
  mx::array rows;           // [N * k, ..., D]: the token row of each assignment, by expert
  mx::array sortedIndices;  // [N * k]
  mx::array inverseOrder;   // [N * k]: position of each assignment in the sorted order
};
// x: [N, ..., D] token rows; indices: [N..., k] expert numbers.
GatherSortResult gatherSort(const mx::array& x, const mx::array& indices);
// x[invOrder], its first axis unflattened to `shape` when given.
mx::array scatterUnsort(const mx::array& x, const mx::array& invOrder,
                        const std::optional<mx::Shape>& shape = std::nullopt);

// sortedOutputs: [N * 8, D] bfloat16 (D a multiple of 64), inverseOrder:
// [N * 8] uint32, weights: [N, 8] bfloat16 -> [N, D] bfloat16. For each
// token, slot by slot, adds bfloat16(output * weight) into a bfloat16 sum:
// the rounding of the unfused multiply-then-reduce. Other input throws.
mx::array weightedExpertUnsort(const mx::array& sortedOutputs, const mx::array& inverseOrder,
                               const mx::array& weights);

// The gated expert network: down(activation(gate(x)) * up(x)) per chosen expert.
class SwitchGLU : public mx::nn::Module {
 public:
  // silu, with the compiled silu product.
  SwitchGLU(int inputDims, int hiddenDims, int numExperts, bool bias = false);
  SwitchGLU(int inputDims, int hiddenDims, int numExperts, ExpertActivation activation, bool bias = false);

  // x: [..., inputDims], indices: [..., k] -> [..., k, inputDims].
  virtual mx::array operator()(const mx::array& x, const mx::array& indices);
  // weights: [..., k] -> [..., inputDims], the weighted sum of the k outputs.
  mx::array callAndWeightedReduce(const mx::array& x, const mx::array& indices, const mx::array& weights,
                                  bool fuseSortedReduction = true);
  // Whether the one-pass unsort-and-sum serves this call: bfloat16 [N, D]
  // with D % 64 == 0, uint32 [N, 8] indices with at least 64 entries,
  // bfloat16 weights, three bias-free QuantizedSwitchLinear projections and
  // no trainable parameters.
  bool supportsDirectWeightedReduction(const mx::array& x, const mx::array& indices, const mx::array& weights) const;

  std::string name() const override { return "SwitchGLU"; }
  std::shared_ptr<SwitchLinear> gateProj, upProj, downProj;
  int inputDims() const { return inputDims_; }
  int hiddenDims() const { return hiddenDims_; }
  int numExperts() const { return numExperts_; }

 protected:
  // Hooks around the expert products; both return their argument here.
  virtual mx::array transformInput(const mx::array& x) { return x; }
  virtual mx::array transformHidden(const mx::array& h) { return h; }

 private:
  // The expert outputs and, when the assignments were sorted, the inverse order.
  std::pair<mx::array, std::optional<mx::array>> projectExperts(const mx::array& x, const mx::array& indices);

  int inputDims_;
  int hiddenDims_;
  int numExperts_;
  ExpertActivation activation_;
  std::optional<ExpertActivationProduct> activationProduct_;
};

// The same network with gate and up stored as one [2 * hiddenDims] map
// ("gate_up_proj"): its first half is the gate, the second the up value.
class FusedGateUpSwitchGLU : public mx::nn::Module {
 public:
  FusedGateUpSwitchGLU(int inputDims, int hiddenDims, int numExperts, bool bias = false);
  FusedGateUpSwitchGLU(int inputDims, int hiddenDims, int numExperts, ExpertActivation activation,
                       bool bias = false);
  mx::array operator()(const mx::array& x, const mx::array& indices);
  std::string name() const override { return "FusedGateUpSwitchGLU"; }

  std::shared_ptr<SwitchLinear> gateUpProj, downProj;

 private:
  int inputDims_;
  int hiddenDims_;
  int numExperts_;
  ExpertActivation activation_;
  std::optional<ExpertActivationProduct> activationProduct_;
};

}  // namespace orvane

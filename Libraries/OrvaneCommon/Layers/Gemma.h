#pragma once
// Pieces the Gemma families share: RMS normalisation with the weight stored
// as an offset from 1, a float16-safe residual addition, the keys and values
// a Gemma 4 layer hands to the layers that share them, and the logit soft-cap.

#include <optional>
#include <variant>

#include "Platform/Array/array.h"
#include "Platform/Array/nn/module.h"
#include "Platform/Array/quantized.h"

namespace orvane {

namespace Gemma {

// weight: [dimensions] float32, ones when built ("weight"); scales by 1 + weight.
class RMSNorm : public mx::nn::UnaryLayer {
 public:
  explicit RMSNorm(int dimensions, float eps = 1e-6f);
  // x: [..., dimensions]
  mx::array operator()(const mx::array& x) override;
  std::string name() const override { return "RMSNorm"; }

  const mx::array& weight() const { return weight_.value(); }
  mx::nn::Parameter& weightParameter() { return weight_; }
  float eps() const { return eps_; }

 private:
  mx::nn::Parameter weight_;
  float eps_;
};

// x + y; for float16 x the sum is formed in float32 and clipped to the
// largest finite float16 magnitude, so it never overflows to infinity.
mx::array clipResidual(const mx::array& x, const mx::array& y);

}  // namespace Gemma

// A quantized key or value tensor as the quantized cache holds it.
struct QuantizedTensor {
  mx::array weights;  // packed, [..., sequence, headDim * bits / 32]
  mx::array scales;
  std::optional<mx::array> biases;
};

// The keys and values a Gemma 4 layer shares; copying shares the arrays.
struct Gemma4SharedKVState {
  struct Regular {
    mx::array keys;    // [batch, kvHeads, sequence, headDim]
    mx::array values;  // [batch, kvHeads, sequence, headDim]
  };
  struct Quantized {
    QuantizedTensor keys;
    QuantizedTensor values;
    int groupSize = 64;
    int bits = 8;
    mx::QuantizationMode mode = mx::QuantizationMode::affine;
  };
  std::variant<Regular, Quantized> value;

  // Tokens held (axis 2 of the keys, or axis -2 of the packed keys).
  int sequenceLength() const;
};

// tanh(logits / cap) * cap. A float32 cap takes the compiled form, with
// float16/bfloat16 logits computed (and returned) in float32; any other cap
// type computes on the arrays as given.
mx::array gemma4LogitSoftcap(const mx::array& logits, const mx::array& cap);

}  // namespace orvane

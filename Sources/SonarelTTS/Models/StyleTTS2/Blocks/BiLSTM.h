#pragma once
// Single-layer bidirectional LSTM; gate order input, forget, candidate, output.

#include <string>

#include "Platform/Array/array.h"
#include "Platform/Array/nn/module.h"

namespace sonarel {

class BiLSTM : public mx::nn::Module {
 public:
  BiLSTM(int inputSize, int hiddenSize);
  std::string name() const override { return "BiLSTM"; }

  // x: [B, T, in] or [T, in] -> [B, T, 2H] (forward states, then backward).
  mx::array operator()(const mx::array& x) const;
  // x: [B, T, in] -> [B, T, H].
  mx::array forwardDirection(const mx::array& x) const;
  mx::array backwardDirection(const mx::array& x) const;

  int inputSize() const { return inputSize_; }
  int hiddenSize() const { return hiddenSize_; }

 private:
  // Composed from array ops, step by step (any dtype).
  mx::array direction(const mx::array& x, bool reverse) const;
  // float32: one input product per direction, recurrence on host buffers.
  mx::array fused(const mx::array& x) const;

  int inputSize_, hiddenSize_;
  mx::nn::Parameter wxForward_, whForward_, biasIhForward_, biasHhForward_;
  mx::nn::Parameter wxBackward_, whBackward_, biasIhBackward_, biasHhBackward_;
};

}  // namespace sonarel

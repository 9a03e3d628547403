#pragma once
// Recurrent layers.

#include <optional>
#include <utility>

#include "Platform/Array/nn/module.h"

namespace mx::nn {

// "Wx" [4H, input], "Wh" [4H, H], "bias" [4H]; gates in the order i, f, g, o:
// c' = sigmoid(f) c + sigmoid(i) tanh(g), h' = sigmoid(o) tanh(c').
class LSTM : public Module {
 public:
  LSTM(int input_size, int hidden_size, bool bias = true);

  // x: [B, L, input] or [L, input]; hidden, cell: [B, H] or [H].
  // Returns every step's hidden and cell states: [B, L, H] each.
  std::pair<array, array> operator()(const array& x, const std::optional<array>& hidden = std::nullopt,
                                     const std::optional<array>& cell = std::nullopt);
  int hidden_size() const { return hidden_size_; }

 private:
  Parameter Wx_;
  Parameter Wh_;
  Parameter bias_;
  int hidden_size_;
};

}  // namespace mx::nn

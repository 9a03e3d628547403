/*
 * Runs a single-layer LSTM one step at a time. The input projection for all steps is a single
 * matmul. Each step then adds the hidden projection, splits the four gate blocks and updates the
 * cell and hidden states. Weights and bias are drawn uniformly from [-1/sqrt(H), 1/sqrt(H)].
 */
#include "Platform/Array/nn/recurrent.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Array/Detail/layout.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/random.h"

namespace mx::nn {

LSTM::LSTM(int input_size, int hidden_size, bool bias) : hidden_size_(hidden_size) {
  if (input_size <= 0 || hidden_size <= 0)
    throw std::invalid_argument("[LSTM] Sizes must be positive, got input " + std::to_string(input_size) +
                                " and hidden " + std::to_string(hidden_size) + ".");
  register_parameter("Wx", Wx_);
  register_parameter("Wh", Wh_);
  register_parameter("bias", bias_);
  // For H = 256 the bound is 1/16 = 0.0625.
  const double scale = 1.0 / std::sqrt(double(hidden_size));
  auto uniform = [scale](Shape shape) {
    return [scale, shape] { return random::uniform(-scale, scale, shape, float32); };
  };
  const int H4 = 4 * hidden_size;
  Wx_.defer({H4, input_size}, float32, uniform({H4, input_size}));
  Wh_.defer({H4, hidden_size}, float32, uniform({H4, hidden_size}));
  if (bias) bias_.defer({H4}, float32, uniform({H4}));
}

std::pair<array, array> LSTM::operator()(const array& x, const std::optional<array>& hidden,
                                         const std::optional<array>& cell) {
  // The expected input width is the column count of Wx.
  const int input = Wx_.shape()[1];
  if (x.ndim() < 2 || x.ndim() > 3 || x.shape(-1) != input)
    throw std::invalid_argument("[LSTM] Expected [batch, length, " + std::to_string(input) + "] or [length, " +
                                std::to_string(input) + "] but got " + mx::detail::shape_string(x.shape()) + ".");
  // The input projection of every step at once: [..., L, 4H]
  array xp = matmul(x, transpose(Wx_.value()));
  // The [4H] bias broadcasts from the right over every step of xp.
  if (bias_.has_value()) xp = xp + bias_.value();
  const array wh_t = transpose(Wh_.value());
  const int L = x.shape(-2);
  const int nd = xp.ndim();
  std::optional<array> h = hidden, c = cell;
  std::vector<array> hs, cs;
  hs.reserve(size_t(L));
  cs.reserve(size_t(L));
  for (int t = 0; t < L; ++t) {
    // Selects step t on the length axis: for xp [B, L, 4H] at t = 2, start is {0, 2, 0} and stop
    // is {B, 3, 4H}, and squeeze leaves [B, 4H].
    Shape start(nd, 0), stop = xp.shape();
    start[nd - 2] = t;
    stop[nd - 2] = t + 1;
    array gates = squeeze(slice(xp, start, stop), nd - 2);
    // Without an initial hidden state the recurrent term is skipped, as if h were zero. For
    // unbatched input, h [H] times wh_t [H, 4H] gives [4H].
    if (h) gates = gates + matmul(*h, wh_t);
    const auto parts = split(gates, 4, -1);
    const array i = sigmoid(parts[0]), f = sigmoid(parts[1]), g = tanh(parts[2]), o = sigmoid(parts[3]);
    // A missing cell likewise makes the f * c term vanish on the first step.
    c = c ? f * *c + i * g : i * g;
    h = o * tanh(*c);
    hs.push_back(*h);
    cs.push_back(*c);
  }
  // Stacking on axis -2 puts the length axis back before H.
  return {stack(hs, -2), stack(cs, -2)};
}

}  // namespace mx::nn

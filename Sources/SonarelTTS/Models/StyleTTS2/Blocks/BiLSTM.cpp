/*
 * Implements the bidirectional LSTM, with a fused float32 path and a general path built from array
 * ops. Both paths project every time step's input through Wx plus the two summed biases in one
 * product. They then run the recurrence one step at a time from a zero hidden and cell state. The
 * fused path writes forward states into the first H channels and backward states into the last H
 * channels of one [B, T, 2H] buffer. The general path builds each direction separately and
 * concatenates them.
 */
#include "Sources/SonarelTTS/Models/StyleTTS2/Blocks/BiLSTM.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include <cblas.h>

#include "Platform/Array/ops.h"
#include "Platform/Array/random.h"

namespace sonarel {

BiLSTM::BiLSTM(int inputSize, int hiddenSize) : inputSize_(inputSize), hiddenSize_(hiddenSize) {
  if (inputSize <= 0 || hiddenSize <= 0) throw std::invalid_argument("[BiLSTM] Sizes must be positive.");
  // Every weight and bias is drawn from U(-k, k) with k = 1/sqrt(H); for H = 256 that gives k =
  // 0.0625. defer receives a generator lambda rather than a ready array.
  const float k = 1.0f / std::sqrt(float(hiddenSize));
  auto init = [k](mx::nn::Parameter& p, mx::Shape shape) {
    p.defer(shape, mx::float32, [k, shape] { return mx::random::uniform(-k, k, shape, mx::float32); });
  };
  // The four gates are stacked along the rows, so each weight has 4H rows, in the order input,
  // forget, candidate, output.
  const int g = 4 * hiddenSize;
  init(wxForward_, {g, inputSize});
  init(whForward_, {g, hiddenSize});
  init(biasIhForward_, {g});
  init(biasHhForward_, {g});
  init(wxBackward_, {g, inputSize});
  init(whBackward_, {g, hiddenSize});
  init(biasIhBackward_, {g});
  init(biasHhBackward_, {g});
  register_parameter("Wx_forward", wxForward_);
  register_parameter("Wh_forward", whForward_);
  register_parameter("bias_ih_forward", biasIhForward_);
  register_parameter("bias_hh_forward", biasHhForward_);
  register_parameter("Wx_backward", wxBackward_);
  register_parameter("Wh_backward", whBackward_);
  register_parameter("bias_ih_backward", biasIhBackward_);
  register_parameter("bias_hh_backward", biasHhBackward_);
}

mx::array BiLSTM::operator()(const mx::array& x0) const {
  // A [T, in] input becomes a batch of one, and the result stays [1, T, 2H].
  const mx::array x = x0.ndim() == 2 ? mx::expand_dims(x0, 0) : x0;
  if (x.ndim() != 3 || x.shape(-1) != inputSize_)
    throw std::invalid_argument("[BiLSTM] Expected (batch, time, " + std::to_string(inputSize_) + ") input.");
  // The fused path reads raw float pointers, so a non-float32 input or forward weight sends the
  // call to the array-op path.
  if (x.dtype() != mx::float32 || wxForward_.value().dtype() != mx::float32 || whForward_.value().dtype() != mx::float32)
    return mx::concatenate({forwardDirection(x), backwardDirection(x)}, -1);
  return fused(x);
}

namespace {

inline float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

}  // namespace

mx::array BiLSTM::fused(const mx::array& x) const {
  // x: [B, T, in] float32 -> [B, T, 2H]. Input gates of all steps in one
  // product per direction, then the recurrence on host buffers.
  const int B = x.shape(0), T = x.shape(1), H = hiddenSize_, G = 4 * H;
  // Written straight into an allocator buffer (reused across calls, no copy).
  mx::array result = mx::array::empty({B, T, 2 * H}, mx::float32);
  float* outp = result.data<float>();
  // g holds one step's 4H gate pre-activations. h and c are the running states and are reset for
  // each batch row and each direction.
  std::vector<float> g(G), h(H), c(H);
  for (const bool reverse : {false, true}) {
    const mx::array& wx = reverse ? wxBackward_.value() : wxForward_.value();
    // sgemv walks Wh as a dense row-major [4H, H] matrix with leading dimension H, so it must be
    // contiguous.
    const mx::array wh = mx::contiguous(reverse ? whBackward_.value() : whForward_.value());
    const mx::array bias = reverse ? mx::add(biasIhBackward_.value(), biasHhBackward_.value())
                                   : mx::add(biasIhForward_.value(), biasHhForward_.value());
    // This is bias + x Wx^T for all B*T steps at once. It is made contiguous so that step (b, t)
    // starts at offset (b*T + t)*4H.
    const mx::array xp = mx::contiguous(mx::addmm(bias, x, mx::transpose(wx), 1.0f, 1.0f));  // [B, T, 4H]
    const float* xpp = xp.data<float>();
    const float* whp = wh.data<float>();
    for (int b = 0; b < B; ++b) {
      std::fill(h.begin(), h.end(), 0.0f);
      std::fill(c.begin(), c.end(), 0.0f);
      for (int step = 0; step < T; ++step) {
        // The backward pass visits time from T-1 down to 0 but stores each state at its own index
        // t, so both halves stay aligned in time.
        const int t = reverse ? T - 1 - step : step;
        std::copy_n(xpp + (size_t(b) * T + t) * G, G, g.data());
        // With beta = 1, Wh h is added onto the precomputed input term already in g, which gives
        // the full gate pre-activations.
        cblas_sgemv(CblasRowMajor, CblasNoTrans, G, H, 1.0f, whp, H, h.data(), 1, 1.0f, g.data(), 1);
        // Offset 0 selects the forward half of row t and offset H selects the backward half.
        float* o = outp + (size_t(b) * T + t) * 2 * H + (reverse ? H : 0);
        for (int j = 0; j < H; ++j) {
          // The gate slices are input [0,H), forget [H,2H), candidate [2H,3H) and output [3H,4H).
          c[j] = sigmoid(g[H + j]) * c[j] + sigmoid(g[j]) * std::tanh(g[2 * H + j]);
          h[j] = sigmoid(g[3 * H + j]) * std::tanh(c[j]);
          o[j] = h[j];
        }
      }
    }
  }
  return result;
}

mx::array BiLSTM::forwardDirection(const mx::array& x) const { return direction(x, false); }
mx::array BiLSTM::backwardDirection(const mx::array& x) const { return direction(x, true); }

mx::array BiLSTM::direction(const mx::array& x, bool reverse) const {
  // x: [B, T, in]
  if (x.ndim() != 3 || x.shape(-1) != inputSize_)
    throw std::invalid_argument("[BiLSTM] Expected (batch, time, " + std::to_string(inputSize_) + ") input.");
  const mx::array& wx = reverse ? wxBackward_.value() : wxForward_.value();
  const mx::array& wh = reverse ? whBackward_.value() : whForward_.value();
  const mx::array bias = reverse ? mx::add(biasIhBackward_.value(), biasHhBackward_.value())
                                 : mx::add(biasIhForward_.value(), biasHhForward_.value());
  const mx::array xp = mx::addmm(bias, x, mx::transpose(wx), 1.0f, 1.0f);  // [B, T, 4H]
  const int T = x.shape(1), B = x.shape(0), H = hiddenSize_;
  // Transposing Wh lets h [B, H] times whT [H, 4H] give all gates for the whole batch.
  const mx::array whT = mx::transpose(wh);
  mx::array h = mx::zeros({B, H}, mx::float32);
  mx::array c = mx::zeros({B, H}, mx::float32);
  std::vector<mx::array> outputs;
  outputs.reserve(T);
  for (int step = 0; step < T; ++step) {
    const int t = reverse ? T - 1 - step : step;
    const mx::array xt = mx::squeeze(mx::slice(xp, {0, t, 0}, {B, t + 1, 4 * H}), 1);
    const mx::array g = mx::add(xt, mx::matmul(h, whT));
    // Splitting into four equal H-wide pieces follows the same gate order as the fused path.
    const auto parts = mx::split(g, 4, -1);
    const mx::array i = mx::sigmoid(parts[0]);
    const mx::array f = mx::sigmoid(parts[1]);
    const mx::array u = mx::tanh(parts[2]);
    const mx::array o = mx::sigmoid(parts[3]);
    c = mx::add(mx::multiply(f, c), mx::multiply(i, u));
    h = mx::multiply(o, mx::tanh(c));
    outputs.push_back(h);
  }
  // Reversing the list restores time order, because the backward states were collected from T-1
  // down.
  if (reverse) std::reverse(outputs.begin(), outputs.end());
  // With T = 0 there is nothing to stack, so an empty [B, 0, H] array is returned directly.
  if (outputs.empty()) return mx::zeros({B, 0, H}, mx::float32);
  return mx::stack(outputs, -2);
}

}  // namespace sonarel

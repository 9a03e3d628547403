/*
 * Defines 1-d and 2-d convolution layers and their transposed forms, all built the same way. Each
 * constructor validates channels, kernel sizes and groups, registers "weight" and "bias", then
 * defers a uniform initialisation whose bound comes from the weight's trailing dimensions. The
 * Parameter objects are registered by address, so the deferred values fill the same slots the
 * module tree reports. The forward pass hands the stored stride, padding, dilation and groups
 * (plus output_padding for the transposed layers) to the matching array op. It then adds the bias
 * only when one was created.
 */
#include "Platform/Array/nn/convolution.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "Platform/Array/conv.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/random.h"

namespace mx::nn {

namespace {

// Every count must be positive, and both channel counts must divide evenly by groups. For example,
// in 6, out 4, groups 3 fails because 4 % 3 = 1, while groups 2 passes.
void check_channels(const char* layer, int in, int out, int groups, std::initializer_list<int> kernel) {
  bool ok = in > 0 && out > 0 && groups > 0;
  for (int k : kernel) ok = ok && k > 0;
  if (!ok)
    throw std::invalid_argument(std::string("[") + layer + "] Channels, kernel size and groups must be positive.");
  if (in % groups != 0 || out % groups != 0)
    throw std::invalid_argument(std::string("[") + layer + "] " + std::to_string(in) + " input and " +
                                std::to_string(out) + " output channels do not split into " + std::to_string(groups) +
                                " groups.");
}

// fan_in multiplies every weight dimension after the leading output one. For a Conv2d with a 3x3
// kernel, 8 inputs and groups 2 it is 3 * 3 * 4 = 36, so the bound is 1/6; the bias reuses that
// bound. Both initialisers capture shape and scale by value, so they stay usable after this call
// returns.
void init(Parameter& weight, Parameter& bias, Shape shape, int out, bool with_bias) {
  double fan_in = 1;
  for (size_t i = 1; i < shape.size(); ++i) fan_in *= shape[i];
  double scale = std::sqrt(1.0 / fan_in);
  weight.defer(shape, float32, [shape, scale] { return random::uniform(-scale, scale, shape, float32); });
  if (with_bias) bias.defer({out}, float32, [out, scale] { return random::uniform(-scale, scale, {out}, float32); });
}

// A layer built without bias leaves its bias parameter empty, so the convolution output is
// returned as is.
array add_bias(array y, const Parameter& bias) { return bias.has_value() ? add(y, bias.value()) : y; }

}  // namespace

Conv1d::Conv1d(int in_channels, int out_channels, int kernel_size, int stride, int padding, int dilation, int groups, bool with_bias)
    : stride_(stride), padding_(padding), dilation_(dilation), groups_(groups) {
  check_channels("Conv1d", in_channels, out_channels, groups, {kernel_size});
  register_parameter("weight", weight_);
  register_parameter("bias", bias_);
  // The weight puts output channels first and the input channels of one group last. For example,
  // 16 out, kernel 5, 8 in and groups 2 give [16, 5, 4].
  init(weight_, bias_, {out_channels, kernel_size, in_channels / groups}, out_channels, with_bias);
}

array Conv1d::operator()(const array& x) {
  // The bias has shape [out], so it broadcasts over every leading axis of the channels-last
  // output.
  return add_bias(conv1d(x, weight_.value(), stride_, padding_, dilation_, groups_), bias_);
}

ConvTranspose1d::ConvTranspose1d(int in_channels, int out_channels, int kernel_size, int stride, int padding,
                                 int dilation, int output_padding, int groups, bool with_bias)
    : stride_(stride), padding_(padding), dilation_(dilation), output_padding_(output_padding), groups_(groups) {
  check_channels("ConvTranspose1d", in_channels, out_channels, groups, {kernel_size});
  register_parameter("weight", weight_);
  register_parameter("bias", bias_);
  // The transposed layer keeps the same layout as Conv1d, with out_channels leading and
  // in_channels / groups trailing.
  init(weight_, bias_, {out_channels, kernel_size, in_channels / groups}, out_channels, with_bias);
}

array ConvTranspose1d::operator()(const array& x) {
  return add_bias(conv_transpose1d(x, weight_.value(), stride_, padding_, dilation_, output_padding_, groups_), bias_);
}

Conv2d::Conv2d(int in_channels, int out_channels, std::pair<int, int> kernel_size, std::pair<int, int> stride,
               std::pair<int, int> padding, std::pair<int, int> dilation, int groups, bool with_bias)
    : stride_(stride), padding_(padding), dilation_(dilation), groups_(groups) {
  check_channels("Conv2d", in_channels, out_channels, groups, {kernel_size.first, kernel_size.second});
  register_parameter("weight", weight_);
  register_parameter("bias", bias_);
  // The kernel pair sits between the output and input-channel axes in the order first, second.
  init(weight_, bias_, {out_channels, kernel_size.first, kernel_size.second, in_channels / groups},
       out_channels, with_bias);
}

array Conv2d::operator()(const array& x) {
  return add_bias(conv2d(x, weight_.value(), stride_, padding_, dilation_, groups_), bias_);
}

ConvTranspose2d::ConvTranspose2d(int in_channels, int out_channels, std::pair<int, int> kernel_size,
                                 std::pair<int, int> stride, std::pair<int, int> padding,
                                 std::pair<int, int> dilation, std::pair<int, int> output_padding, int groups,
                                 bool with_bias)
    : stride_(stride), padding_(padding), dilation_(dilation), output_padding_(output_padding), groups_(groups) {
  check_channels("ConvTranspose2d", in_channels, out_channels, groups, {kernel_size.first, kernel_size.second});
  register_parameter("weight", weight_);
  register_parameter("bias", bias_);
  init(weight_, bias_, {out_channels, kernel_size.first, kernel_size.second, in_channels / groups},
       out_channels, with_bias);
}

array ConvTranspose2d::operator()(const array& x) {
  return add_bias(conv_transpose2d(x, weight_.value(), stride_, padding_, dilation_, output_padding_, groups_), bias_);
}

}  // namespace mx::nn

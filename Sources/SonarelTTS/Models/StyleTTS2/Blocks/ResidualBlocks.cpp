#include "Sources/SonarelTTS/Models/StyleTTS2/Blocks/ResidualBlocks.h"

#include <stdexcept>

#include "Platform/Array/nn/activations.h"
#include "Platform/Array/nn/dropout.h"
#include "Platform/Array/ops.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Blocks/StyleNormalization.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Blocks/WeightNormedConv.h"

namespace sonarel {

mx::array convChannelsFirst(const WeightNormedConv& conv, const mx::array& x, bool transposed) {
  const auto op = transposed ? WeightNormedConv::ConvOp::convTranspose1d : WeightNormedConv::ConvOp::conv1d;
  return mx::swapaxes(conv(mx::swapaxes(x, 1, 2), op), 1, 2);
}

AdainResBlock1d::AdainResBlock1d(int dimIn, int dimOut, int styleDim, bool upsample, float dropoutP)
    : dimIn_(dimIn), upsampleType_(upsample ? "upsample" : "none") {
  conv1_ = std::make_shared<WeightNormedConv>(dimIn, dimOut, 3, 1, 1, 1, 1, true, false);
  conv2_ = std::make_shared<WeightNormedConv>(dimOut, dimOut, 3, 1, 1, 1, 1, true, false);
  norm1_ = std::make_shared<AdaIN1d>(styleDim, dimIn);
  norm2_ = std::make_shared<AdaIN1d>(styleDim, dimOut);
  upsample_ = std::make_shared<UpSample1d>(upsampleType_);
  dropout_ = std::make_shared<mx::nn::Dropout>(dropoutP);
  if (dimIn != dimOut) conv1x1_ = std::make_shared<WeightNormedConv>(dimIn, dimOut, 1, 1, 0, 1, 1, false, false);
  if (upsample) pool_ = std::make_shared<WeightNormedConv>(1, dimIn, 3, 2, 1, 1, dimIn, true, false);
  register_module("conv1", conv1_);
  register_module("conv2", conv2_);
  register_module("norm1", norm1_);
  register_module("norm2", norm2_);
  register_module("upsample", upsample_);
  register_module("dropout", dropout_);
  if (conv1x1_) register_module("conv1x1", conv1x1_);
  if (pool_) register_module("pool", pool_);
}

mx::array AdainResBlock1d::shortcut(const mx::array& x) const {
  mx::array h = mx::swapaxes(x, 1, 2);
  if (upsample_->layerType() != "none") h = (*upsample_)(h);
  h = mx::swapaxes(h, 1, 2);
  if (conv1x1_) h = convChannelsFirst(*conv1x1_, h);
  return h;
}

mx::array AdainResBlock1d::residual(const mx::array& x, const mx::array& s) const {
  mx::array h = mx::nn::leaky_relu((*norm1_)(x, s), 0.2f);
  if (upsampleType_ != "none" && pool_) {
    mx::array t = (*pool_)(mx::swapaxes(h, 1, 2), WeightNormedConv::ConvOp::convTranspose1d);
    t = mx::pad(t, std::vector<std::pair<int, int>>{{0, 0}, {0, 1}, {0, 0}}, mx::array(0.0f));
    h = mx::swapaxes(t, 1, 2);
  }
  h = mx::swapaxes((*conv1_)((*dropout_)(mx::swapaxes(h, 1, 2))), 1, 2);
  h = mx::nn::leaky_relu((*norm2_)(h, s), 0.2f);
  return convChannelsFirst(*conv2_, h);
}

mx::array AdainResBlock1d::operator()(const mx::array& x, const mx::array& s) const {
  const mx::array r = residual(x, s);
  return mx::divide(mx::add(r, shortcut(x)), mx::array(1.4142135f));
}

AdaINResBlock1::AdaINResBlock1(int channels, int kernelSize, const std::vector<int>& dilation, int styleDim) {
  if (dilation.size() < 3)
    throw std::invalid_argument("[AdaINResBlock1] Needs three dilations, got " + std::to_string(dilation.size()) + ".");
  for (int d : dilation)
    convs1_.push_back(std::make_shared<WeightNormedConv>(channels, channels, kernelSize, 1, (kernelSize * d - d) / 2,
                                                         d, 1, true, false));
  for (int i = 0; i < 3; ++i) {
    convs2_.push_back(std::make_shared<WeightNormedConv>(channels, channels, kernelSize, 1, (kernelSize - 1) / 2, 1,
                                                         1, true, false));
    adain1_.push_back(std::make_shared<AdaIN1d>(styleDim, channels));
    adain2_.push_back(std::make_shared<AdaIN1d>(styleDim, channels));
  }
  register_modules("convs1", convs1_);
  register_modules("convs2", convs2_);
  register_modules("adain1", adain1_);
  register_modules("adain2", adain2_);
  for (int i = 0; i < 3; ++i) {
    alpha1_[i].defer({1, channels, 1}, mx::float32, [channels] { return mx::ones({1, channels, 1}, mx::float32); });
    register_parameter("alpha1_" + std::to_string(i), alpha1_[i]);
  }
  for (int i = 0; i < 3; ++i) {
    alpha2_[i].defer({1, channels, 1}, mx::float32, [channels] { return mx::ones({1, channels, 1}, mx::float32); });
    register_parameter("alpha2_" + std::to_string(i), alpha2_[i]);
  }
}

namespace {
// t + (1 / a) * sin(a * t)^2
mx::array snake(const mx::array& t, const mx::array& a) {
  return mx::add(t, mx::multiply(mx::reciprocal(a), mx::square(mx::sin(mx::multiply(a, t)))));
}
}  // namespace

mx::array AdaINResBlock1::operator()(const mx::array& x0, const mx::array& s) const {
  mx::array x = x0;
  for (int i = 0; i < 3; ++i) {
    mx::array t = snake((*adain1_[i])(x, s), alpha1_[i].value());
    t = convChannelsFirst(*convs1_[i], t);
    t = snake((*adain2_[i])(t, s), alpha2_[i].value());
    t = convChannelsFirst(*convs2_[i], t);
    x = mx::add(t, x);
  }
  return x;
}

}  // namespace sonarel

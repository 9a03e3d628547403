/*
 * Builds an iSTFTNet vocoder from the configuration. A harmonic source made from frame-rate pitch
 * is analysed by a short STFT. At each upsampling stage, that excitation is downsampled by a noise
 * convolution, added to the features, then refined by a bank of style-adaptive residual blocks.
 * The final convolution yields log-magnitude and phase channels, and an inverse STFT turns them
 * into samples.
 */
#include "Sources/SonarelTTS/Models/StyleTTS2/Kokoro/KokoroGenerator.h"

#include <stdexcept>

#include "Platform/Array/nn/activations.h"
#include "Platform/Array/nn/convolution.h"
#include "Platform/Array/ops.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Blocks/ResidualBlocks.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Blocks/SourceModule.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Blocks/WeightNormedConv.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/StyleTTS2Config.h"

namespace sonarel {

namespace {

// Multiplies the entries from index `from` to the end; an empty range gives 1. For example, rates
// {10, 6} from index 1 give 6.
int product(const std::vector<std::int64_t>& v, size_t from) {
  std::int64_t p = 1;
  for (size_t i = from; i < v.size(); ++i) p *= v[i];
  return int(p);
}

std::vector<int> toInts(const std::vector<std::int64_t>& v) { return std::vector<int>(v.begin(), v.end()); }

}  // namespace

KokoroGenerator::KokoroGenerator(int styleDim, const ISTFTNetConfig& c)
    : numKernels_(int(c.resblockKernelSizes.size())),
      numUpsamples_(int(c.upsampleRates.size())),
      postNFft_(int(c.genIstftNFft)),
      upsampleScale_(product(c.upsampleRates, 0) * int(c.genIstftHopSize)),
      stftModule_(int(c.genIstftNFft), int(c.genIstftHopSize), int(c.genIstftNFft)) {
  // The loop below indexes upsampleKernelSizes by stage and resblockDilationSizes by kernel, so
  // both must be at least as long as the lists they pair with.
  if (numKernels_ < 1 || c.upsampleKernelSizes.size() < c.upsampleRates.size() ||
      c.resblockDilationSizes.size() < c.resblockKernelSizes.size() || numUpsamples_ > 63)
    throw std::invalid_argument("[KokoroGenerator] Vocoder configuration has too few kernel sizes or dilations.");
  mSource_ = std::make_shared<SourceModule>(24000, upsampleScale_, 8, 0.1f, 0.003f, 10.0f);
  const int C = int(c.upsampleInitialChannel), n = postNFft_;
  for (int i = 0; i < numUpsamples_; ++i) {
    // Channels halve each stage; for example, C = 512 gives 512→256, then 256→128.
    const int cin = C >> i, cout = C >> (i + 1);
    const int K = int(c.upsampleKernelSizes[i]), R = int(c.upsampleRates[i]);
    // Padding (K - R) / 2, for example K = 20 and R = 10 gives 5, is the upsampling padding
    // argument.
    ups_.push_back(std::make_shared<WeightNormedConv>(cout, cin, K, R, (K - R) / 2, 1, 1, true, true));
    const bool last = i + 1 == numUpsamples_;
    if (!last) {
      // b is the product of the remaining rates, so the excitation is reduced to this stage's
      // frame count. For example, rates {10, 6} at stage 0 give kernel 12, stride 6 and padding 3.
      const int b = product(c.upsampleRates, i + 1);
      noiseConvs_.push_back(std::make_shared<mx::nn::Conv1d>(n + 2, cout, 2 * b, b, (b + 1) / 2, 1, 1, true));
      noiseRes_.push_back(std::make_shared<AdaINResBlock1>(cout, 7, std::vector<int>{1, 3, 5}, styleDim));
    } else {
      noiseConvs_.push_back(std::make_shared<mx::nn::Conv1d>(n + 2, cout, 1, 1, 0, 1, 1, true));
      noiseRes_.push_back(std::make_shared<AdaINResBlock1>(cout, 11, std::vector<int>{1, 3, 5}, styleDim));
    }
    for (int j = 0; j < numKernels_; ++j)
      resblocks_.push_back(std::make_shared<AdaINResBlock1>(cout, int(c.resblockKernelSizes[j]),
                                                            toInts(c.resblockDilationSizes[j]), styleDim));
  }
  // n + 2 outputs split into n / 2 + 1 magnitude and n / 2 + 1 phase channels.
  convPost_ = std::make_shared<WeightNormedConv>(C >> numUpsamples_, n + 2, 7, 1, 3, 1, 1, true, false);
  register_module("m_source", mSource_);
  register_modules("noise_convs", noiseConvs_);
  register_modules("noise_res", noiseRes_);
  register_modules("ups", ups_);
  register_modules("resblocks", resblocks_);
  register_module("conv_post", convPost_);
}

mx::array KokoroGenerator::operator()(const mx::array& x0, const mx::array& s, const mx::array& f0) const {
  // Pitch at the sample rate: [1, T] -> [1, T * U, 1], each frame repeated U times.
  const mx::array f0s = mx::repeat(mx::expand_dims(f0, -1), upsampleScale_, 1);
  const mx::array har0 = mSource_->mergedSine(f0s);                    // [1, T * U, 1]
  const mx::array har1 = mx::squeeze(mx::transpose(har0, {0, 2, 1}), 1);  // [1, T * U]
  const auto [mag, phase] = stftModule_.transform(har1);               // [1, n / 2 + 1, F] each
  const mx::array har = mx::swapaxes(mx::concatenate({mag, phase}, 1), 1, 2);  // [1, F, n + 2]

  // Features stay channels-last ([1, T, C]) through the stages.
  mx::array x = mx::swapaxes(x0, 1, 2);
  // Leaky ReLU, then upsampling, then adding the noise branch, then the residual bank: this is the
  // order of each stage.
  for (int i = 0; i < numUpsamples_; ++i) {
    x = mx::nn::leaky_relu(x, 0.1f);
    {
      const mx::array xs = noiseRes_[i]->forwardChannelsLast((*noiseConvs_[i])(har), s);
      x = (*ups_[i])(x, WeightNormedConv::ConvOp::convTranspose1d);
      // Only the last stage adds one zero frame at the start of the time axis before the noise
      // branch is added.
      if (i + 1 == numUpsamples_)
        x = mx::pad(x, std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {0, 0}}, mx::array(0.0f));
      // Made contiguous because accumulateChannelsLast adds xs into x in place.
      x = mx::contiguous(x);
      accumulateChannelsLast(x, xs);
    }
    // Mean of the bank, accumulated in place into the first block's output.
    mx::array sum = mx::contiguous(resblocks_[size_t(i) * numKernels_]->forwardChannelsLast(x, s));
    // Only the final accumulation passes 1 / numKernels, for example 1/3 for three kernels. With a
    // single kernel no accumulation runs, and the first block's output is used as is.
    for (int j = 1; j < numKernels_; ++j)
      accumulateChannelsLast(sum, resblocks_[size_t(i) * numKernels_ + j]->forwardChannelsLast(x, s), nullptr,
                             j + 1 == numKernels_ ? 1.0f / float(numKernels_) : 1.0f);
    x = std::move(sum);
  }
  x = mx::nn::leaky_relu(x, 0.01f);
  x = (*convPost_)(x);  // [1, F, n + 2]
  // bins = n / 2 + 1; for example, n = 20 gives 11 magnitude channels and 11 phase channels.
  const int bins = postNFft_ / 2 + 1, F = x.shape(1), B = x.shape(0);
  // exp turns predicted log-magnitudes into magnitudes.
  const mx::array spec = mx::swapaxes(mx::exp(mx::slice(x, {0, 0, 0}, {B, F, bins})), 1, 2);
  // sin bounds the phase channels to [-1, 1] before the inverse transform.
  const mx::array ph = mx::swapaxes(mx::sin(mx::slice(x, {0, 0, bins}, {B, F, postNFft_ + 2})), 1, 2);
  return stftModule_.inverse(spec, ph);
}

}  // namespace sonarel

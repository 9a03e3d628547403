/*
 * Turns decoder features into audio. A harmonic source built from the pitch curve is converted to
 * magnitude and phase frames. At each upsampling stage, a convolved, style-normalised copy of
 * those frames is added to the transposed-convolution output, and a bank of residual blocks is
 * averaged. A final convolution gives channels that are exponentiated into magnitudes and passed
 * through a sine as phase, then inverted by overlap-add. The free STFT functions use the fixed
 * Kitten hop and a Hann window, and handle one batch item at a time.
 */
#include "Sources/SonarelTTS/Models/StyleTTS2/Kitten/KittenGenerator.h"

#include <algorithm>
#include <stdexcept>

#include "Platform/Array/complex.h"
#include "Platform/Array/fft.h"
#include "Platform/Array/nn/activations.h"
#include "Platform/Array/nn/convolution.h"
#include "Platform/Array/ops.h"
#include "Sources/SonarelCore/DSP.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Blocks/ResidualBlocks.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Blocks/SourceModule.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Blocks/WeightNormedConv.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/StyleTTS2Config.h"

namespace sonarel {

namespace {

// The product is taken in 64 bits and narrowed to int; for example, rates {10, 6} from 0 give 60
// and from 1 give 6.
int product(const std::vector<std::int64_t>& v, size_t from) {
  std::int64_t p = 1;
  for (size_t i = from; i < v.size(); ++i) p *= v[i];
  return int(p);
}

std::vector<int> toInts(const std::vector<std::int64_t>& v) { return std::vector<int>(v.begin(), v.end()); }

// Overlap-add of one item: frames [F, W] float32 row-contiguous, w2 the squared window.
std::vector<float> overlapAdd(const float* frames, int F, int W, const std::vector<float>& window, int n) {
  const int hop = kKittenStftHop;
  // Untrimmed length is (F - 1) * hop + n, the span covered by F frames of n samples placed hop
  // apart.
  const size_t total = size_t(F - 1) * hop + size_t(n);
  std::vector<double> y(total, 0.0), e(total, 0.0);
  // Only the first min(W, n) samples of each frame are windowed and added.
  const int K = std::min(W, n);
  for (int j = 0; j < F; ++j) {
    const float* fr = frames + size_t(j) * W;
    const size_t base = size_t(j) * hop;
    for (int k = 0; k < K && base + k < total; ++k) {
      y[base + k] += double(fr[k] * window[k]);
      // e collects the squared window at each sample, and dividing by it undoes the overlap gain.
      // Samples where e is near zero, such as where a periodic Hann window is 0, are left
      // undivided.
      e[base + k] += double(window[k]) * double(window[k]);
    }
  }
  for (size_t i = 0; i < total; ++i)
    if (e[i] > 1e-10) y[i] /= e[i];
  const size_t h = size_t(n / 2);
  // n / 2 samples are dropped from each end only when the buffer is longer than n; for example,
  // total 100 and n 20 keep [10, 90). Otherwise the whole buffer is kept.
  const size_t from = total > 2 * h ? h : 0, to = total > 2 * h ? total - h : total;
  return std::vector<float>(y.begin() + std::ptrdiff_t(from), y.begin() + std::ptrdiff_t(to));
}

}  // namespace

std::pair<mx::array, mx::array> kittenStftForward(const mx::array& x0, int nFft) {
  if (x0.ndim() != 1 && x0.ndim() != 2)
    throw std::invalid_argument("[kittenStftForward] Expected (samples) or (batch, samples), got " +
                                std::to_string(x0.ndim()) + " axes.");
  // A 1-D input is treated as one batch item.
  const mx::array x = x0.ndim() == 1 ? mx::expand_dims(x0, 0) : x0;
  const mx::array window = hanningWindow(nFft, false);
  const int B = x.shape(0), L = x.shape(1);
  std::vector<mx::array> mags, phases;
  mags.reserve(B);
  phases.reserve(B);
  for (int b = 0; b < B; ++b) {
    const mx::array item = mx::reshape(mx::slice(x, {b, 0}, {b + 1, L}), {L});
    const mx::array s = mx::transpose(stft(item, window, nFft, kKittenStftHop, PadMode::reflect), {1, 0});
    mags.push_back(mx::abs(s));
    // arctan2 gives each bin's phase in [-pi, pi].
    phases.push_back(mx::arctan2(mx::imag(s), mx::real(s)));
  }
  return {mx::stack(mags, 0), mx::stack(phases, 0)};
}

mx::array kittenIstftInverse(const mx::array& magnitude, const mx::array& phase, int nFft) {
  // Magnitude and phase must share one [B, bins, F] shape with at least two bins and one frame.
  if (magnitude.ndim() != 3 || magnitude.shape() != phase.shape() || magnitude.shape(1) < 2 || magnitude.shape(2) < 1)
    throw std::invalid_argument("[kittenIstftInverse] Expected magnitude and phase of one (batch, bins >= 2, frames) "
                                "shape.");
  if (nFft < 2) throw std::invalid_argument("[kittenIstftInverse] FFT size must be at least 2.");
  // Periodic Hann: the first n values of the symmetric window of n + 1.
  const mx::array hann = mx::contiguous(hanningWindow(nFft + 1, false));
  const std::vector<float> window(hann.data<float>(), hann.data<float>() + nFft);
  const int B = magnitude.shape(0), bins = magnitude.shape(1), F = magnitude.shape(2);
  // A real spectrum of `bins` bins inverts to W = 2 * (bins - 1) samples; for example, 11 bins
  // give 20.
  const int W = 2 * (bins - 1);
  std::vector<mx::array> outs;
  outs.reserve(B);
  for (int b = 0; b < B; ++b) {
    const mx::array mag = mx::reshape(mx::slice(magnitude, {b, 0, 0}, {b + 1, bins, F}), {bins, F});
    const mx::array ph = mx::reshape(mx::slice(phase, {b, 0, 0}, {b + 1, bins, F}), {bins, F});
    // [F, bins] spectra -> [F, W] frames; the phase is used as it is.
    const mx::array spectra = mx::transpose(mx::polar(mag, ph), {1, 0});
    // The frames are made contiguous float32 so overlapAdd can read them as a raw row-major
    // buffer.
    const mx::array frames = mx::contiguous(mx::astype(mx::fft::irfft(spectra, W, 1), mx::float32));
    std::vector<float> y = overlapAdd(frames.data<float>(), F, W, window, nFft);
    const int len = int(y.size());
    outs.push_back(mx::array(y, {len}, mx::float32));
  }
  // The per-item signals [B, len] become [B, 1, len].
  return mx::expand_dims(mx::stack(outs, 0), 1);
}

// upsampleScale_ is the number of output samples per feature frame; for example, rates {10, 6}
// with hop 5 give 300.
KittenGenerator::KittenGenerator(int styleDim, const ISTFTNetConfig& c)
    : numKernels_(int(c.resblockKernelSizes.size())),
      numUpsamples_(int(c.upsampleRates.size())),
      postNFft_(int(c.genIstftNFft)),
      upsampleScale_(product(c.upsampleRates, 0) * int(c.genIstftHopSize)) {
  // Stage i indexes upsampleKernelSizes[i], and each kernel j indexes resblockDilationSizes[j], so
  // those lists must be at least as long.
  if (numKernels_ < 1 || c.upsampleKernelSizes.size() < c.upsampleRates.size() ||
      c.resblockDilationSizes.size() < c.resblockKernelSizes.size() || numUpsamples_ > 63)
    throw std::invalid_argument("[KittenGenerator] Vocoder configuration has too few kernel sizes or dilations.");
  // Arguments in order: sampling rate 24000, harmonicNum 8, sineAmp 0.1, noise std 0.003 and
  // voiced threshold 10.
  mSource_ = std::make_shared<SourceModule>(24000, upsampleScale_, 8, 0.1f, 0.003f, 10.0f);
  const int C = int(c.upsampleInitialChannel), n = postNFft_;
  for (int i = 0; i < numUpsamples_; ++i) {
    // Channel width halves at each stage; for example, C = 512 gives 256 and then 128.
    const int cin = C >> i, cout = C >> (i + 1);
    const int K = int(c.upsampleKernelSizes[i]), R = int(c.upsampleRates[i]);
    // This is a transposed convolution with stride R and padding (K - R) / 2, built with its
    // widths reversed and encode set. For example, K = 20 and R = 10 give padding 5.
    ups_.push_back(std::make_shared<WeightNormedConv>(cout, cin, K, R, (K - R) / 2, 1, 1, true, true));
    if (i + 1 < numUpsamples_) {
      // The noise branch of stage i strides by the product of the later rates so its frame count
      // matches that stage's output. With rates {10, 6}, stage 0 uses kernel 12, stride 6 and
      // padding 3.
      const int b = product(c.upsampleRates, i + 1);
      noiseConvs_.push_back(std::make_shared<mx::nn::Conv1d>(n + 2, cout, 2 * b, b, (b + 1) / 2, 1, 1, true));
      noiseRes_.push_back(std::make_shared<AdaINResBlock1>(cout, 7, std::vector<int>{1, 3, 5}, styleDim));
    } else {
      noiseConvs_.push_back(std::make_shared<mx::nn::Conv1d>(n + 2, cout, 1, 1, 0, 1, 1, true));
      noiseRes_.push_back(std::make_shared<AdaINResBlock1>(cout, 11, std::vector<int>{1, 3, 5}, styleDim));
    }
    // resblocks_ is flat: stage i, kernel j sits at index i * numKernels_ + j.
    for (int j = 0; j < numKernels_; ++j)
      resblocks_.push_back(std::make_shared<AdaINResBlock1>(cout, int(c.resblockKernelSizes[j]),
                                                            toInts(c.resblockDilationSizes[j]), styleDim));
  }
  // conv_post outputs n + 2 channels, n / 2 + 1 for magnitude and n / 2 + 1 for phase; for
  // example, n = 20 gives 11 each.
  convPost_ = std::make_shared<WeightNormedConv>(C >> numUpsamples_, n + 2, 7, 1, 3, 1, 1, true, false);
  register_module("m_source", mSource_);
  register_modules("noise_convs", noiseConvs_);
  register_modules("noise_res", noiseRes_);
  register_modules("ups", ups_);
  register_modules("resblocks", resblocks_);
  register_module("conv_post", convPost_);
}

mx::array KittenGenerator::operator()(const mx::array& x0, const mx::array& s, const mx::array& f0) const {
  // Pitch at the sample rate: [1, T] -> [1, T * U, 1], each frame repeated U times.
  const mx::array f0s = mx::repeat(mx::expand_dims(f0, -1), upsampleScale_, 1);
  const mx::array har0 = mSource_->mergedSine(f0s);                       // [1, T * U, 1]
  const mx::array har1 = mx::squeeze(mx::transpose(har0, {0, 2, 1}), 1);  // [1, T * U]
  const auto [mag, phase] = stftForward(har1);                            // [1, n / 2 + 1, F] each
  // The magnitude and phase channels are stacked and moved last to suit the channels-last Conv1d.
  const mx::array har = mx::swapaxes(mx::concatenate({mag, phase}, 1), 1, 2);  // [1, F, n + 2]

  // Features stay channels-last ([1, T, C]) through the stages.
  mx::array x = mx::swapaxes(x0, 1, 2);
  for (int i = 0; i < numUpsamples_; ++i) {
    // Slope 0.1 is used before each stage, and 0.01 before conv_post.
    x = mx::nn::leaky_relu(x, 0.1f);
    {
      const mx::array xs = noiseRes_[i]->forwardChannelsLast((*noiseConvs_[i])(har), s);
      x = (*ups_[i])(x, WeightNormedConv::ConvOp::convTranspose1d);
      // The last stage gets one zero frame at the start of time. Any remaining length mismatch
      // with the noise branch throws below.
      if (i + 1 == numUpsamples_)
        x = mx::pad(x, std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {0, 0}}, mx::array(0.0f));
      x = mx::contiguous(x);
      if (x.shape() != xs.shape())
        throw std::invalid_argument("[KittenGenerator] Noise branch of " + std::to_string(xs.shape(1)) +
                                    " frames does not match the " + std::to_string(x.shape(1)) +
                                    " upsampled frames.");
      accumulateChannelsLast(x, xs);
    }
    // Mean of the bank, accumulated in place into the first block's output.
    mx::array sum = mx::contiguous(resblocks_[size_t(i) * numKernels_]->forwardChannelsLast(x, s));
    for (int j = 1; j < numKernels_; ++j)
      accumulateChannelsLast(sum, resblocks_[size_t(i) * numKernels_ + j]->forwardChannelsLast(x, s), nullptr,
                             j + 1 == numKernels_ ? 1.0f / float(numKernels_) : 1.0f);
    x = std::move(sum);
  }
  x = mx::nn::leaky_relu(x, 0.01f);
  x = (*convPost_)(x);  // [1, F, n + 2]
  // bins = n / 2 + 1; for example, n = 20 gives 11 magnitude channels (0 to 10) and 11 phase
  // channels (11 to 21).
  const int bins = postNFft_ / 2 + 1, F = x.shape(1), B = x.shape(0);
  // The first `bins` channels are exponentiated into magnitudes and moved to [B, bins, F].
  const mx::array spec = mx::swapaxes(mx::exp(mx::slice(x, {0, 0, 0}, {B, F, bins})), 1, 2);
  // The remaining channels pass through a sine and are used as phase, also [B, bins, F].
  const mx::array ph = mx::swapaxes(mx::sin(mx::slice(x, {0, 0, bins}, {B, F, postNFft_ + 2})), 1, 2);
  return istftInverse(spec, ph);
}

}  // namespace sonarel

/*
 * Generates the harmonic excitation signal. SineGenerator turns a per-sample F0 track [B, T, 1]
 * into D = harmonicNum+1 sine harmonics, with voiced flags and Gaussian noise, and SourceModule
 * merges the harmonics with a linear layer followed by tanh. Phase is accumulated at a reduced
 * rate of ceil(T/upsampleScale) frames and linearly interpolated back to T samples. mergedSine
 * computes the same merged signal on host buffers, drawing random numbers in the same order and
 * shapes.
 */
#include "Sources/SonarelTTS/Models/StyleTTS2/Blocks/SourceModule.h"

#include <cmath>
#include <stdexcept>

#include <vector>

#include "Platform/Array/nn/linear.h"
#include "Platform/Array/nn/quantize.h"
#include "Platform/Concurrency/WorkerPool.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/random.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Blocks/WeightNormedConv.h"

namespace sonarel {

SineGenerator::SineGenerator(int sampRate, int upsampleScale, int harmonicNum, float sineAmp, float noiseStd,
                             float voicedThreshold)
    : sineAmp_(sineAmp),
      noiseStd_(noiseStd),
      harmonicNum_(harmonicNum),
      samplingRate_(sampRate),
      voicedThreshold_(voicedThreshold),
      upsampleScale_(upsampleScale) {
  // harmonicNum 0 is allowed and gives the fundamental alone.
  if (harmonicNum < 0 || upsampleScale <= 0 || sampRate <= 0)
    throw std::invalid_argument("[SineGenerator] Harmonics, rate and upsampling scale must be positive.");
}

std::tuple<mx::array, mx::array, mx::array> SineGenerator::operator()(const mx::array& f0) const {
  const int D = harmonicNum_ + 1;
  const int B = f0.shape(0), T = f0.shape(1);
  // The harmonic numbers 1..D, shaped [1, 1, D], broadcast against f0 [B, T, 1] to give [B, T, D].
  const mx::array harmonics = mx::reshape(mx::arange(1.0, double(D) + 1.0, 1.0, mx::float32), {1, 1, D});
  const mx::array fn = mx::multiply(f0, harmonics);
  // rad is the per-sample phase advance in cycles, wrapped to [0, 1); for example, 220 Hz at 24000
  // Hz gives 0.00917 for the fundamental and 0.0183 for the second harmonic.
  mx::array rad = mx::remainder(mx::divide(fn, mx::array(float(samplingRate_))), mx::array(1.0f));

  // Random initial phases; the fundamental starts at 0.
  mx::array randIni = mx::random::normal({B, D}, mx::float32);
  randIni = mx::slice_update(randIni, mx::zeros({B, 1}, mx::float32), {0, 0}, {B, 1});
  // The random phases are added only at the first sample, so they offset every later accumulated
  // phase.
  const mx::array first = mx::add(mx::slice(rad, {0, 0, 0}, {B, 1, D}), mx::expand_dims(randIni, 1));
  rad = mx::slice_update(rad, first, {0, 0, 0}, {B, 1, D});

  // Integrate the phase at the frame rate, then stretch it back.
  int Ld = int(std::ceil(float(T) * (1.0f / float(upsampleScale_))));
  if (Ld < 2) Ld = 1;
  mx::array r = mx::transpose(interpolate1d(mx::transpose(rad, {0, 2, 1}), Ld), {0, 2, 1});
  // The cumulative sum of the frame increments is scaled by 2π, then by U, because each frame
  // stands for U samples.
  mx::array phase = mx::multiply(mx::cumsum(r, 1), mx::array(6.283185f));
  phase = mx::multiply(mx::transpose(phase, {0, 2, 1}), mx::array(float(upsampleScale_)));
  phase = mx::transpose(interpolate1d(phase, T), {0, 2, 1});

  const mx::array sines = mx::multiply(mx::sin(phase), mx::array(sineAmp_));
  // uv is 1 where f0 exceeds the threshold and 0 elsewhere.
  const mx::array uv = mx::astype(mx::greater(f0, mx::array(voicedThreshold_)), mx::float32);
  // The noise amplitude is noiseStd on voiced samples and sineAmp/3 on unvoiced ones, so unvoiced
  // samples carry only noise.
  const mx::array noiseAmp = mx::add(mx::multiply(uv, mx::array(noiseStd_)),
                                     mx::multiply(mx::subtract(mx::array(1.0f), uv), mx::array(sineAmp_ / 3.0f)));
  const mx::array noise = mx::multiply(noiseAmp, mx::random::normal(sines.shape(), mx::float32));
  const mx::array sineWaves = mx::add(mx::multiply(sines, uv), noise);
  return {sineWaves, uv, noise};
}

SourceModule::SourceModule(int samplingRate, int upsampleScale, int harmonicNum, float sineAmp, float addNoiseStd,
                           float voicedThreshold)
    : sineGen_(samplingRate, upsampleScale, harmonicNum, sineAmp, addNoiseStd, voicedThreshold),
      lLinear_(std::make_shared<mx::nn::Linear>(harmonicNum + 1, 1, true)) {
  register_module("l_linear", lLinear_);
}

std::tuple<mx::array, mx::array, mx::array> SourceModule::operator()(const mx::array& x) const {
  // The generator's noise output is discarded; the module draws its own noise shaped like uv.
  auto [sineWaves, uv, unused] = sineGen_(x);
  (void)unused;
  const mx::array sineMerge = mx::tanh((*lLinear_)(sineWaves));
  const mx::array noise =
      mx::divide(mx::multiply(mx::random::normal(uv.shape(), mx::float32), mx::array(sineGen_.sineAmp())),
                 mx::array(3.0f));
  return {sineMerge, noise, uv};
}

namespace {

// Positions of interpolate1d from L to `size` samples: lower index, upper index, weight.
struct Resampling {
  std::vector<int> lo, hi;
  std::vector<float> w;
};
// The mapping uses half-sample centres: pos = (j + 0.5)*L/size - 0.5, clamped to [0, L-1]. For
// example, L = 4 and size = 2 give positions 0.5 and 2.5, each with weight 0.5; equal sizes give
// the identity.
Resampling resampling(int L, int size) {
  Resampling r;
  r.lo.resize(size);
  r.hi.resize(size);
  r.w.resize(size);
  const float scale = float(L) / float(size);
  for (int j = 0; j < size; ++j) {
    if (size == L) {
      r.lo[j] = r.hi[j] = j;
      r.w[j] = 0.0f;
      continue;
    }
    float pos = scale * 0.5f + scale * float(j) - 0.5f;
    pos = std::min(std::max(pos, 0.0f), float(L - 1));
    r.lo[j] = int(std::floor(pos));
    r.hi[j] = std::min(r.lo[j] + 1, L - 1);
    r.w[j] = pos - float(r.lo[j]);
  }
  return r;
}

}  // namespace

mx::array SourceModule::mergedSine(const mx::array& x) const {
  // x: [B, T, 1] Hz at the sample rate
  if (dynamic_cast<const mx::nn::Quantized*>(lLinear_.get()) || x.ndim() != 3 || x.shape(2) != 1 || x.shape(1) < 1)
    return std::get<0>((*this)(x));
  const SineGenerator& g = sineGen_;
  const int B = x.shape(0), T = x.shape(1), D = g.harmonicNum() + 1, U = g.upsampleScale();
  const mx::array f0 = mx::contiguous(mx::astype(x, mx::float32));
  // The draws of the composed path, in its order: initial phases, per-harmonic noise, the module's noise.
  const mx::array randIni = mx::contiguous(mx::random::normal({B, D}, mx::float32));
  const mx::array noise = mx::contiguous(mx::random::normal({B, T, D}, mx::float32));
  (void)mx::random::normal({B, T, 1}, mx::float32);
  const mx::array wArr = mx::contiguous(mx::astype(lLinear_->weight(), mx::float32));
  // The layer maps D inputs to one output, so its first D weights are the whole weight.
  const std::vector<float> w(wArr.data<float>(), wArr.data<float>() + D);
  const float bias = lLinear_->bias() ? mx::astype(*lLinear_->bias(), mx::float32).item<float>() : 0.0f;

  int Ld = int(std::ceil(float(T) * (1.0f / float(U))));
  if (Ld < 2) Ld = 1;
  // down maps the T samples to Ld frames, and up maps the frames back to T samples.
  const Resampling down = resampling(T, Ld), up = resampling(Ld, T);
  const float rate = float(g.samplingRate()), amp = g.sineAmp(), noiseStd = g.noiseStd();
  const float thr = g.voicedThreshold(), unvoicedAmp = amp / 3.0f;
  mx::array out = mx::array::empty({B, T, 1}, mx::float32);
  std::vector<float> phase(size_t(Ld) * D);
  for (int b = 0; b < B; ++b) {
    const float* fb = f0.data<float>() + size_t(b) * T;
    const float* nb = noise.data<float>() + size_t(b) * T * D;
    const float* ri = randIni.data<float>() + size_t(b) * D;
    // Phase advance per sample in cycles; overtones start at a random phase.
    auto rad = [&](int t, int h) {
      // The fmod result is shifted into [0, 1) when negative. Only the overtones at t = 0 get the
      // random phase, as in the composed path.
      float r = std::fmod(fb[t] * float(h + 1) / rate, 1.0f);
      if (r < 0) r += 1.0f;
      return t == 0 && h > 0 ? r + ri[h] : r;
    };
    for (int h = 0; h < D; ++h) {
      float acc = 0.0f;
      for (int j = 0; j < Ld; ++j) {
        // acc is the running sum of interpolated increments, which matches the composed cumulative
        // sum scaled by 2π·U.
        acc += rad(down.lo[j], h) * (1.0f - down.w[j]) + rad(down.hi[j], h) * down.w[j];
        phase[size_t(j) * D + h] = acc * 6.283185f * float(U);
      }
    }
    float* ob = out.data<float>() + size_t(b) * T;
    const size_t threads = platform::WorkerPool::shared().threadCount();
    // Each chunk holds at least 1024 samples.
    platform::WorkerPool::shared().parallelFor(size_t(T), std::max<size_t>(1024, size_t(T) / (threads * 4) + 1),
                                               [&](size_t t0, size_t t1) {
      for (size_t t = t0; t < t1; ++t) {
        const float* lo = phase.data() + size_t(up.lo[t]) * D;
        const float* hi = phase.data() + size_t(up.hi[t]) * D;
        const float wt = up.w[t];
        const float uv = fb[t] > thr ? 1.0f : 0.0f;
        const float noiseAmp = uv * noiseStd + (1.0f - uv) * unvoicedAmp;
        float acc = bias;
        for (int h = 0; h < D; ++h) {
          const float ph = lo[h] * (1.0f - wt) + hi[h] * wt;
          // This folds in the linear layer: bias plus the weighted sum over harmonics of
          // sine·amp·uv plus the scaled noise.
          acc += w[h] * (std::sin(ph) * amp * uv + noiseAmp * nb[t * D + h]);
        }
        // tanh completes the merge, as in the composed path.
        ob[t] = std::tanh(acc);
      }
    });
  }
  return out;
}

}  // namespace sonarel

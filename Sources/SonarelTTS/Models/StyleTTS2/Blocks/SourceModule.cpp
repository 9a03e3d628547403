#include "Sources/SonarelTTS/Models/StyleTTS2/Blocks/SourceModule.h"

#include <cmath>
#include <stdexcept>

#include "Platform/Array/nn/linear.h"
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
  if (harmonicNum < 0 || upsampleScale <= 0 || sampRate <= 0)
    throw std::invalid_argument("[SineGenerator] Harmonics, rate and upsampling scale must be positive.");
}

std::tuple<mx::array, mx::array, mx::array> SineGenerator::operator()(const mx::array& f0) const {
  const int D = harmonicNum_ + 1;
  const int B = f0.shape(0), T = f0.shape(1);
  const mx::array harmonics = mx::reshape(mx::arange(1.0, double(D) + 1.0, 1.0, mx::float32), {1, 1, D});
  const mx::array fn = mx::multiply(f0, harmonics);
  mx::array rad = mx::remainder(mx::divide(fn, mx::array(float(samplingRate_))), mx::array(1.0f));

  // Random initial phases; the fundamental starts at 0.
  mx::array randIni = mx::random::normal({B, D}, mx::float32);
  randIni = mx::slice_update(randIni, mx::zeros({B, 1}, mx::float32), {0, 0}, {B, 1});
  const mx::array first = mx::add(mx::slice(rad, {0, 0, 0}, {B, 1, D}), mx::expand_dims(randIni, 1));
  rad = mx::slice_update(rad, first, {0, 0, 0}, {B, 1, D});

  // Integrate the phase at the frame rate, then stretch it back.
  int Ld = int(std::ceil(float(T) * (1.0f / float(upsampleScale_))));
  if (Ld < 2) Ld = 1;
  mx::array r = mx::transpose(interpolate1d(mx::transpose(rad, {0, 2, 1}), Ld), {0, 2, 1});
  mx::array phase = mx::multiply(mx::cumsum(r, 1), mx::array(6.283185f));
  phase = mx::multiply(mx::transpose(phase, {0, 2, 1}), mx::array(float(upsampleScale_)));
  phase = mx::transpose(interpolate1d(phase, T), {0, 2, 1});

  const mx::array sines = mx::multiply(mx::sin(phase), mx::array(sineAmp_));
  const mx::array uv = mx::astype(mx::greater(f0, mx::array(voicedThreshold_)), mx::float32);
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
  auto [sineWaves, uv, unused] = sineGen_(x);
  (void)unused;
  const mx::array sineMerge = mx::tanh((*lLinear_)(sineWaves));
  const mx::array noise =
      mx::divide(mx::multiply(mx::random::normal(uv.shape(), mx::float32), mx::array(sineGen_.sineAmp())),
                 mx::array(3.0f));
  return {sineMerge, noise, uv};
}

}  // namespace sonarel

#pragma once
// Harmonic excitation from a pitch curve: sines at F0 and its overtones,
// gated by voicing and mixed with noise, merged to one channel.

#include <memory>
#include <string>
#include <tuple>

#include "Platform/Array/array.h"
#include "Platform/Array/nn/module.h"

namespace mx::nn {
class Linear;
}

namespace sonarel {

class SineGenerator {
 public:
  SineGenerator(int sampRate, int upsampleScale, int harmonicNum, float sineAmp, float noiseStd,
                float voicedThreshold);
  virtual ~SineGenerator() = default;

  // f0: [B, T, 1] in Hz -> (sineWaves [B, T, D], uv [B, T, 1], noise [B, T, D]), D = harmonicNum + 1.
  virtual std::tuple<mx::array, mx::array, mx::array> operator()(const mx::array& f0) const;

  float sineAmp() const { return sineAmp_; }
  float noiseStd() const { return noiseStd_; }
  int harmonicNum() const { return harmonicNum_; }
  int samplingRate() const { return samplingRate_; }
  float voicedThreshold() const { return voicedThreshold_; }
  int upsampleScale() const { return upsampleScale_; }

 private:
  float sineAmp_;
  float noiseStd_;
  int harmonicNum_;
  int samplingRate_;
  float voicedThreshold_;
  int upsampleScale_;
};

class SourceModule : public mx::nn::Module {
 public:
  SourceModule(int samplingRate, int upsampleScale, int harmonicNum, float sineAmp, float addNoiseStd,
               float voicedThreshold);
  std::string name() const override { return "SourceModule"; }
  // x: [B, T, 1] -> (sineMerge [B, T, 1], noise [B, T, 1], uv [B, T, 1]).
  std::tuple<mx::array, mx::array, mx::array> operator()(const mx::array& x) const;
  // The first output alone, [B, T, 1], computed in one pass per sample with
  // the same three random draws; no (B, T, harmonics) intermediates.
  mx::array mergedSine(const mx::array& x) const;
  mx::nn::Linear& lLinear() { return *lLinear_; }

 private:
  SineGenerator sineGen_;
  std::shared_ptr<mx::nn::Linear> lLinear_;
};

}  // namespace sonarel

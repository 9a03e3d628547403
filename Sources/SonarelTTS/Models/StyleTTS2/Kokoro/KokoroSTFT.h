#pragma once
// Short-time Fourier analysis and overlap-add synthesis of the generator's
// output stage. Spectra are complex64 (bins, frames) per item.

#include <utility>

#include "Platform/Array/array.h"

namespace sonarel {

// Symmetric Hann window of `length` values (ends 0).
mx::array kokoroHanning(int length);
// p: [bins, frames] phases; unwrapped along frames.
mx::array kokoroUnwrap(const mx::array& p);
// x: [L] -> complex [nFft / 2 + 1, frames], reflect-padded by nFft / 2.
mx::array kokoroStft(const mx::array& x, int nFft, int hopLength, int winLength);
// x: complex [winLength / 2 + 1, frames] -> [(frames - 1) * hopLength].
mx::array kokoroIstft(const mx::array& x, int hopLength, int winLength);

class KokoroSTFT {
 public:
  KokoroSTFT(int filterLength, int hopLength, int winLength);
  virtual ~KokoroSTFT() = default;

  // inputData: [B, samples] or [samples] -> (magnitude, phase), each [B, bins, frames].
  virtual std::pair<mx::array, mx::array> transform(const mx::array& inputData) const;
  // magnitude, phase: [B, bins, frames] -> [B, 1, samples].
  virtual mx::array inverse(const mx::array& magnitude, const mx::array& phase) const;

  int filterLength() const { return filterLength_; }
  int hopLength() const { return hopLength_; }
  int winLength() const { return winLength_; }

 private:
  int filterLength_, hopLength_, winLength_;
};

}  // namespace sonarel

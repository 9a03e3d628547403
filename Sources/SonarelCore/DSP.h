#pragma once
// Signal helpers shared by the speech families: Hann and Hamming windows,
// power to decibels, triangular mel filter banks (HTK or Slaney scale), the
// short-time Fourier transform and a normalised log-mel spectrogram. Windows
// and filter banks are computed in float32 exactly as documented, so features
// match to float32 rounding.

#include <cstdint>
#include <optional>
#include <string>

#include "Platform/Array/array.h"

namespace sonarel {

enum class MelScale { htk, slaney };
enum class PadMode { reflect, constant };

// size >= 0 (a negative size throws std::invalid_argument). The symmetric
// window of size 1 is [1].
mx::array hanningWindow(std::int64_t size, bool periodic);
// Size 0 or less: empty; size 1: [1].
mx::array hammingWindow(std::int64_t size, bool periodic);

// 10 * log10(max(S, amin)), floored at max - topDB when topDB is given.
mx::array powerToDB(const mx::array& S, float amin = 1e-10f, std::optional<float> topDB = 80.0f);

// [nFft/2 + 1, nMels]; norm "slaney" (exactly) scales each band to unit area.
mx::array melFilters(std::int64_t sampleRate, std::int64_t nFft, std::int64_t nMels, float fMin = 0,
                     std::optional<float> fMax = std::nullopt, const std::optional<std::string>& norm = std::nullopt,
                     MelScale melScale = MelScale::htk);

// audio: [n] -> complex [frames, nFft/2 + 1], frames = 1 + (n + 2*(nFft/2) - nFft) / hop.
// Throws std::invalid_argument for inputs without a defined result (not 1-D,
// hop < 1, a window of another length, an empty signal with reflect padding,
// a padded signal shorter than nFft).
mx::array stft(const mx::array& audio, const mx::array& window, std::int64_t nFft, std::int64_t hopLength,
               PadMode padMode = PadMode::reflect);

// audio: [n] -> [frames, nMels] of (max(log10(mel power), max - 8) + 4) / 4.
// An input that is not 1-D is returned unchanged.
mx::array computeMelSpectrogram(const mx::array& audio, std::int64_t sampleRate, std::int64_t nFft,
                                std::int64_t hopLength, std::int64_t nMels, MelScale melScale = MelScale::htk,
                                bool hannPeriodic = true);

// Scalar mel scales (fMin is the origin of Slaney's linear part).
float hzToMel(float hz, MelScale scale, float fMin = 0);
float melToHz(float mel, MelScale scale, float fMin = 0);

}  // namespace sonarel

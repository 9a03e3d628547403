#pragma once
// Writes a Kokoro model directory with random weights under the checkpoint's
// own names and layouts (PyTorch kernels, LSTM, gamma/beta and snake names),
// plus voice packs, for tests and benchmarks.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sonarel::fixture {

enum class KokoroFixtureSize {
  tiny,        // hidden 8, one ALBERT layer, rates [2], n_fft 4, hop 2
  production,  // hidden 512, ALBERT 768 x 12 shared, rates [10, 6], n_fft 20, hop 5
};

struct KokoroFixtureOptions {
  KokoroFixtureSize size = KokoroFixtureSize::tiny;
  std::vector<std::string> voices = {"af_heart"};
  int voiceRows = 510;
  // Two weight files instead of model.safetensors.
  bool splitWeights = false;
  std::uint64_t seed = 7;
};

// The config.json text of a fixture size.
std::string kokoroFixtureConfig(KokoroFixtureSize size);
// The phoneme symbols of the fixture vocabulary, in id order from 1.
const std::vector<std::string>& kokoroFixtureSymbols();
// Creates `directory` (and voices/) and writes config.json, the weights and the voice packs.
void writeKokoroFixture(const std::filesystem::path& directory, const KokoroFixtureOptions& options = {});

}  // namespace sonarel::fixture

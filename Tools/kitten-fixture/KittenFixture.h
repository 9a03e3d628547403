#pragma once
// Writes a Kitten model directory with random weights under the module tree's
// own names (residual-block factors as "alpha1.0"), plus voices.safetensors,
// for tests and benchmarks.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sonarel::fixture {

enum class KittenFixtureSize {
  tiny,        // hidden 8, one ALBERT layer, rates [2], n_fft 10
  production,  // hidden 256, ALBERT 768 x 12 shared, rates [10, 6], n_fft 20
};

struct KittenFixtureOptions {
  KittenFixtureSize size = KittenFixtureSize::tiny;
  std::vector<std::string> voices = {"expr-voice-5-m"};
  int voiceRows = 400;
  // Two weight files instead of model.safetensors.
  bool splitWeights = false;
  // Further config.json members, e.g. "\"speed_priors\": {\"a\": 0.8}".
  std::string extraConfig;
  std::uint64_t seed = 11;
};

// The config.json text of a fixture size, with `extra` members appended.
std::string kittenFixtureConfig(KittenFixtureSize size, const std::string& extra = {});
// Creates `directory` and writes config.json, the weights and voices.safetensors.
void writeKittenFixture(const std::filesystem::path& directory, const KittenFixtureOptions& options = {});

}  // namespace sonarel::fixture

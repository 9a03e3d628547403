// The speech backend of this build: the English phonemizer over the app's Hub
// cache folder, and Kokoro models loaded from their directories.

#include <mutex>

#include "Burnix/Engine/ModelService.h"
#include "BurnixModel/Speaker.h"
#include "Platform/Array/memory.h"
#include "Platform/Array/ops.h"
#include "Sources/Hub/HubClient.h"
#include "Sources/SonarelG2P/EnglishTextProcessor.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Kokoro/KokoroModel.h"

namespace burnix {

namespace {

class KokoroSpeechModel final : public SpeechModel {
 public:
  explicit KokoroSpeechModel(std::shared_ptr<sonarel::KokoroModel> model) : model_(std::move(model)) {}

  std::string synthesize(const std::string& text, const std::string& voice, float speed) override {
    const mx::array audio = [&] {
      // The model reads its speed during the synthesis: setting it and
      // synthesising go together, one call at a time on this model.
      std::lock_guard lock(speedLock_);
      model_->setSpeed(speed);
      return model_->generateWithDurations(text, voice, std::nullopt, std::nullopt, std::nullopt,
                                           model_->defaultGenerationParameters())
          .audio;
    }();
    const mx::array samples = mx::contiguous(mx::astype(audio, mx::float32));
    return encodeSpeechSamples(samples.data<float>(), samples.size());
  }

  int sampleRate() const override { return static_cast<int>(model_->sampleRate()); }

 private:
  std::shared_ptr<sonarel::KokoroModel> model_;
  std::mutex speedLock_;
};

std::shared_ptr<sonarel::EnglishTextProcessor> preparedPhonemizer(const std::string& cache) {
  // An empty folder would put the phonemizer's files wherever the service runs.
  if (cache.empty()) throw ServiceError("No cache folder was given for the phonemizer's files.");
  auto processor = std::make_shared<sonarel::EnglishTextProcessor>(hub::HubCache(cache));
  processor->prepare();
  return processor;
}

class KokoroSpeechBackend final : public SpeechBackend {
 public:
  void preparePhonemizer(const std::string& cache) override { preparedPhonemizer(cache); }

  std::shared_ptr<SpeechModel> loadModel(const std::string& directory, const std::string& cache) override {
    // The phonemizer first: a missing resource folder fails before the weights are read.
    std::shared_ptr<sonarel::EnglishTextProcessor> processor = preparedPhonemizer(cache);
    return std::make_shared<KokoroSpeechModel>(sonarel::KokoroModel::fromModelDirectory(directory, processor));
  }

  void clearCache() override { mx::clear_cache(); }
};

}  // namespace

SpeechBackend& speechBackend() {
  static KokoroSpeechBackend backend;
  return backend;
}

}  // namespace burnix

#pragma once
// The Kokoro text-to-speech model: ALBERT, the projection to the hidden
// width, the prosody predictor, the acoustic text encoder and the decoder,
// loaded from a model directory under the checkpoint's own weight names, and
// the one synthesis algorithm behind every entry point.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/Array/array.h"
#include "Platform/Array/nn/module.h"
#include "Sources/SonarelCore/SpeechGenerationModel.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Kokoro/KokoroConfig.h"

namespace mx::nn {
class Linear;
}
namespace hub {
class HubCache;
}

namespace sonarel {

class Albert;
class KokoroProsodyPredictor;
class KokoroTextEncoder;
class KokoroDecoder;
class KokoroVoiceStore;

using WeightMap = std::unordered_map<std::string, mx::array>;

struct KokoroSynthesis {
  mx::array audio;       // [samples] at the model's sample rate
  std::string phonemes;  // the text processor's output, unknown symbols included
  mx::array durations;   // [n + 2] int32 frames per input id
};

class KokoroModel : public mx::nn::Module, public SpeechGenerationModel {
 public:
  using SpeechGenerationModel::generate;
  using SpeechGenerationModel::generateStream;

  ~KokoroModel() override;

  // Reads config.json and the weights of `directory`, then prepares the text
  // processor. Throws the file, decoding, array-library or processor error.
  static std::shared_ptr<KokoroModel> fromModelDirectory(const std::filesystem::path& directory,
                                                         std::shared_ptr<TextProcessor> textProcessor = nullptr);
  // Fetches "owner/name" into the Hub cache first (HF_TOKEN from the environment).
  static std::shared_ptr<KokoroModel> fromPretrained(const std::string& repoID,
                                                     std::shared_ptr<TextProcessor> textProcessor,
                                                     const hub::HubCache& cache);

  // model.safetensors, else every *.safetensors of the folder but the voice files.
  static WeightMap loadWeights(const std::filesystem::path& directory);
  // Checkpoint names and layouts to the tree's: recurrent, norm and snake
  // renames; PyTorch (out, in, k) kernels to (out, k, in).
  static WeightMap sanitize(const WeightMap& weights);

  struct ForwardOutput {
    mx::array audio;    // [1, samples]
    mx::array predDur;  // [T] int32
  };
  // inputIds: [1, T] int32; refS: [1, 256] (decoder half, prosody half).
  ForwardOutput operator()(const mx::array& inputIds, const mx::array& refS, float speed) const;

  // Phoneme symbols to ids; symbols outside the vocabulary are dropped.
  std::vector<std::int32_t> tokenize(const std::string& phonemes) const;

  // The synthesis: style, language, phonemes, ids, forward pass. `cancel`,
  // when given, is checked before and after the forward pass.
  KokoroSynthesis generateWithDurations(const std::string& text, const std::optional<std::string>& voice,
                                        std::optional<mx::array> refAudio, const std::optional<std::string>& refText,
                                        const std::optional<std::string>& language,
                                        const GenerateParameters& generationParameters,
                                        const platform::CancellationToken* cancel = nullptr);

  std::int64_t sampleRate() const override { return config_.sampleRate; }
  GenerateParameters defaultGenerationParameters() const override { return defaultGenerationParameters_; }
  mx::array generate(const std::string& text, const std::optional<std::string>& voice,
                     std::optional<mx::array> refAudio, const std::optional<std::string>& refText,
                     const std::optional<std::string>& language,
                     const GenerateParameters& generationParameters) override;
  // One audio event with the whole waveform, then the end of the stream.
  Stream<AudioGeneration> generateStream(const std::string& text, const std::optional<std::string>& voice,
                                         std::optional<mx::array> refAudio, const std::optional<std::string>& refText,
                                         const std::optional<std::string>& language,
                                         const GenerateParameters& generationParameters) override;

  // Style matrix [rows, 256] of voices/<name>.safetensors, cached.
  mx::array loadVoice(const std::string& name);
  std::vector<std::string> availableVoices() const;

  std::string name() const override { return "KokoroModel"; }
  const KokoroConfig& config() const { return config_; }
  float speed() const { return speed_.load(); }
  void setSpeed(float speed) { speed_.store(speed); }
  const std::shared_ptr<TextProcessor>& textProcessor() const { return textProcessor_; }
  void setTextProcessor(std::shared_ptr<TextProcessor> processor) { textProcessor_ = std::move(processor); }
  // Utterance limit in phoneme tokens: min(510, position table - 2).
  std::int64_t maxTokenCount() const { return maxTokenCount_; }

  Albert& bert() const { return *bert_; }
  KokoroProsodyPredictor& predictor() const { return *predictor_; }
  KokoroTextEncoder& textEncoder() const { return *textEncoder_; }
  KokoroDecoder& decoder() const { return *decoder_; }

 private:
  KokoroModel(KokoroConfig config, std::optional<std::filesystem::path> modelDirectory,
              std::shared_ptr<TextProcessor> textProcessor);
  static std::shared_ptr<KokoroModel> make(KokoroConfig config, std::optional<std::filesystem::path> directory,
                                           std::shared_ptr<TextProcessor> textProcessor);

  KokoroConfig config_;
  GenerateParameters defaultGenerationParameters_;
  std::shared_ptr<Albert> bert_;
  std::shared_ptr<mx::nn::Linear> bertEncoder_;
  std::shared_ptr<KokoroProsodyPredictor> predictor_;
  std::shared_ptr<KokoroTextEncoder> textEncoder_;
  std::shared_ptr<KokoroDecoder> decoder_;
  std::optional<std::filesystem::path> modelDirectory_;
  std::unique_ptr<KokoroVoiceStore> voices_;
  std::int64_t maxTokenCount_;
  std::shared_ptr<TextProcessor> textProcessor_;
  std::atomic<float> speed_{1.0f};
  std::weak_ptr<KokoroModel> self_;
};

}  // namespace sonarel

#pragma once
// The Kitten text-to-speech model: Kokoro's StyleTTS2 tree (ALBERT, projection,
// prosody predictor, text encoder, decoder) with its own configuration, symbol
// table and vocoder, and one voices file read whole at load time.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/Array/array.h"
#include "Platform/Array/nn/module.h"
#include "Sources/SonarelCore/SpeechGenerationModel.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Kitten/KittenTTSConfig.h"

namespace mx::nn {
class Linear;
}
namespace hub {
class HubCache;
}

namespace sonarel {

class Albert;
class KittenProsodyPredictor;
class KittenTextEncoder;
class KittenDecoder;

class KittenTTSModel : public mx::nn::Module, public SpeechGenerationModel {
 public:
  using SpeechGenerationModel::generate;
  using SpeechGenerationModel::generateStream;
  using WeightMap = std::unordered_map<std::string, mx::array>;

  ~KittenTTSModel() override;

  // Builds the tree with fresh parameters and no voices; no file access.
  static std::shared_ptr<KittenTTSModel> make(KittenTTSConfig config,
                                              std::shared_ptr<TextProcessor> textProcessor = nullptr);
  // config.json, the text processor's prepare(), the weights, voices.safetensors.
  static std::shared_ptr<KittenTTSModel> fromModelDirectory(const std::filesystem::path& directory,
                                                            std::shared_ptr<TextProcessor> textProcessor = nullptr);
  // Fetches "owner/name" into the Hub cache first (HF_TOKEN from the environment).
  static std::shared_ptr<KittenTTSModel> fromPretrained(const std::string& repoID,
                                                        std::shared_ptr<TextProcessor> textProcessor,
                                                        const hub::HubCache& cache);

  // model.safetensors, else every *.safetensors of the folder but voices.safetensors.
  static WeightMap loadWeights(const std::filesystem::path& directory);
  // ".alpha1." / ".alpha2." to the residual blocks' per-branch names; nothing else changes.
  static WeightMap sanitize(const WeightMap& weights);
  // Fills voices() from voices.safetensors; refuses a voice that is not a (rows >= 1, >= 256) float matrix.
  void loadVoices(const std::filesystem::path& directory);

  struct ForwardOutput {
    mx::array audio;    // [1, samples]
    mx::array predDur;  // [T] int32
  };
  // inputIds: [1, T] int32; refS: [1, 256] (decoder half, prosody half).
  ForwardOutput operator()(const mx::array& inputIds, const mx::array& refS, float speed) const;

  struct PreparedInputs {
    mx::array inputIds;  // [1, n + 2] int32, pad id 0 at both ends
    mx::array refS;      // [1, columns]
    float speed;
  };
  // Voice (default and alias), speed prior, phonemes, ids and style row.
  PreparedInputs prepareInputs(const std::string& text, const std::optional<std::string>& voice,
                               const std::optional<std::string>& language, float speed) const;

  std::int64_t sampleRate() const override { return config_.sampleRate; }
  GenerateParameters defaultGenerationParameters() const override { return defaultGenerationParameters_; }
  // refAudio, refText and the parameters are accepted and ignored.
  mx::array generate(const std::string& text, const std::optional<std::string>& voice,
                     std::optional<mx::array> refAudio, const std::optional<std::string>& refText,
                     const std::optional<std::string>& language,
                     const GenerateParameters& generationParameters) override;
  // One audio event with the whole waveform, then the end of the stream.
  Stream<AudioGeneration> generateStream(const std::string& text, const std::optional<std::string>& voice,
                                         std::optional<mx::array> refAudio, const std::optional<std::string>& refText,
                                         const std::optional<std::string>& language,
                                         const GenerateParameters& generationParameters) override;
  // The synthesis behind both; `cancel`, when given, is checked before and after the forward pass.
  mx::array synthesize(const std::string& text, const std::optional<std::string>& voice,
                       const std::optional<std::string>& language,
                       const platform::CancellationToken* cancel = nullptr) const;

  std::string name() const override { return "KittenTTSModel"; }
  const KittenTTSConfig& config() const { return config_; }
  const std::map<std::string, mx::array>& voices() const { return voices_; }
  const std::shared_ptr<TextProcessor>& textProcessor() const { return textProcessor_; }
  void setTextProcessor(std::shared_ptr<TextProcessor> processor) { textProcessor_ = std::move(processor); }

  Albert& bert() const { return *bert_; }
  KittenProsodyPredictor& predictor() const { return *predictor_; }
  KittenTextEncoder& textEncoder() const { return *textEncoder_; }
  KittenDecoder& decoder() const { return *decoder_; }

 private:
  KittenTTSModel(KittenTTSConfig config, std::shared_ptr<TextProcessor> textProcessor);

  KittenTTSConfig config_;
  GenerateParameters defaultGenerationParameters_;
  std::shared_ptr<Albert> bert_;
  std::shared_ptr<mx::nn::Linear> bertEncoder_;
  std::shared_ptr<KittenProsodyPredictor> predictor_;
  std::shared_ptr<KittenTextEncoder> textEncoder_;
  std::shared_ptr<KittenDecoder> decoder_;
  std::map<std::string, mx::array> voices_;
  std::shared_ptr<TextProcessor> textProcessor_;
  std::weak_ptr<KittenTTSModel> self_;
};

}  // namespace sonarel

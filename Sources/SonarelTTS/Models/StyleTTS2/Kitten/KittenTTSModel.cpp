/*
 * Builds and runs the Kitten StyleTTS2 pipeline. Loading decodes config.json, constructs the
 * module tree through make, prepares the text processor, merges and renames the safetensors
 * weights, and quantizes the layers whose weights carry scales. It then applies the weights with
 * strict checks and reads the voice matrices. At synthesis, prepareInputs resolves voice, speed
 * and phoneme ids and picks a style row. operator() predicts per-token durations, expands token
 * features into frames by gathering, and hands them with predicted F0 and noise to the decoder.
 * generate and generateStream both go through synthesize, and the stream reaches the model only
 * through the weak self_ reference.
 */
#include "Sources/SonarelTTS/Models/StyleTTS2/Kitten/KittenTTSModel.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "Platform/Array/io.h"
#include "Platform/Array/nn/linear.h"
#include "Platform/Array/nn/quantize.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/transforms.h"
#include "Platform/Log/Log.h"
#include "Platform/Text/Unicode.h"
#include "Sources/Hub/HubClient.h"
#include "Sources/Hub/Repo.h"
#include "Sources/SonarelCore/Cancellation.h"
#include "Sources/SonarelCore/ModelUtils.h"
#include "Sources/SonarelCore/SendingBox.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Albert.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Blocks/BiLSTM.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Blocks/StyleNormalization.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Kitten/KittenDecoder.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Kitten/KittenEncoders.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Kitten/KittenGenerator.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Kitten/KittenTTSTextCleaner.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Kokoro/KokoroVoices.h"

namespace sonarel {

namespace fs = std::filesystem;

namespace {

// Both loadVoices and operator() require at least 2 * kStyleSplit = 256 columns per style row.
constexpr int kStyleSplit = 128;  // decoder half | prosody half of a style row
// Used when the caller gives no voice; it still goes through alias lookup and must end up naming
// an entry of voices_.
constexpr const char* kDefaultVoice = "expr-voice-5-m";
// Longest utterance the alignment may describe; beyond it a request is refused
// rather than allocating without bound (a tiny speed prior stretches every token).
constexpr double kMaxAudioSeconds = 3600.0;

const platform::Logger& log() {
  static const platform::Logger logger("sonarel", "Kitten");
  return logger;
}

// The search resumes after the inserted text, so a replacement is not rescanned; e.g. ".alpha1."
// to ".alpha1_" turns "a.alpha1.b" into "a.alpha1_b".
void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

// Reads the whole file in binary mode; failing to open it, or a stream error while copying, throws
// with the path.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read \"" + path.string() + "\".");
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw std::runtime_error("Cannot read \"" + path.string() + "\".");
  return ss.str();
}

// A tensor name already present is overwritten, so among several files the last merged wins;
// safetensors metadata is discarded.
void mergeFile(KittenTTSModel::WeightMap& into, const fs::path& file) {
  auto [arrays, metadata] = mx::load_safetensors(file.string());
  (void)metadata;
  for (auto& [k, v] : arrays) into.insert_or_assign(k, std::move(v));
}

}  // namespace

// Private: only make() constructs, so every instance is owned by a shared_ptr and has self_ set.
// Sampling defaults are fixed at temperature 0 and top-p 1. The registered names are the top-level
// prefixes that flattened weight names must carry for update() to place them.
KittenTTSModel::KittenTTSModel(KittenTTSConfig config, std::shared_ptr<TextProcessor> textProcessor)
    : config_(std::move(config)), textProcessor_(std::move(textProcessor)) {
  const KittenTTSConfig& c = config_;
  defaultGenerationParameters_.temperature = 0.0f;
  defaultGenerationParameters_.topP = 1.0f;
  bert_ = std::make_shared<Albert>(c.plbert, int(c.nToken));
  bertEncoder_ = std::make_shared<mx::nn::Linear>(int(c.plbert.hiddenSize), int(c.hiddenDim), true);
  predictor_ = std::make_shared<KittenProsodyPredictor>(int(c.styleDim), int(c.hiddenDim), int(c.nLayer),
                                                        int(c.maxDur), 0.0f);
  textEncoder_ = std::make_shared<KittenTextEncoder>(int(c.hiddenDim), int(c.textEncoderKernelSize), int(c.nLayer),
                                                     int(c.nToken));
  decoder_ = std::make_shared<KittenDecoder>(c);
  register_module("bert", bert_);
  register_module("bert_encoder", bertEncoder_);
  register_module("predictor", predictor_);
  register_module("text_encoder", textEncoder_);
  register_module("decoder", decoder_);
}

KittenTTSModel::~KittenTTSModel() = default;

std::shared_ptr<KittenTTSModel> KittenTTSModel::make(KittenTTSConfig config,
                                                     std::shared_ptr<TextProcessor> textProcessor) {
  // Owned through the module base, so the tree's own weak self-reference is
  // set; the model keeps a typed one for the streams it starts.
  auto* raw = new KittenTTSModel(std::move(config), std::move(textProcessor));
  // The control block owns the object through its Module base, and the typed pointer below aliases
  // that same block.
  std::shared_ptr<mx::nn::Module> owner(static_cast<mx::nn::Module*>(raw));
  std::shared_ptr<KittenTTSModel> model(owner, raw);
  // self_ is weak, so it never keeps the model alive.
  model->self_ = model;
  return model;
}

KittenTTSModel::WeightMap KittenTTSModel::loadWeights(const fs::path& directory) {
  WeightMap weights;
  std::error_code ec;
  const fs::path single = directory / "model.safetensors";
  // This exists() overload reports errors through ec instead of throwing; an error reads as absent
  // and falls through to the directory listing.
  if (fs::exists(single, ec)) {
    mergeFile(weights, single);
    return weights;
  }
  fs::directory_iterator it(directory, ec);
  if (ec) throw fs::filesystem_error("Cannot list the model directory", directory, ec);
  std::vector<fs::path> files;
  // increment(ec) reports failures through ec, which is checked at the top of each pass.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw fs::filesystem_error("Cannot list the model directory", directory, ec);
    const fs::path& p = it->path();
    if (p.extension() == ".safetensors" && p.filename() != "voices.safetensors") files.push_back(p);
  }
  // Sorted, so a name held by several files resolves the same way on every file system.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) mergeFile(weights, f);
  return weights;
}

// Renames keys only. e.g. "x.alpha1.0" becomes "x.alpha1_0". If two keys rename to the same name,
// the one visited later in the unordered map wins.
KittenTTSModel::WeightMap KittenTTSModel::sanitize(const WeightMap& weights) {
  WeightMap out;
  out.reserve(weights.size());
  for (const auto& [key, value] : weights) {
    std::string name = key;
    replaceAll(name, ".alpha1.", ".alpha1_");
    replaceAll(name, ".alpha2.", ".alpha2_");
    out.insert_or_assign(std::move(name), value);
  }
  return out;
}

// voices_ is replaced only after every entry passes, so a bad file leaves the earlier voices in
// place.
void KittenTTSModel::loadVoices(const fs::path& directory) {
  std::error_code ec;
  const fs::path file = directory / "voices.safetensors";
  // The configured voicesPath is only checked for existence, to give a conversion message; it is
  // never read.
  if (!fs::exists(file, ec)) {
    if (fs::exists(directory / config_.voicesPath, ec))
      throw AudioGenerationError::invalidInput(
          "voices.npz format not supported. Convert to safetensors using scripts/convert_voices_npz");
    throw AudioGenerationError::invalidInput("No voices file found in model directory");
  }
  auto [arrays, metadata] = mx::load_safetensors(file.string());
  (void)metadata;
  std::map<std::string, mx::array> voices;
  for (auto& [name, voice] : arrays) {
    // A style row is 256 values (decoder half, prosody half); an empty or
    // narrower matrix would select no row or misread one.
    if (!mx::issubdtype(voice.dtype(), mx::floating) || voice.ndim() != 2 || voice.shape(0) < 1 ||
        voice.shape(1) < 2 * kStyleSplit)
      throw AudioGenerationError::invalidInput("Voice '" + name + "' file has no voice data");
    // Every voice is stored as contiguous float32, whatever its dtype in the file.
    voices.insert_or_assign(name, mx::contiguous(mx::astype(voice, mx::float32)));
  }
  voices_ = std::move(voices);
}

std::shared_ptr<KittenTTSModel> KittenTTSModel::fromModelDirectory(const fs::path& directory,
                                                                   std::shared_ptr<TextProcessor> textProcessor) {
  // decode(text) also validates, so a bad configuration throws before any module is built.
  KittenTTSConfig config = KittenTTSConfig::decode(readFile(directory / "config.json"));
  auto model = make(std::move(config), std::move(textProcessor));
  // The front end is ready before any weight is read.
  if (model->textProcessor_) model->textProcessor_->prepare();
  WeightMap weights = sanitize(loadWeights(directory));

  // Quantization reshapes the tree before update(), so the quantized layers exist to receive the
  // checkpoint's scales. A layer is quantized only when the weights hold "<path>.scales", and a
  // mode name the array library does not know falls back to affine.
  if (const auto& q = model->config_.quantization) {
    const auto mode = mx::quantization_mode_from_string(orvane::quantizationModeName(q->mode()));
    const mx::nn::QuantizationSpec spec{int(q->groupSize), int(q->bits), mode.value_or(mx::QuantizationMode::affine)};
    mx::nn::quantize(*model, [&](const std::string& path, mx::nn::Module&) -> std::optional<mx::nn::QuantizationSpec> {
      if (weights.count(path + ".scales")) return spec;
      return std::nullopt;
    });
  }

  // The map and then the list are cleared as soon as each is no longer needed, dropping their
  // references to the weight arrays.
  std::vector<std::pair<std::string, mx::array>> items(weights.begin(), weights.end());
  weights.clear();
  // Unknown names are refused, and so are shapes the tree cannot use.
  model->update(mx::nn::ModuleParameters::unflattened(items),
                mx::nn::VerifyUpdate::noUnusedKeys | mx::nn::VerifyUpdate::shapeMismatch);
  items.clear();
  // Voices load after the weights are applied, so a missing voices file is only reported after all
  // weight checks have passed.
  model->loadVoices(directory);
  // Inference mode; eval then computes every parameter, and page_in is handed all parameter arrays
  // before the model is returned.
  model->train(false);
  mx::eval(*model);
  std::vector<mx::array> parameters;
  model->visit_parameters([&](const std::string&, mx::nn::Parameter& p) { parameters.push_back(p.value()); });
  mx::page_in(parameters);
  return model;
}

std::shared_ptr<KittenTTSModel> KittenTTSModel::fromPretrained(const std::string& repoID,
                                                               std::shared_ptr<TextProcessor> textProcessor,
                                                               const hub::HubCache& cache) {
  std::optional<std::string> token;
  if (const char* t = std::getenv("HF_TOKEN")) token = std::string(t);
  // Exactly one slash with text on both sides: "a/b" passes, while "ab", "/b", "a/" and "a/b/c"
  // are refused.
  const size_t slash = repoID.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 >= repoID.size() ||
      repoID.find('/', slash + 1) != std::string::npos)
    throw AudioGenerationError::invalidInput("Invalid repository ID: " + repoID);
  const fs::path folder = ModelUtils::resolveOrDownloadModel(hub::Repo{repoID}, ".safetensors", {}, token, cache);
  return fromModelDirectory(folder, std::move(textProcessor));
}

KittenTTSModel::PreparedInputs KittenTTSModel::prepareInputs(const std::string& text,
                                                             const std::optional<std::string>& voice,
                                                             const std::optional<std::string>& language,
                                                             float speed) const {
  // Alias lookup is one step: an alias that names another alias is not followed further.
  std::string name = voice.value_or(kDefaultVoice);
  if (config_.voiceAliases)
    if (auto it = config_.voiceAliases->find(name); it != config_.voiceAliases->end()) name = it->second;
  const auto found = voices_.find(name);
  if (found == voices_.end()) {
    std::string list;
    for (const auto& [v, _] : voices_) list += (list.empty() ? "" : ", ") + v;
    throw AudioGenerationError::invalidInput("Voice '" + name + "' not available. Choose from: " + list);
  }
  // The prior multiplies the caller's speed, e.g. 1.0 with a prior of 1.2 gives 1.2, and
  // checkSpeed sees the product.
  if (config_.speedPriors)
    if (auto it = config_.speedPriors->find(name); it != config_.speedPriors->end()) speed *= it->second;
  checkSpeed(speed);

  // Without a processor, the text is taken as phonemes already.
  const std::string phonemes = textProcessor_ ? textProcessor_->process(text, language) : text;
  const std::vector<std::int32_t> tokens = KittenTTSTextCleaner::cleanText(phonemes);
  // The position table holds the two pad ids and the phonemes between them.
  checkInputLength(std::int64_t(tokens.size()), config_.maxInputTokens());
  std::vector<std::int32_t> ids;
  ids.reserve(tokens.size() + 2);
  ids.push_back(0);
  ids.insert(ids.end(), tokens.begin(), tokens.end());
  ids.push_back(0);
  const int T = int(ids.size());

  const mx::array& style = found->second;  // [rows, columns], rows >= 1
  const int rows = style.shape(0), columns = style.shape(1);
  // The row index is the grapheme count of the raw text, clamped to the last row: with 40 rows, 57
  // graphemes select row 39 and 3 graphemes select row 3.
  const int row = int(std::min<std::size_t>(std::size_t(rows - 1), platform::graphemeCount(text)));
  return {mx::array(ids, {1, T}, mx::int32), mx::slice(style, {row, 0}, {row + 1, columns}), speed};
}

KittenTTSModel::ForwardOutput KittenTTSModel::operator()(const mx::array& inputIds, const mx::array& refS,
                                                         float speed) const {
  // inputIds: [1, T], refS: [1, 256]
  if (inputIds.ndim() != 2 || inputIds.shape(0) != 1 || inputIds.shape(1) < 1)
    throw AudioGenerationError::invalidInput("Input ids must be a (1, T) array");
  if (refS.ndim() != 2 || refS.shape(0) != 1 || refS.shape(1) < 2 * kStyleSplit)
    throw AudioGenerationError::invalidInput("Reference style must be a (1, 256) row");
  checkSpeed(speed);
  const int T = inputIds.shape(-1);
  checkInputLength(std::int64_t(T) - 2, config_.maxInputTokens());
  // One unpadded sequence: positions + 1 never exceeds T, so textMask is all false and
  // attentionMask all ones.
  const mx::array lengths = mx::array({std::int32_t(T)});
  const mx::array positions = mx::reshape(mx::arange(0.0, double(T), 1.0, mx::int32), {1, T});
  const mx::array textMask = mx::greater(mx::add(positions, mx::array(std::int32_t(1))), mx::reshape(lengths, {-1, 1}));
  const mx::array attentionMask = mx::subtract(mx::array(std::int32_t(1)), mx::astype(textMask, mx::int32));

  const mx::array bertOut = (*bert_)(inputIds, attentionMask).first;         // [1, T, hidden]
  const mx::array dEn = mx::transpose((*bertEncoder_)(bertOut), {0, 2, 1});  // [1, H, T]
  const int S = refS.shape(1);
  // Columns from 128 on drive prosody and the first 128 drive the decoder; any columns past 256
  // stay in sProsody.
  const mx::array sProsody = mx::slice(refS, {0, kStyleSplit}, {1, S});
  const mx::array sAcoustic = mx::slice(refS, {0, 0}, {1, kStyleSplit});

  const mx::array d = predictor_->textEncoder()(dEn, sProsody, lengths, textMask);  // [1, T, H + S]
  const mx::array logits = predictor_->durationProj()(predictor_->lstm()(d));      // [1, T, maxDur]
  // Each token's duration is its sigmoid outputs summed over the maxDur bins, divided by speed;
  // e.g. a sum of 6.4 at speed 2 gives 3.2, which rounds to 3 frames.
  mx::array dur = mx::divide(mx::sum(mx::sigmoid(logits), std::vector<int>{-1}), mx::array(speed));
  // A NaN duration is one frame; no upper cap, but a finite bound so the integer conversion is defined.
  dur = mx::round(mx::nan_to_num(dur, 1.0f, 1e9f, 1.0f), 0);
  dur = mx::clip(dur, mx::array(1.0f), mx::array(1e9f));
  const mx::array predDur = mx::contiguous(mx::reshape(mx::slice(mx::astype(dur, mx::int32), {0, 0}, {1, T}), {T}));

  // Frame f copies the features of id frameIds[f]: the one-hot alignment applied as a gather.
  const std::int32_t* dp = predDur.data<std::int32_t>();
  std::int64_t frames = 0;
  for (int i = 0; i < T; ++i)
    if (dp[i] >= 1) frames += dp[i];
  // Each frame counts twice, because F0 and noise carry 2F values, and then by the generator's
  // upsampling; e.g. 1000 frames, scale 300 and 24000 Hz give 25 s.
  const double seconds = double(frames) * 2.0 * decoder_->generator().upsampleScale() / double(config_.sampleRate);
  if (seconds > kMaxAudioSeconds)
    throw AudioGenerationError::generationFailed("Predicted speech of " + std::to_string(std::int64_t(seconds)) +
                                                 " s exceeds the " + std::to_string(std::int64_t(kMaxAudioSeconds)) +
                                                 " s an utterance may last");
  if (frames == 0) return {mx::zeros({1, 1}, mx::float32), predDur};
  // e.g. durations [2, 1, 3] give frameIds [0, 0, 1, 2, 2, 2].
  std::vector<std::int32_t> frameIds;
  frameIds.reserve(size_t(frames));
  for (int i = 0; i < T; ++i)
    if (dp[i] >= 1) frameIds.insert(frameIds.end(), size_t(dp[i]), std::int32_t(i));
  const int F = int(frameIds.size());
  const mx::array ids(frameIds, {F}, mx::int32);

  // The same ids expand both the predictor features here and the text encoder output below, so
  // both have F frames.
  const mx::array en = mx::take(mx::transpose(d, {0, 2, 1}), ids, 2);  // [1, H + S, F]
  const auto [f0, n] = predictor_->f0Ntrain(en, sProsody);              // [1, 2F] each
  const mx::array tEn = (*textEncoder_)(inputIds, lengths, textMask);   // [1, H, T]
  const mx::array asr = mx::take(tEn, ids, 2);                          // [1, H, F]
  const mx::array audio = (*decoder_)(asr, f0, n, sAcoustic);           // [1, 1, samples]
  // Drops the channel axis: [1, 1, samples] becomes [1, samples].
  return {mx::reshape(audio, {1, audio.shape(2)}), predDur};
}

mx::array KittenTTSModel::synthesize(const std::string& text, const std::optional<std::string>& voice,
                                     const std::optional<std::string>& language,
                                     const platform::CancellationToken* cancel) const {
  // Speed starts at 1, so only the voice's prior changes the pace.
  const PreparedInputs in = prepareInputs(text, voice, language, 1.0f);
  // Cancellation is polled only around the forward pass, never inside it.
  if (cancel) checkCancellation(*cancel);
  const auto start = std::chrono::steady_clock::now();
  ForwardOutput out = (*this)(in.inputIds, in.refS, in.speed);
  if (cancel) checkCancellation(*cancel);
  log().lazy(platform::LogLevel::debug, [&] {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Audio length in seconds is samples over the sample rate, e.g. 48000 samples at 24000 Hz is 2
    // s.
    const double audio = double(out.audio.size()) / double(config_.sampleRate);
    return std::to_string(in.inputIds.shape(1)) + " ids, " + std::to_string(out.audio.size()) + " samples (" +
           std::to_string(audio) + " s) in " + std::to_string(seconds) + " s";
  });
  return mx::flatten(out.audio);
}

mx::array KittenTTSModel::generate(const std::string& text, const std::optional<std::string>& voice,
                                   std::optional<mx::array> /*refAudio*/, const std::optional<std::string>& /*refText*/,
                                   const std::optional<std::string>& language,
                                   const GenerateParameters& /*generationParameters*/) {
  return synthesize(text, voice, language);
}

Stream<AudioGeneration> KittenTTSModel::generateStream(const std::string& text,
                                                       const std::optional<std::string>& voice,
                                                       std::optional<mx::array> refAudio,
                                                       const std::optional<std::string>& /*refText*/,
                                                       const std::optional<std::string>& language,
                                                       const GenerateParameters& /*generationParameters*/) {
  // The task takes refAudio out of the box and discards it; synthesis uses only the text, voice
  // and language.
  auto box = std::make_shared<SendingBox<std::optional<mx::array>>>(std::move(refAudio));
  // The task holds only a weak reference, so a running stream does not keep the model alive; it
  // throws modelNotInitialized if the model was released first.
  std::weak_ptr<KittenTTSModel> weak = self_;
  return startStreamTask<AudioGeneration>(
      [weak, box, text, voice, language](platform::Channel<AudioGeneration>& out,
                                         const platform::CancellationToken& token) {
        (void)box->take();
        auto model = weak.lock();
        if (!model) throw AudioGenerationError::modelNotInitialized("Model deallocated");
        // The whole waveform goes out as one event, and the stream's token is passed so synthesis
        // checks it before and after the forward pass.
        out.yield(AudioGeneration::audio(model->synthesize(text, voice, language, &token)));
      });
}

}  // namespace sonarel

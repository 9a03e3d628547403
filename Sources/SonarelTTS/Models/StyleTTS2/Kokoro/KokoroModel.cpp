/*
 * Loads a Kokoro checkpoint into a module tree and synthesizes speech with it. fromModelDirectory
 * decodes config.json, builds the model through make, renames and re-lays the weights, quantizes
 * matching layers, and loads the weights strictly. Generation turns text into phonemes (when a
 * text processor is set) and then into vocab ids framed by id 0. It picks a style row by token
 * count and runs the forward pass: ALBERT features, duration prediction, a gather-based alignment,
 * pitch and energy prediction, and the decoder. Columns below 128 of the style row drive the
 * decoder and the rest drive prosody. Streams hold only a weak reference to the model.
 */
#include "Sources/SonarelTTS/Models/StyleTTS2/Kokoro/KokoroModel.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "Platform/Array/io.h"
#include "Platform/Array/nn/linear.h"
#include "Platform/Array/nn/quantize.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/transforms.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Log/Log.h"
#include "Sources/Hub/HubClient.h"
#include "Sources/Hub/Repo.h"
#include "Sources/SonarelCore/Cancellation.h"
#include "Sources/SonarelCore/ModelUtils.h"
#include "Sources/SonarelCore/SendingBox.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Albert.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Blocks/BiLSTM.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Blocks/StyleNormalization.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Kokoro/KokoroDecoder.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Kokoro/KokoroMultilingualProcessor.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Kokoro/KokoroProsodyPredictor.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Kokoro/KokoroTextEncoder.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Kokoro/KokoroVoices.h"

namespace sonarel {

namespace fs = std::filesystem;

namespace {

constexpr int kStyleSplit = 128;  // decoder half | prosody half of a style row

const platform::Logger& log() {
  static const platform::Logger logger("sonarel", "Kokoro");
  return logger;
}

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The search resumes after the inserted text, so a replacement that contains `from` is not
// rewritten again.
void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

// Throws when the file cannot be opened or the stream fails while being read.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read \"" + path.string() + "\".");
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw std::runtime_error("Cannot read \"" + path.string() + "\".");
  return ss.str();
}

// Safetensors metadata is discarded, and a key already in `into` is overwritten by this file's
// array.
void mergeFile(WeightMap& into, const fs::path& file) {
  auto [arrays, metadata] = mx::load_safetensors(file.string());
  (void)metadata;
  for (auto& [k, v] : arrays) into.insert_or_assign(k, std::move(v));
}

// Byte length of the UTF-8 sequence starting at s[i]; 1 for a malformed byte.
size_t scalarLength(const std::string& s, size_t i) {
  const unsigned char b = static_cast<unsigned char>(s[i]);
  // The lead byte decides the length, for example 0xC3 (110xxxxx) gives 2. A stray continuation
  // byte or an invalid lead gives 1.
  const size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the string, or with a bad continuation byte, counts as one
  // byte.
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  return n;
}

}  // namespace

// The voice store gets the directory as a string, or nullopt for a model built without one.
KokoroModel::KokoroModel(KokoroConfig config, std::optional<fs::path> modelDirectory,
                         std::shared_ptr<TextProcessor> textProcessor)
    : config_(std::move(config)),
      modelDirectory_(std::move(modelDirectory)),
      voices_(std::make_unique<KokoroVoiceStore>(modelDirectory_ ? std::optional<std::string>(modelDirectory_->string())
                                                                 : std::nullopt)),
      maxTokenCount_(config_.maxInputTokens()),
      textProcessor_(std::move(textProcessor)) {
  const KokoroConfig& c = config_;
  // Sampling parameters are set to greedy values: temperature 0 and topP 1.
  defaultGenerationParameters_.temperature = 0.0f;
  defaultGenerationParameters_.topP = 1.0f;
  bert_ = std::make_shared<Albert>(c.plbert, int(c.nToken));
  bertEncoder_ = std::make_shared<mx::nn::Linear>(int(c.plbert.hiddenSize), int(c.hiddenDim), true);
  predictor_ = std::make_shared<KokoroProsodyPredictor>(int(c.styleDim), int(c.hiddenDim), int(c.nLayer),
                                                        int(c.maxDur), 0.0f);
  textEncoder_ = std::make_shared<KokoroTextEncoder>(int(c.hiddenDim), int(c.textEncoderKernelSize), int(c.nLayer),
                                                     int(c.nToken));
  decoder_ = std::make_shared<KokoroDecoder>(c);
  // These names are the top-level prefixes that checkpoint keys must match in fromModelDirectory's
  // strict update.
  register_module("bert", bert_);
  register_module("bert_encoder", bertEncoder_);
  register_module("predictor", predictor_);
  register_module("text_encoder", textEncoder_);
  register_module("decoder", decoder_);
}

KokoroModel::~KokoroModel() = default;

std::shared_ptr<KokoroModel> KokoroModel::make(KokoroConfig config, std::optional<fs::path> directory,
                                               std::shared_ptr<TextProcessor> textProcessor) {
  // Owned through the module base, so the tree's own weak self-reference is
  // set; the model keeps a typed one for the streams it starts.
  auto* raw = new KokoroModel(std::move(config), std::move(directory), std::move(textProcessor));
  std::shared_ptr<mx::nn::Module> owner(static_cast<mx::nn::Module*>(raw));
  // The aliasing constructor shares ownership with `owner` while pointing at the derived type. A
  // model built with plain new skips this, leaving self_ unset, and generateStream would then
  // always fail to lock it.
  std::shared_ptr<KokoroModel> model(owner, raw);
  model->self_ = model;
  return model;
}

// A single model.safetensors wins outright. Otherwise every .safetensors file whose name lacks
// "voices" is merged, and later sorted names override earlier ones.
WeightMap KokoroModel::loadWeights(const fs::path& directory) {
  WeightMap weights;
  const fs::path single = directory / "model.safetensors";
  std::error_code ec;
  if (fs::exists(single, ec)) {
    mergeFile(weights, single);
    return weights;
  }
  fs::directory_iterator it(directory, ec);
  // Throws at the first error opening the directory or stepping through it, rather than loading a
  // partial set.
  if (ec) throw fs::filesystem_error("Cannot list the model directory", directory, ec);
  std::vector<fs::path> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw fs::filesystem_error("Cannot list the model directory", directory, ec);
    const fs::path& p = it->path();
    if (p.extension() == ".safetensors" && p.filename().string().find("voices") == std::string::npos)
      files.push_back(p);
  }
  // Listing order is the file system's; sort so a name in several files resolves the same way everywhere.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) mergeFile(weights, f);
  return weights;
}

// Any ".scales" or ".biases" key marks the whole map as already laid out, and then no 3-D array is
// transposed.
WeightMap KokoroModel::sanitize(const WeightMap& weights) {
  bool laidOut = false;
  for (const auto& [k, v] : weights)
    if (endsWith(k, ".scales") || endsWith(k, ".biases")) laidOut = true;
  // Order matters: the "_reverse" patterns come first, otherwise ".weight_ih_l0" would match
  // inside ".weight_ih_l0_reverse" and produce ".Wx_forward_reverse".
  static const std::pair<const char*, const char*> renames[] = {
      {".weight_ih_l0_reverse", ".Wx_backward"}, {".weight_hh_l0_reverse", ".Wh_backward"},
      {".bias_ih_l0_reverse", ".bias_ih_backward"}, {".bias_hh_l0_reverse", ".bias_hh_backward"},
      {".weight_ih_l0", ".Wx_forward"}, {".weight_hh_l0", ".Wh_forward"},
      {".bias_ih_l0", ".bias_ih_forward"}, {".bias_hh_l0", ".bias_hh_forward"},
      {".gamma", ".weight"}, {".beta", ".bias"},
      {".alpha1.", ".alpha1_"}, {".alpha2.", ".alpha2_"},
  };
  WeightMap out;
  out.reserve(weights.size());
  for (const auto& [key, value] : weights) {
    // position_ids entries are dropped, since the strict update would refuse them as unused.
    if (key.find("position_ids") != std::string::npos) continue;
    std::string name = key;
    for (const auto& [from, to] : renames) replaceAll(name, from, to);
    mx::array v = value;
    // Only 3-D convolution kernels are candidates for the axis 1↔2 swap.
    if (!laidOut && v.ndim() == 3) {
      // Copied once here, so no layer re-lays the kernel out on every call.
      const auto swap = [&] { v = mx::contiguous(mx::swapaxes(v, 1, 2)); };
      if (name.find("F0_proj.weight") != std::string::npos || name.find("N_proj.weight") != std::string::npos) {
        swap();
      } else if (name.find("noise_convs") != std::string::npos && endsWith(name, ".weight")) {
        swap();
      } else if (endsWith(name, "weight_v")) {
        // (out, k, in) already when out >= k and k == in; PyTorch's (out, in, k) otherwise.
        const bool keep = v.shape(0) >= v.shape(1) && v.shape(0) >= v.shape(2) && v.shape(1) == v.shape(2);
        if (!keep) swap();
      }
    }
    out.insert_or_assign(std::move(name), std::move(v));
  }
  return out;
}

std::shared_ptr<KokoroModel> KokoroModel::fromModelDirectory(const fs::path& directory,
                                                             std::shared_ptr<TextProcessor> textProcessor) {
  KokoroConfig config = KokoroConfig::decode(readFile(directory / "config.json"));
  auto model = make(std::move(config), directory, std::move(textProcessor));
  WeightMap weights = sanitize(loadWeights(directory));

  // Only modules whose path has a ".scales" weight are quantized, before the update, so they
  // expose scales and biases to receive. An unrecognised mode name falls back to affine.
  if (const auto& q = model->config_.quantization) {
    const auto mode = mx::quantization_mode_from_string(orvane::quantizationModeName(q->mode()));
    const mx::nn::QuantizationSpec spec{int(q->groupSize), int(q->bits), mode.value_or(mx::QuantizationMode::affine)};
    mx::nn::quantize(*model, [&](const std::string& path, mx::nn::Module&) -> std::optional<mx::nn::QuantizationSpec> {
      if (weights.count(path + ".scales")) return spec;
      return std::nullopt;
    });
  }

  // Clearing the map after copying drops its extra references to the arrays.
  std::vector<std::pair<std::string, mx::array>> items(weights.begin(), weights.end());
  weights.clear();
  // Unknown names are refused; so are shapes the tree cannot use (a kernel in
  // the wrong layout would otherwise load and fail, or misread, at synthesis).
  model->update(mx::nn::ModuleParameters::unflattened(items),
                mx::nn::VerifyUpdate::noUnusedKeys | mx::nn::VerifyUpdate::shapeMismatch);
  items.clear();
  // The text processor is prepared only after the weights have loaded.
  if (model->textProcessor_) model->textProcessor_->prepare();
  // Inference mode.
  model->train(false);
  mx::eval(*model);
  // Weights alias the mapped files: read their pages now rather than in the first synthesis.
  std::vector<mx::array> parameters;
  model->visit_parameters([&](const std::string&, mx::nn::Parameter& p) { parameters.push_back(p.value()); });
  mx::page_in(parameters);
  return model;
}

// HF_TOKEN, when set, is passed to the hub as the access token.
std::shared_ptr<KokoroModel> KokoroModel::fromPretrained(const std::string& repoID,
                                                         std::shared_ptr<TextProcessor> textProcessor,
                                                         const hub::HubCache& cache) {
  std::optional<std::string> token;
  if (const char* t = std::getenv("HF_TOKEN")) token = std::string(t);
  // Requires a slash with text on both sides: "a/b" passes, while "/b", "a/" and "ab" are refused.
  // Only the first slash is checked.
  const size_t slash = repoID.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 >= repoID.size())
    throw AudioGenerationError::invalidInput("Invalid repository ID: " + repoID);
  const fs::path folder = ModelUtils::resolveOrDownloadModel(hub::Repo{repoID}, ".safetensors", {}, token, cache);
  return fromModelDirectory(folder, std::move(textProcessor));
}

// Runs one unbatched forward pass and returns mono samples with the per-token frame counts.
KokoroModel::ForwardOutput KokoroModel::operator()(const mx::array& inputIds, const mx::array& refS,
                                                   float speed) const {
  // inputIds: [1, T], refS: [1, 256]
  const int T = inputIds.shape(-1);
  const mx::array lengths = mx::array({std::int32_t(T)});
  const mx::array positions = mx::reshape(mx::arange(0.0, double(T), 1.0, mx::int32), {1, T});
  // Marks a position as padding when position + 1 exceeds the length. With one unpadded input of T
  // = 5, positions 1..5 never exceed 5, so the mask is all false and attentionMask is all ones.
  const mx::array textMask = mx::greater(mx::add(positions, mx::array(std::int32_t(1))), mx::reshape(lengths, {-1, 1}));
  const mx::array attentionMask = mx::subtract(mx::array(std::int32_t(1)), mx::astype(textMask, mx::int32));

  const mx::array bertOut = (*bert_)(inputIds, attentionMask).first;             // [1, T, hidden]
  const mx::array dEn = mx::transpose((*bertEncoder_)(bertOut), {0, 2, 1});      // [1, H, T]
  const int B = refS.shape(0), S = refS.shape(1);
  // The split matches the decoder half | prosody half layout of the 256-wide row.
  const mx::array sProsody = mx::slice(refS, {0, kStyleSplit}, {B, S});
  const mx::array sAcoustic = mx::slice(refS, {0, 0}, {B, kStyleSplit});

  const mx::array d = predictor_->textEncoder()(dEn, sProsody, lengths, textMask);  // [1, T, H + S]
  const mx::array logits = predictor_->durationProj()(predictor_->lstm()(d));      // [1, T, maxDur]
  // A token's duration is the sum of its maxDur sigmoids divided by speed. For example, a sum of
  // 7.4 at speed 2 gives 3.7, which rounds to 4. NaN becomes 1, and the result is clipped to [1,
  // 100].
  mx::array dur = mx::divide(mx::sum(mx::sigmoid(logits), std::vector<int>{-1}), mx::array(speed));
  dur = mx::round(mx::nan_to_num(dur, 1.0f), 0);
  dur = mx::clip(dur, mx::array(1.0f), mx::array(100.0f));
  // Made contiguous so the host pointer below walks T consecutive ints.
  const mx::array predDur = mx::contiguous(mx::reshape(mx::slice(mx::astype(dur, mx::int32), {0, 0}, {1, T}), {T}));

  // Frame f copies the features of id frameIds[f]: a monotonic one-hot alignment, applied as a gather.
  const std::int32_t* dp = predDur.data<std::int32_t>();
  std::vector<std::int32_t> frameIds;
  // For example, predDur {1, 3, 2} gives frameIds {0, 1, 1, 1, 2, 2}, so F = 6.
  for (int i = 0; i < T; ++i)
    if (dp[i] >= 1) frameIds.insert(frameIds.end(), size_t(std::min(std::max(dp[i], 0), 100)), std::int32_t(i));
  // With no frames, returns a single zero sample along with the durations.
  if (frameIds.empty()) return {mx::zeros({1, 1}, mx::float32), predDur};
  const int F = int(frameIds.size());
  const mx::array ids(frameIds, {F}, mx::int32);

  const mx::array en = mx::take(mx::transpose(d, {0, 2, 1}), ids, 2);  // [1, H + S, F]
  // Pitch and energy come out at twice the frame rate, which is the 2F the decoder expects.
  const auto [f0, n] = predictor_->predict(en, sProsody);               // [1, 2F] each
  const mx::array tEn = (*textEncoder_)(inputIds, std::nullopt, textMask);  // [1, H, T]
  const mx::array asr = mx::take(tEn, ids, 2);                              // [1, H, F]
  const mx::array audio = (*decoder_)(asr, f0, n, sAcoustic);               // [1, 1, samples]
  // Reshapes the [1, 1, samples] output to [1, samples].
  return {mx::reshape(mx::slice(audio, {0, 0, 0}, {1, 1, audio.shape(2)}), {1, audio.shape(2)}), predDur};
}

// Splits on UTF-8 scalars rather than grapheme clusters, so a base letter and a combining mark are
// looked up separately. Symbols missing from the vocab are dropped silently.
std::vector<std::int32_t> KokoroModel::tokenize(const std::string& phonemes) const {
  std::vector<std::int32_t> ids;
  std::string symbol;
  for (size_t i = 0; i < phonemes.size();) {
    const size_t n = scalarLength(phonemes, i);
    symbol.assign(phonemes, i, n);
    i += n;
    if (auto it = config_.vocab.find(symbol); it != config_.vocab.end()) ids.push_back(std::int32_t(it->second));
  }
  return ids;
}

mx::array KokoroModel::loadVoice(const std::string& name) { return voices_->loadVoice(name); }
std::vector<std::string> KokoroModel::availableVoices() const { return voices_->availableVoices(); }

KokoroSynthesis KokoroModel::generateWithDurations(const std::string& text, const std::optional<std::string>& voice,
                                                   std::optional<mx::array> refAudio,
                                                   const std::optional<std::string>& /*refText*/,
                                                   const std::optional<std::string>& language,
                                                   const GenerateParameters& /*generationParameters*/,
                                                   const platform::CancellationToken* cancel) {
  const std::string voiceName = voice.value_or("af_heart");
  // A reference array is used directly as the style matrix, in place of a named voice.
  mx::array style = refAudio ? *refAudio : loadVoice(voiceName);
  // A (rows, 1, 256) voice table is squeezed to (rows, 256).
  if (style.ndim() == 3) style = mx::squeeze(style, 1);
  if (style.ndim() != 2 || style.shape(0) < 1 || style.shape(1) < 256)
    throw AudioGenerationError::invalidInput("Reference style must be a (rows, 256) matrix");
  // An explicit language wins; otherwise it is derived from the voice name, even when refAudio
  // supplies the style.
  const std::optional<std::string> lang = language ? language : languageForVoice(voiceName);
  if (auto* multi = dynamic_cast<KokoroMultilingualProcessor*>(textProcessor_.get()); multi && lang)
    multi->prepareFor(*lang);
  // Without a text processor, the text is treated as phonemes already.
  std::string phonemes = textProcessor_ ? textProcessor_->process(text, lang) : text;

  const std::vector<std::int32_t> tokens = tokenize(phonemes);
  const std::int64_t n = std::int64_t(tokens.size());
  // Checked before the two boundary zeros are added, because maxTokenCount_ already excludes them.
  checkInputLength(n, maxTokenCount_);
  std::vector<std::int32_t> idv;
  idv.reserve(tokens.size() + 2);
  idv.push_back(0);
  idv.insert(idv.end(), tokens.begin(), tokens.end());
  idv.push_back(0);
  const int T = int(idv.size());
  const mx::array inputIds(idv, {1, T}, mx::int32);
  // The style row is chosen by token count and clamped to the last row. For example, 40 tokens use
  // row 40, while 600 tokens in a 510-row table use row 509.
  const int row = int(std::min<std::int64_t>(style.shape(0) - 1, n));
  const mx::array refS = mx::astype(mx::slice(style, {row, 0}, {row + 1, 256}), mx::float32);

  // Cancellation is checked only before and after the forward pass, never during it.
  if (cancel) checkCancellation(*cancel);
  // Speed is read once, so a change made during synthesis applies to the next call.
  const float speed = speed_.load();
  checkSpeed(speed);
  const auto start = std::chrono::steady_clock::now();
  ForwardOutput out = (*this)(inputIds, refS, speed);
  if (cancel) checkCancellation(*cancel);
  log().lazy(platform::LogLevel::debug, [&] {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // For example, 48000 samples at 24000 Hz is 2 s.
    const double audio = double(out.audio.size()) / double(config_.sampleRate);
    return std::to_string(n) + " tokens, " + std::to_string(out.audio.size()) + " samples (" + std::to_string(audio) +
           " s) in " + std::to_string(seconds) + " s";
  });
  return {mx::flatten(out.audio), std::move(phonemes), std::move(out.predDur)};
}

mx::array KokoroModel::generate(const std::string& text, const std::optional<std::string>& voice,
                                std::optional<mx::array> refAudio, const std::optional<std::string>& refText,
                                const std::optional<std::string>& language,
                                const GenerateParameters& generationParameters) {
  // This path passes no cancellation token.
  return generateWithDurations(text, voice, std::move(refAudio), refText, language, generationParameters).audio;
}

Stream<AudioGeneration> KokoroModel::generateStream(const std::string& text, const std::optional<std::string>& voice,
                                                    std::optional<mx::array> refAudio,
                                                    const std::optional<std::string>& refText,
                                                    const std::optional<std::string>& language,
                                                    const GenerateParameters& generationParameters) {
  // The reference array is boxed so the task takes it exactly once.
  auto box = std::make_shared<SendingBox<std::optional<mx::array>>>(std::move(refAudio));
  // The task holds only a weak reference, so an open stream does not keep the model alive. If the
  // model is gone, the task fails with modelNotInitialized.
  std::weak_ptr<KokoroModel> weak = self_;
  return startStreamTask<AudioGeneration>(
      [weak, box, text, voice, refText, language, generationParameters](platform::Channel<AudioGeneration>& out,
                                                                         const platform::CancellationToken& token) {
        std::optional<mx::array> ref = box->take();
        auto model = weak.lock();
        if (!model) throw AudioGenerationError::modelNotInitialized("Model deallocated");
        KokoroSynthesis result =
            model->generateWithDurations(text, voice, std::move(ref), refText, language, generationParameters, &token);
        // The whole utterance is yielded as one chunk.
        out.yield(AudioGeneration::audio(mx::flatten(result.audio)));
      });
}

}  // namespace sonarel

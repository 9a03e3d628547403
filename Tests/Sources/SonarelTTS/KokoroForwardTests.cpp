/*
 * Compares the Kokoro vocoder, decoder and whole model with double-precision reference code in the
 * `test` namespace. Modules get random weights through `visit_parameters`, and each value is also
 * recorded by path so the references can read the same numbers. The source module's random draws
 * are reproduced by reseeding with one seed and drawing the same shapes again. The phases its own
 * STFT gives are passed to the references as a hint. The model test builds a fixture directory,
 * recomputes text encoding, durations, prosody curves and decoding step by step, then compares
 * durations exactly and audio within a tolerance.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <unistd.h>

#include "Platform/Array/ops.h"
#include "Platform/Array/random.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Kokoro/KokoroConfig.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Kokoro/KokoroDecoder.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Blocks/SourceModule.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Kokoro/KokoroGenerator.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Kokoro/KokoroModel.h"
#include "Tests/Sources/SonarelTTS/KokoroReference.h"
#include "Tools/kokoro-fixture/KokoroFixture.h"

namespace sonarel {
namespace {

using test::Tensor;

// Two stages (rates 3, 2), so the first noise convolution is strided.
ISTFTNetConfig twoStageVocoder() {
  // The upsample scale is 3 * 2 * hop 2 = 12 samples per frame.
  ISTFTNetConfig c;
  c.upsampleRates = {3, 2};
  c.upsampleKernelSizes = {5, 4};
  c.upsampleInitialChannel = 8;
  c.resblockKernelSizes = {3, 5};
  c.resblockDilationSizes = {{1, 3, 5}, {1, 2, 2}};
  c.genIstftNFft = 4;
  c.genIstftHopSize = 2;
  return c;
}

// Copies the config into the plain int vectors that the reference generator takes.
test::GeneratorShape shapeOf(const ISTFTNetConfig& c) {
  test::GeneratorShape g;
  for (auto r : c.upsampleRates) g.rates.push_back(int(r));
  for (auto k : c.upsampleKernelSizes) g.upKernels.push_back(int(k));
  for (auto k : c.resblockKernelSizes) g.resKernels.push_back(int(k));
  for (const auto& d : c.resblockDilationSizes) g.dilations.emplace_back(d.begin(), d.end());
  g.initialChannel = int(c.upsampleInitialChannel);
  g.nFft = int(c.genIstftNFft);
  g.hop = int(c.genIstftHopSize);
  return g;
}

// Random weights with snake parameters near 1, so 1 / alpha stays moderate.
test::Params randomizeVocoder(mx::nn::Module& m) {
  // Parameters whose path contains "alpha" are drawn as 1 + 0.1·N(0, 1); all others as 0.4·N(0,
  // 1). Each value replaces the module's parameter and is stored under the same path.
  test::Params out;
  m.visit_parameters([&](const std::string& path, mx::nn::Parameter& p) {
    const bool snake = path.find("alpha") != std::string::npos;
    mx::array v = mx::multiply(mx::random::normal(p.shape(), mx::float32), mx::array(snake ? 0.1f : 0.4f));
    if (snake) v = mx::add(v, mx::array(1.0f));
    p = v;
    out[path] = test::fromArray(v);
  });
  return out;
}

// The generator's two normal draws (initial phases, per-harmonic noise) for `samples` samples.
std::pair<Tensor, Tensor> sourceDraws(std::uint64_t seed, int samples) {
  // Reseeding first makes these equal the generator's draws only if the generator, after the same
  // reseed, draws [1, 9] and then [1, samples, 9] in that order.
  mx::random::seed(seed);
  const Tensor randIni = test::fromArray(mx::random::normal({1, 9}, mx::float32));
  const Tensor noise = test::fromArray(mx::random::normal({1, samples, 9}, mx::float32));
  return {randIni, noise};
}

// The phases the generator's STFT gives its source for this seed and pitch curve.
Tensor sourcePhases(const KokoroGenerator& gen, std::uint64_t seed, const mx::array& f0) {
  // Each frame's pitch is repeated `upsampleScale` times, giving [1, T * U, 1]. The harmonic
  // output is flattened to [1, N] before the transform, and only the phase part is kept.
  mx::random::seed(seed);
  const mx::array f0s = mx::repeat(mx::expand_dims(f0, -1), gen.upsampleScale(), 1);
  const mx::array har = std::get<0>(gen.source()(f0s));
  return test::fromArray(gen.stft().transform(mx::reshape(har, {1, int(har.size())})).second);
}

double relativeError(const mx::array& got, const std::vector<double>& want) {
  const Tensor g = test::fromArray(got);
  // A length mismatch returns infinity, so the caller's bound fails.
  if (g.v.size() != want.size()) return INFINITY;
  // The largest absolute error is divided by the larger of 1 and the peak |want|. For a peak of
  // 0.5 the scale stays 1, so small outputs are judged by absolute error.
  double scale = 1, err = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    scale = std::max(scale, std::abs(want[i]));
    err = std::max(err, std::abs(g.v[i] - want[i]));
  }
  return err / scale;
}

bool allFinite(const mx::array& a) {
  for (double v : test::fromArray(a).v)
    if (!std::isfinite(v)) return false;
  return true;
}

TEST(KokoroGenerator, MatchesLoopAndGivesTTimesUSamples) {
  const ISTFTNetConfig c = twoStageVocoder();
  const int S = 6, T = 5;
  KokoroGenerator gen(S, c);
  gen.train(false);
  ASSERT_EQ(gen.upsampleScale(), 3 * 2 * 2);
  auto p = randomizeVocoder(gen);
  // The reference reads weights by these paths, so they must exist.
  EXPECT_TRUE(p.count("noise_convs.0.weight") && p.count("resblocks.3.alpha2_2") && p.count("m_source.l_linear.weight"));
  EXPECT_EQ(p["noise_convs.0.weight"].shape, (std::vector<int>{4, 4, 6}));  // kernel 2b, b = the later rate
  EXPECT_EQ(p["noise_convs.1.weight"].shape, (std::vector<int>{2, 1, 6}));
  EXPECT_EQ(p["ups.0.weight_v"].shape, (std::vector<int>{8, 5, 4}));

  const mx::array x = mx::random::normal({1, 8, T}), s = mx::random::normal({1, S});
  // 0 is an unvoiced frame, and 5 Hz sits far below the other pitches.
  const std::vector<float> f0v = {0.0f, 120.0f, 250.0f, 5.0f, 300.0f};
  const mx::array f0(f0v, {1, T}, mx::float32);
  const int U = gen.upsampleScale();
  const std::uint64_t seed = 1234;
  // Computed before the generator runs, then reseeded on the next line so the generator sees the
  // same random stream.
  const Tensor hint = sourcePhases(gen, seed, f0);
  mx::random::seed(seed);
  const mx::array y = gen(x, s, f0);
  // T * U = 5 * 12 = 60 samples.
  ASSERT_EQ(y.shape(), (mx::Shape{1, 1, T * U}));
  // Reseeds again, so these values equal those the generator drew.
  const auto [randIni, noise] = sourceDraws(seed, T * U);
  const std::vector<double> want = test::refGenerator(p, shapeOf(c), test::fromArray(x), test::fromArray(s),
                                                      std::vector<double>(f0v.begin(), f0v.end()), randIni, noise, &hint);
  EXPECT_LT(relativeError(y, want), 2e-3);

  // Unvoiced everywhere: the source is noise alone and the audio stays finite.
  const mx::array silent = gen(x, s, mx::zeros({1, T}, mx::float32));
  EXPECT_EQ(silent.shape(), (mx::Shape{1, 1, T * U}));
  EXPECT_TRUE(allFinite(silent));
}

TEST(KokoroDecoder, MatchesLoopAndDoublesTheFrames) {
  KokoroConfig c;
  c.hiddenDim = 6;
  c.styleDim = 5;
  c.asrResDim = 3;
  c.istftnet = twoStageVocoder();
  KokoroDecoder dec(c);
  dec.train(false);
  auto p = randomizeVocoder(dec);
  EXPECT_TRUE(p.count("F0_conv.weight_v") && p.count("asr_res.0.bias") && p.count("decode.3.pool.weight_v"));
  // Asserts which decode blocks carry a pool weight: block 3 does and block 2 does not.
  EXPECT_FALSE(p.count("decode.2.pool.weight_v"));
  const int T = 4;
  const mx::array asr = mx::random::normal({1, 6, T}), s = mx::random::normal({1, 5});
  // Pitch and energy curves span 2T frames. The absolute value keeps the pitch non-negative.
  const mx::array f0 = mx::multiply(mx::abs(mx::random::normal({1, 2 * T})), mx::array(150.0f));
  const mx::array n = mx::random::normal({1, 2 * T});
  const std::uint64_t seed = 99;
  const Tensor hint = sourcePhases(dec.generator(), seed, f0);
  mx::random::seed(seed);
  const mx::array y = dec(asr, f0, n, s);
  // 2 * 4 * 12 = 96 samples.
  const int samples = 2 * T * dec.generator().upsampleScale();
  ASSERT_EQ(y.shape(), (mx::Shape{1, 1, samples}));
  const auto [randIni, noise] = sourceDraws(seed, samples);
  const std::vector<double> want = test::refDecoder(p, shapeOf(c.istftnet), test::fromArray(asr), test::fromArray(f0).v,
                                                    test::fromArray(n).v, test::fromArray(s), randIni, noise, &hint);
  EXPECT_LT(relativeError(y, want), 2e-3);
}


// Rows [N, C] of a 2-D tensor and back.
std::vector<std::vector<double>> rowsOf(const Tensor& t) {
  // Requires a 2-D tensor, read as [N, C].
  std::vector<std::vector<double>> r(t.shape[0], std::vector<double>(t.shape[1]));
  for (int i = 0; i < t.shape[0]; ++i)
    for (int j = 0; j < t.shape[1]; ++j) r[i][j] = t.at(i, j);
  return r;
}
Tensor tensorOf(const std::vector<std::vector<double>>& r) {
  // Requires at least one row; every row takes the width of the first.
  Tensor t({int(r.size()), int(r[0].size())});
  for (size_t i = 0; i < r.size(); ++i)
    for (size_t j = 0; j < r[i].size(); ++j) t.at(int(i), int(j)) = r[i][j];
  return t;
}
// [N, C] rows -> [1, C, N] channels-first.
Tensor channelsFirst(const std::vector<std::vector<double>>& r) {
  Tensor t({1, int(r[0].size()), int(r.size())});
  for (size_t i = 0; i < r.size(); ++i)
    for (size_t j = 0; j < r[i].size(); ++j) t.at(0, int(j), int(i)) = r[i][j];
  return t;
}
std::vector<double> linear(const std::vector<double>& x, const Tensor& w, const Tensor& b) {
  // y = W·x + b, with W shaped [out, in].
  std::vector<double> y(w.shape[0]);
  for (int o = 0; o < w.shape[0]; ++o) {
    y[o] = b.v[o];
    for (int i = 0; i < w.shape[1]; ++i) y[o] += w.at(o, i) * x[i];
  }
  return y;
}

TEST(KokoroModel, TinyForwardMatchesDoubleComposition) {
  // The directory name includes the process id, so concurrent runs use different directories.
  const auto dir = std::filesystem::temp_directory_path() / ("kokoro-forward-" + std::to_string(::getpid()));
  fixture::writeKokoroFixture(dir, {});
  auto model = KokoroModel::fromModelDirectory(dir);
  const KokoroConfig& c = model->config();
  test::Params p;
  // Records every loaded weight by path for the reference computation.
  model->visit_parameters([&](const std::string& path, mx::nn::Parameter& q) { p[path] = test::fromArray(q.value()); });

  const std::string phonemes = "hɛlˈoʊ";
  const std::vector<std::int32_t> tokens = model->tokenize(phonemes);
  // Boundary id 0 is added at both ends, so T = tokens + 2.
  std::vector<int> ids = {0};
  ids.insert(ids.end(), tokens.begin(), tokens.end());
  ids.push_back(0);
  const int T = int(ids.size()), H = int(c.hiddenDim), S = 128;
  const Tensor voice = test::fromArray(model->loadVoice("af_heart"));
  std::vector<double> sA(S), sP(S);
  for (int j = 0; j < S; ++j) {
    // The voice row is picked by token count, not counting boundaries. Columns 0–127 become the
    // decoder style sA, and columns 128–255 the predictor style sP.
    sA[j] = voice.at(int(tokens.size()), j);
    sP[j] = voice.at(int(tokens.size()), S + j);
  }
  Tensor sPt({1, S}), sAt({1, S});
  sPt.v = sP;
  sAt.v = sA;

  // ALBERT and the projection to the hidden width.
  std::vector<std::vector<double>> e(T, std::vector<double>(c.plbert.embeddingSize));
  // Word, position and type-0 embeddings are summed, then layer-normalized with eps 1e-12.
  for (int t = 0; t < T; ++t)
    for (size_t d = 0; d < e[t].size(); ++d)
      e[t][d] = p["bert.embeddings.word_embeddings.weight"].at(ids[t], int(d)) +
                p["bert.embeddings.position_embeddings.weight"].at(t, int(d)) +
                p["bert.embeddings.token_type_embeddings.weight"].at(0, int(d));
  test::refLayerNorm(e, p["bert.embeddings.LayerNorm.weight"], p["bert.embeddings.LayerNorm.bias"], 1e-12);
  auto h = test::refLinearRows(e, p["bert.encoder.embedding_hidden_mapping_in.weight"],
                               p["bert.encoder.embedding_hidden_mapping_in.bias"]);
  // Every layer reuses the single shared layer at group 0, index 0, with an all-zero mask.
  for (int l = 0; l < c.plbert.numHiddenLayers; ++l)
    h = test::refAlbertLayer(p, "bert.encoder.albert_layer_groups.0.albert_layers.0.", h,
                             int(c.plbert.numAttentionHeads), std::vector<double>(T, 0.0));
  const auto dEn = test::refLinearRows(h, p["bert_encoder.weight"], p["bert_encoder.bias"]);  // [T, H]

  // Duration encoder: BiLSTMs alternating with style layer norms, the prosody style beside every step.
  std::vector<std::vector<double>> d(T);
  // Each row is H encoder features followed by the S style values. The loop below rewrites only
  // the first H, so the style stays appended at every step.
  for (int t = 0; t < T; ++t) {
    d[t] = dEn[t];
    d[t].insert(d[t].end(), sP.begin(), sP.end());
  }
  // Even entries are BiLSTMs. Odd entries are style layers whose `fc` gives 2H values: a gain g[k]
  // applied as (1 + g) and a shift g[H + k], around an eps 1e-5 layer norm. This assumes the
  // BiLSTM output width is H.
  for (int j = 0; j < c.nLayer; ++j) {
    const std::string L = "predictor.text_encoder.lstms.";
    test::Params lstm = test::sub(p, L + std::to_string(2 * j) + ".");
    const auto y = rowsOf(test::refBiLSTM(lstm, tensorOf(d)));
    const auto g = linear(sP, p[L + std::to_string(2 * j + 1) + ".fc.weight"], p[L + std::to_string(2 * j + 1) + ".fc.bias"]);
    for (int t = 0; t < T; ++t) {
      double mu = 0, var = 0;
      for (int k = 0; k < H; ++k) mu += y[t][k] / H;
      for (int k = 0; k < H; ++k) var += (y[t][k] - mu) * (y[t][k] - mu) / H;
      for (int k = 0; k < H; ++k) d[t][k] = (1 + g[k]) * (y[t][k] - mu) / std::sqrt(var + 1e-5) + g[H + k];
    }
  }
  // Durations from the duration LSTM and projection.
  test::Params durLstm = test::sub(p, "predictor.lstm.");
  const auto dl = rowsOf(test::refBiLSTM(durLstm, tensorOf(d)));
  std::vector<int> dur(T);
  std::vector<int> frameIds;
  for (int t = 0; t < T; ++t) {
    const auto logits = linear(dl[t], p["predictor.duration_proj.linear_layer.weight"],
                               p["predictor.duration_proj.linear_layer.bias"]);
    double sum = 0;
    // The duration is the sum of the sigmoids of the logits, rounded and clamped to [1, 100]. A
    // sum of 2.6 gives 3 frames, and token t is then repeated three times in `frameIds`.
    for (double v : logits) sum += 1 / (1 + std::exp(-v));
    dur[t] = int(std::clamp(std::nearbyint(sum), 1.0, 100.0));
    frameIds.insert(frameIds.end(), dur[t], t);
  }
  const int F = int(frameIds.size());

  // Prosody curves from the frame-expanded features.
  std::vector<std::vector<double>> en(F);
  // Expands the duration-encoder rows to one per frame.
  for (int f = 0; f < F; ++f) en[f] = d[frameIds[f]];
  test::Params shared = test::sub(p, "predictor.shared.");
  const Tensor sh = channelsFirst(rowsOf(test::refBiLSTM(shared, tensorOf(en))));
  auto curve = [&](const std::string& branch) {
    Tensor x = sh;
    for (int k = 0; k < 3; ++k) {
      test::Params b = test::sub(p, "predictor." + branch + "." + std::to_string(k) + ".");
      // Three AdaIN residual blocks. Only the middle one (k == 1) gets true for both flags.
      x = test::refAdainResBlock(b, x, sPt, k == 1, k == 1);
    }
    const Tensor& w = p["predictor." + branch + "_proj.weight"];  // [1, 1, H / 2]
    std::vector<double> out(x.shape[2]);
    for (int t = 0; t < x.shape[2]; ++t) {
      out[t] = p["predictor." + branch + "_proj.bias"].v[0];
      // A one-channel projection gives one value per time step.
      for (int ch = 0; ch < x.shape[1]; ++ch) out[t] += w.at(0, 0, ch) * x.at(0, ch, t);
    }
    return out;
  };
  const std::vector<double> f0 = curve("F0"), n = curve("N");

  // Text encoder: convolution blocks with channel layer norm, then a BiLSTM.
  std::vector<std::vector<double>> te(T, std::vector<double>(H));
  for (int t = 0; t < T; ++t)
    for (int k = 0; k < H; ++k) te[t][k] = p["text_encoder.embedding.weight"].at(ids[t], k);
  for (int b = 0; b < c.nLayer; ++b) {
    const std::string P = "text_encoder.cnn." + std::to_string(b) + ".";
    Tensor x = channelsFirst(te);
    // Padding is kernel / 2 with stride and dilation 1, so the length stays T.
    x = test::refWNConv(p, P + "0", x, 1, int(c.textEncoderKernelSize) / 2, 1);
    for (int t = 0; t < T; ++t) {
      double mu = 0, var = 0;
      for (int k = 0; k < H; ++k) mu += x.at(0, k, t) / H;
      for (int k = 0; k < H; ++k) var += (x.at(0, k, t) - mu) * (x.at(0, k, t) - mu) / H;
      for (int k = 0; k < H; ++k) {
        const double v = (x.at(0, k, t) - mu) / std::sqrt(var + 1e-5) * p[P + "1.weight"].v[k] + p[P + "1.bias"].v[k];
        // Channel layer norm with learned scale and bias, then leaky ReLU with slope 0.2.
        te[t][k] = v > 0 ? v : 0.2 * v;
      }
    }
  }
  test::Params teLstm = test::sub(p, "text_encoder.lstm.");
  const auto tl = rowsOf(test::refBiLSTM(teLstm, tensorOf(te)));
  std::vector<std::vector<double>> asrRows(F);
  // Expands the text-encoder output per frame to form the ASR input of the decoder.
  for (int f = 0; f < F; ++f) asrRows[f] = tl[frameIds[f]];

  test::Params dec = test::sub(p, "decoder.");
  KokoroGenerator& gen = model->decoder().generator();
  const std::uint64_t seed = 2024;
  const std::vector<float> f0f(f0.begin(), f0.end());
  const Tensor hint = sourcePhases(gen, seed, mx::array(f0f, {1, int(f0f.size())}, mx::float32));
  // The decoder output spans 2 * F frames of U samples each, as in the decoder test.
  const int samples = 2 * F * gen.upsampleScale();
  const auto [randIni, noise] = sourceDraws(seed, samples);
  const std::vector<double> want = test::refDecoder(dec, shapeOf(c.istftnet), channelsFirst(asrRows), f0, n, sAt,
                                                    randIni, noise, &hint);

  // Reseeding right before generation makes the model's source draws match `randIni`, `noise` and
  // `hint`.
  mx::random::seed(seed);
  const KokoroSynthesis got = model->generateWithDurations(phonemes, "af_heart", std::nullopt, std::nullopt,
                                                           std::nullopt, GenerateParameters{});
  // Removed before the assertions, so a failing check still leaves no directory behind.
  std::filesystem::remove_all(dir);
  const Tensor gd = test::fromArray(got.durations);
  ASSERT_EQ(gd.v.size(), dur.size());
  // Durations must match exactly, token by token, boundaries included.
  for (int t = 0; t < T; ++t) EXPECT_EQ(int(gd.v[t]), dur[t]) << "id " << t;
  ASSERT_EQ(got.audio.shape(0), samples);
  EXPECT_LT(relativeError(got.audio, want), 2e-4);
}

}  // namespace
}  // namespace sonarel

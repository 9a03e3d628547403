/*
 * Checks the vocoder generator and the decoder around it against double-precision references,
 * using random weights. Each test reseeds before every stage so that the source's random draws can
 * be replayed. It records the initial-phase and noise draws and the STFT phases of the harmonic
 * source, and passes them to the reference, so both sides consume identical randomness. The output
 * is accepted when its error relative to max(1, largest reference magnitude) stays below 2e-3.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Platform/Array/ops.h"
#include "Platform/Array/random.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Kokoro/KokoroConfig.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Kokoro/KokoroDecoder.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Blocks/SourceModule.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Kokoro/KokoroGenerator.h"
#include "Tests/Sources/SonarelTTS/KokoroReference.h"

namespace sonarel {
namespace {

using test::Tensor;

// Two stages (rates 3, 2), so the first noise convolution is strided.
ISTFTNetConfig twoStageVocoder() {
  ISTFTNetConfig c;
  // The stage rates 3 and 2 times the STFT hop of 2 give an upsampleScale() of 12, as the first
  // test asserts.
  c.upsampleRates = {3, 2};
  c.upsampleKernelSizes = {5, 4};
  c.upsampleInitialChannel = 8;
  c.resblockKernelSizes = {3, 5};
  c.resblockDilationSizes = {{1, 3, 5}, {1, 2, 2}};
  c.genIstftNFft = 4;
  c.genIstftHopSize = 2;
  return c;
}

// The config is copied into plain ints so the reference does not depend on the config type; each
// dilation list is copied element by element.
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
  test::Params out;
  m.visit_parameters([&](const std::string& path, mx::nn::Parameter& p) {
    // Paths containing "alpha" get 1 + 0.1 N(0, 1), all others 0.4 N(0, 1); out records exactly
    // what the module received.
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
  // The draws are replayed in the order the generator makes them after seeding: a [1, 9] vector,
  // then [1, samples, 9]. Any change in order or shape gives the reference different numbers.
  mx::random::seed(seed);
  const Tensor randIni = test::fromArray(mx::random::normal({1, 9}, mx::float32));
  const Tensor noise = test::fromArray(mx::random::normal({1, samples, 9}, mx::float32));
  return {randIni, noise};
}

// The phases the generator's STFT gives its source for this seed and pitch curve.
Tensor sourcePhases(const KokoroGenerator& gen, std::uint64_t seed, const mx::array& f0) {
  mx::random::seed(seed);
  // Each frame's f0 is repeated upsampleScale() times along time, so T frames become T * U
  // samples.
  const mx::array f0s = mx::repeat(mx::expand_dims(f0, -1), gen.upsampleScale(), 1);
  const mx::array har = std::get<0>(gen.source()(f0s));
  // The source output is flattened to [1, N], and the second STFT output, the phase, is kept for
  // the reference's hint argument.
  return test::fromArray(gen.stft().transform(mx::reshape(har, {1, int(har.size())})).second);
}

double relativeError(const mx::array& got, const std::vector<double>& want) {
  const Tensor g = test::fromArray(got);
  // On a size mismatch this returns infinity, so any EXPECT_LT on the result fails.
  if (g.v.size() != want.size()) return INFINITY;
  double scale = 1, err = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    // Because scale starts at 1, small references get a plain absolute error, while large ones are
    // normalised: a max |want| of 4 and a max error of 0.004 give 0.001.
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
  // 3 * 2 from the stages times hop 2 gives 12.
  ASSERT_EQ(gen.upsampleScale(), 3 * 2 * 2);
  auto p = randomizeVocoder(gen);
  EXPECT_TRUE(p.count("noise_convs.0.weight") && p.count("resblocks.3.alpha2_2") && p.count("m_source.l_linear.weight"));
  EXPECT_EQ(p["noise_convs.0.weight"].shape, (std::vector<int>{4, 4, 6}));  // kernel 2b, b = the later rate
  EXPECT_EQ(p["noise_convs.1.weight"].shape, (std::vector<int>{2, 1, 6}));
  EXPECT_EQ(p["ups.0.weight_v"].shape, (std::vector<int>{8, 5, 4}));

  const mx::array x = mx::random::normal({1, 8, T}), s = mx::random::normal({1, S});
  // The five frames mix zero, very low and ordinary pitches.
  const std::vector<float> f0v = {0.0f, 120.0f, 250.0f, 5.0f, 300.0f};
  const mx::array f0(f0v, {1, T}, mx::float32);
  const int U = gen.upsampleScale();
  const std::uint64_t seed = 1234;
  // sourcePhases reseeds and consumes the stream, so it runs first, and the seed is set again
  // right before gen so that both start from the same state.
  const Tensor hint = sourcePhases(gen, seed, f0);
  mx::random::seed(seed);
  const mx::array y = gen(x, s, f0);
  ASSERT_EQ(y.shape(), (mx::Shape{1, 1, T * U}));
  // The third reseed replays the same draws for T * U = 60 samples.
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
  // Only the last decode block carries pool weights, the upsampling path in refAdainResBlock, so
  // f0 and n are given at 2 * T frames.
  EXPECT_TRUE(p.count("F0_conv.weight_v") && p.count("asr_res.0.bias") && p.count("decode.3.pool.weight_v"));
  EXPECT_FALSE(p.count("decode.2.pool.weight_v"));
  const int T = 4;
  const mx::array asr = mx::random::normal({1, 6, T}), s = mx::random::normal({1, 5});
  // Taking |N(0, 1)| * 150 keeps every pitch non-negative.
  const mx::array f0 = mx::multiply(mx::abs(mx::random::normal({1, 2 * T})), mx::array(150.0f));
  const mx::array n = mx::random::normal({1, 2 * T});
  const std::uint64_t seed = 99;
  const Tensor hint = sourcePhases(dec.generator(), seed, f0);
  mx::random::seed(seed);
  const mx::array y = dec(asr, f0, n, s);
  // 2 * T = 8 frames times upsampleScale 12 gives 96 samples.
  const int samples = 2 * T * dec.generator().upsampleScale();
  ASSERT_EQ(y.shape(), (mx::Shape{1, 1, samples}));
  const auto [randIni, noise] = sourceDraws(seed, samples);
  const std::vector<double> want = test::refDecoder(p, shapeOf(c.istftnet), test::fromArray(asr), test::fromArray(f0).v,
                                                    test::fromArray(n).v, test::fromArray(s), randIni, noise, &hint);
  EXPECT_LT(relativeError(y, want), 2e-3);
}

}  // namespace
}  // namespace sonarel

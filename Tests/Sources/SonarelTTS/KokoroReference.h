/*
 * The helpers build on each other. refDecoder turns the F0 and N curves into features with
 * stride-2 convolutions, runs one encode block and four decode blocks, then calls refGenerator.
 * The generator adds a harmonic source, analysed by a reflect-padded STFT, to each upsampling
 * stage through noise branches, averages resblock outputs, and ends with an inverse STFT.
 * refAlbertLayer mirrors one text-encoder layer on row vectors. Parameter maps are taken by
 * non-const reference because std::map::operator[] inserts a default Tensor for any missing key.
 */
#pragma once
// Double-precision references for the vocoder side of Kokoro and the rest of
// its forward pass: plain loops from the formulas, over parameter maps keyed
// by the tree's dotted paths.

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "Tests/Sources/SonarelTTS/Reference.h"

namespace sonarel::test {

using Params = std::map<std::string, Tensor>;

// The entries under `prefix`, with the prefix removed.
inline Params sub(const Params& p, const std::string& prefix) {
  // Copies each entry whose key starts with `prefix`; for example "m_source.l_linear.bias" under
  // "m_source." becomes "l_linear.bias".
  Params out;
  for (const auto& [k, v] : p)
    if (k.compare(0, prefix.size(), prefix) == 0) out[k.substr(prefix.size())] = v;
  return out;
}

// Reverses all three axes, [a, b, c] to [c, b, a]; refGenerator applies it to the weight-normed
// upsampling kernels before the transposed convolution.
inline Tensor transpose210(const Tensor& w) {
  Tensor y({w.shape[2], w.shape[1], w.shape[0]});
  for (int a = 0; a < w.shape[0]; ++a)
    for (int b = 0; b < w.shape[1]; ++b)
      for (int c = 0; c < w.shape[2]; ++c) y.at(c, b, a) = w.at(a, b, c);
  return y;
}

inline Tensor leaky(Tensor t, double slope) {
  for (double& v : t.v) v = v > 0 ? v : slope * v;
  return t;
}

inline void addBias(Tensor& y, const Tensor& b) {  // y: [B, T, C] channels-last
  // The last axis is channels, so element i takes bias i mod C; for example, with C = 4, element 9
  // takes b[1].
  for (size_t i = 0; i < y.v.size(); ++i) y.v[i] += b.v[i % y.shape[2]];
}

// Weight-normalised convolution on [B, C, T] features (bias when the map has one).
inline Tensor refWNConv(Params& p, const std::string& name, const Tensor& x, int stride, int pad, int dil) {
  // Moves x to channels-last for refConv1d with one group, then moves the result back to [B, C,
  // T].
  Tensor y = refConv1d(swap12(x), refWeightNorm(p[name + ".weight_v"], p[name + ".weight_g"]), stride, pad, dil, 1);
  if (p.count(name + ".bias")) addBias(y, p[name + ".bias"]);
  return swap12(y);
}

// Three passes of snake-activated dilated convolutions; x: [1, C, T].
inline Tensor refAdaINResBlock1(Params& p, Tensor x, const Tensor& s, int K, const std::vector<int>& dil) {
  const int C = x.shape[1], T = x.shape[2];
  auto snake = [&](Tensor t, const Tensor& a) {
    for (int c = 0; c < C; ++c)
      for (int i = 0; i < T; ++i) {
        const double v = t.at(0, c, i), al = a.v[c];
        // Snake activation, v + sin²(αv)/α, with one α per channel.
        t.at(0, c, i) = v + (1 / al) * std::pow(std::sin(al * v), 2);
      }
    return t;
  };
  for (int i = 0; i < 3; ++i) {
    const std::string k = std::to_string(i);
    Tensor t = refAdaIN(x, s, p["adain1." + k + ".fc.weight"], p["adain1." + k + ".fc.bias"]);
    // Only convs1 is dilated; padding (K*d - d)/2 keeps the length, for example K = 3 and d = 5
    // give padding 5.
    t = refWNConv(p, "convs1." + k, snake(t, p["alpha1_" + k]), 1, (K * dil[i] - dil[i]) / 2, dil[i]);
    t = refAdaIN(t, s, p["adain2." + k + ".fc.weight"], p["adain2." + k + ".fc.bias"]);
    t = refWNConv(p, "convs2." + k, snake(t, p["alpha2_" + k]), 1, (K - 1) / 2, 1);
    // Each of the three passes adds its output to x, so the block is residual three times over.
    for (size_t j = 0; j < t.v.size(); ++j) x.v[j] += t.v[j];
  }
  return x;
}

// Bidirectional LSTM, gates i, f, g, o; x: [T, in] -> [T, 2H].
inline Tensor refBiLSTM(Params& p, const Tensor& x) {
  // H is read from Wh_forward's column count. Gate rows come in blocks of H: input, forget, cell
  // candidate, output.
  const int T = x.shape[0], I = x.shape[1], H = p["Wh_forward"].shape[1];
  Tensor out({T, 2 * H});
  auto sig = [](double v) { return 1 / (1 + std::exp(-v)); };
  for (const bool reverse : {false, true}) {
    const std::string dir = reverse ? "backward" : "forward";
    std::vector<double> h(H, 0), c(H, 0), g(4 * H);
    for (int step = 0; step < T; ++step) {
      // The backward direction reads time in reverse but writes each state at its own t, into the
      // second H channels.
      const int t = reverse ? T - 1 - step : step;
      for (int r = 0; r < 4 * H; ++r) {
        // Both bias vectors are added to every gate pre-activation.
        double a = p["bias_ih_" + dir].v[r] + p["bias_hh_" + dir].v[r];
        for (int i = 0; i < I; ++i) a += p["Wx_" + dir].at(r, i) * x.at(t, i);
        for (int j = 0; j < H; ++j) a += p["Wh_" + dir].at(r, j) * h[j];
        g[r] = a;
      }
      for (int j = 0; j < H; ++j) {
        c[j] = sig(g[H + j]) * c[j] + sig(g[j]) * std::tanh(g[2 * H + j]);
        h[j] = sig(g[3 * H + j]) * std::tanh(c[j]);
        out.at(t, (reverse ? H : 0) + j) = h[j];
      }
    }
  }
  return out;
}

// Linear resampling of the last axis with half-pixel centres; x: [1, C, L].
inline Tensor refInterpolate(const Tensor& x, int size) {
  const int C = x.shape[1], L = x.shape[2];
  // When the size is unchanged, the input is returned as is.
  if (size == L) return x;
  Tensor y({1, C, size});
  const double scale = double(L) / size;
  for (int j = 0; j < size; ++j) {
    // Source position (j + 0.5) * scale - 0.5, clamped to the input. For L = 4 and size = 8: j = 0
    // gives -0.25, clamped to 0; j = 1 gives 0.25, so lo = 0, hi = 1, w = 0.25.
    const double pos = std::clamp(scale * 0.5 + scale * j - 0.5, 0.0, double(L - 1));
    const int lo = int(std::floor(pos)), hi = std::min(lo + 1, L - 1);
    const double w = pos - lo;
    for (int c = 0; c < C; ++c) y.at(0, c, j) = x.at(0, c, lo) * (1 - w) + x.at(0, c, hi) * w;
  }
  return y;
}

// The harmonic source's merged sine; f0: [N] Hz at the sample rate. randIni
// [1, 9] and noise [1, N, 9] are the generator's two normal draws.
inline std::vector<double> refHarmonicSource(Params& p, const std::vector<double>& f0, int upsampleScale,
                                             const Tensor& randIni, const Tensor& noise) {
  const int N = int(f0.size()), D = 9;
  Tensor rad({1, D, N});
  for (int t = 0; t < N; ++t)
    for (int h = 0; h < D; ++h) rad.at(0, h, t) = std::fmod(f0[t] * (h + 1) / 24000.0, 1.0) + (t == 0 && h > 0 ? randIni.at(0, h) : 0.0);
  // Ld = ceil(N / U), computed in float; the guard turns an Ld of 0 into 1.
  int Ld = int(std::ceil(float(N) * (1.0f / float(upsampleScale))));
  if (Ld < 2) Ld = 1;
  Tensor phase = refInterpolate(rad, Ld);
  for (int h = 0; h < D; ++h) {
    double acc = 0;
    // A running sum at the reduced rate, scaled by 2π·U because each reduced step spans U samples;
    // interpolation then brings the phase back to N samples.
    for (int t = 0; t < Ld; ++t) phase.at(0, h, t) = (acc += phase.at(0, h, t)) * 2 * M_PI * upsampleScale;
  }
  phase = refInterpolate(phase, N);
  std::vector<double> merged(N);
  for (int t = 0; t < N; ++t) {
    // A sample is voiced when f0 is above 10 Hz. Voiced samples get a 0.1 sine plus noise at
    // 0.003; unvoiced samples get noise at 0.1/3 and no sine.
    const double uv = f0[t] > 10.0 ? 1.0 : 0.0;
    const double amp = uv * 0.003 + (1 - uv) * 0.1 / 3;
    // l_linear mixes the nine harmonics into one channel, and tanh bounds the result.
    double a = p["l_linear.bias"].v[0];
    for (int h = 0; h < D; ++h) a += p["l_linear.weight"].at(0, h) * (std::sin(phase.at(0, h, t)) * 0.1 * uv + amp * noise.at(0, t, h));
    merged[t] = std::tanh(a);
  }
  return merged;
}

// Periodic Hann window: the cosine period is n, not n - 1.
inline double periodicHann(int i, int n) { return 0.5 - 0.5 * std::cos(2 * M_PI * i / n); }

// Reflect-padded STFT; returns [1, 2 * bins, F] (magnitudes, then phases).
// A bin on the negative real axis has phase pi or -pi by the sign of a
// rounding residue; `hint` [1, bins, F], when given, picks the representative
// (phases agreeing modulo 2 pi take the hint's).
inline Tensor refStftMagPhase(const std::vector<double>& x, int n, int hop, const Tensor* hint = nullptr) {
  const int L = int(x.size()), h = n / 2, bins = n / 2 + 1;
  auto at = [&](int j) {
    const int i = j - h;
    // Reflect padding by h on each side without repeating the edge sample, so index -1 reads x[1];
    // this needs L > h.
    return i < 0 ? x[-i] : i >= L ? x[2 * (L - 1) - i] : x[i];
  };
  // Frame count 1 + (L + 2h - n) / hop; for L = 100, n = 20 and hop = 5 that is 21 frames.
  const int F = 1 + (L + 2 * h - n) / hop;
  Tensor out({1, 2 * bins, F});
  for (int f = 0; f < F; ++f)
    for (int k = 0; k < bins; ++k) {
      double re = 0, im = 0;
      for (int m = 0; m < n; ++m) {
        const double v = at(f * hop + m) * periodicHann(m, n);
        re += v * std::cos(2 * M_PI * k * m / n);
        im -= v * std::sin(2 * M_PI * k * m / n);
      }
      if (k == 0 || 2 * k == n) im = 0;  // real bins: phase 0 or pi, as a real FFT gives
      out.at(0, k, f) = std::hypot(re, im);
      out.at(0, bins + k, f) = std::atan2(im, re);
      // A phase more than π away from the hint is replaced by the hint's value.
      if (hint && std::abs(hint->at(0, k, f) - out.at(0, bins + k, f)) > M_PI) out.at(0, bins + k, f) = hint->at(0, k, f);
    }
  return out;
}

// Overlap-add inverse STFT with squared-window normalisation; mag, phase: [bins, F].
inline std::vector<double> refIstft(const Tensor& mag, Tensor phase, int n, int hop) {
  const int bins = n / 2 + 1, F = mag.shape[1];
  for (int k = 0; k < bins; ++k) {  // textbook unwrap along time
    double offset = 0;
    for (int f = 1; f < F; ++f) {
      const double d = phase.at(k, f) + offset - phase.at(k, f - 1);
      if (std::abs(d) >= M_PI) offset -= 2 * M_PI * std::round(d / (2 * M_PI));
      phase.at(k, f) += offset;
    }
  }
  // Length of the overlap-add buffer; the output trims n/2 samples from each end, undoing the
  // centre padding.
  const int total = n + (F - 1) * hop;
  std::vector<double> y(total, 0.0), e(total, 0.0);
  for (int f = 0; f < F; ++f)
    for (int m = 0; m < n; ++m) {
      // Real inverse DFT of one frame. The DC and Nyquist bins count once, with Nyquist
      // alternating in sign by m; every other bin counts twice.
      double v = mag.at(0, f) * std::cos(phase.at(0, f)) + mag.at(bins - 1, f) * std::cos(phase.at(bins - 1, f)) * (m % 2 ? -1 : 1);
      for (int k = 1; k < bins - 1; ++k)
        v += 2 * mag.at(k, f) * std::cos(phase.at(k, f) + 2 * M_PI * k * m / n);
      const double w = periodicHann(m, n);
      // Each frame is windowed again. Dividing by the summed squared windows in e undoes the
      // analysis and synthesis windowing.
      y[f * hop + m] += v / n * w;
      e[f * hop + m] += w * w;
    }
  std::vector<double> out;
  for (int i = n / 2; i < total - n / 2; ++i) out.push_back(y[i] / e[i]);
  return out;
}

// Per-stage upsampling rates and kernel sizes; resblock kernel sizes, each with its dilation list;
// and the STFT size and hop.
struct GeneratorShape {
  std::vector<int> rates, upKernels, resKernels;
  std::vector<std::vector<int>> dilations;
  int initialChannel, nFft, hop;
};

// x: [1, C, T], s: [1, S], f0: [T] Hz -> T * U samples.
inline std::vector<double> refGenerator(Params& p, const GeneratorShape& g, Tensor x, const Tensor& s,
                                        const std::vector<double>& f0, const Tensor& randIni, const Tensor& noise,
                                        const Tensor* phaseHint = nullptr) {
  // Samples per input frame: U = hop times the product of the rates; for example, hop 5 with rates
  // {10, 6} gives U = 300.
  int U = g.hop;
  for (int r : g.rates) U *= r;
  std::vector<double> f0s;
  // Repeats each frame's F0 U times, so the harmonic source runs at the sample rate.
  for (double v : f0) f0s.insert(f0s.end(), U, v);
  Params src = sub(p, "m_source.");
  // Transposed to channels-last, [1, F, n + 2], for the noise convolutions.
  const Tensor har = swap12(refStftMagPhase(refHarmonicSource(src, f0s, U, randIni, noise), g.nFft, g.hop, phaseHint));  // [1, F, n + 2]
  const int stages = int(g.rates.size()), nk = int(g.resKernels.size());
  for (int i = 0; i < stages; ++i) {
    const std::string I = std::to_string(i);
    x = leaky(x, 0.1);
    int b = 1;
    // b is the product of the later stages' rates. The noise convolution uses stride b and padding
    // (b + 1)/2, except on the last stage, which uses stride 1 and no padding.
    for (int j = i + 1; j < stages; ++j) b *= g.rates[j];
    const bool last = i + 1 == stages;
    Tensor xs = refConv1d(har, p["noise_convs." + I + ".weight"], last ? 1 : b, last ? 0 : (b + 1) / 2, 1, 1);
    addBias(xs, p["noise_convs." + I + ".bias"]);
    Params nr = sub(p, "noise_res." + I + ".");
    // Noise resblocks use kernel 11 on the last stage and 7 otherwise, always with dilations 1, 3
    // and 5.
    xs = refAdaINResBlock1(nr, swap12(xs), s, last ? 11 : 7, {1, 3, 5});
    const int K = g.upKernels[i], R = g.rates[i];
    // Transposed convolution padding (K - R)/2; for example, K = 20 and R = 10 give 5.
    Tensor u = refConvTranspose1d(swap12(x), transpose210(refWeightNorm(p["ups." + I + ".weight_v"], p["ups." + I + ".weight_g"])),
                                  R, (K - R) / 2, 1, 1);
    addBias(u, p["ups." + I + ".bias"]);
    x = swap12(u);
    if (last) {
      // On the last stage, x gains one leading time step, so its length matches the noise branch
      // for the element-wise sum below.
      Tensor padded({1, x.shape[1], x.shape[2] + 1});
      for (int c = 0; c < x.shape[1]; ++c)
        for (int t = 0; t < x.shape[2]; ++t) padded.at(0, c, t + 1) = x.at(0, c, t);
      x = padded;
    }
    for (size_t j = 0; j < x.v.size(); ++j) x.v[j] += xs.v[j];
    Tensor sum(x.shape);
    for (int j = 0; j < nk; ++j) {
      Params rb = sub(p, "resblocks." + std::to_string(i * nk + j) + ".");
      const Tensor r = refAdaINResBlock1(rb, x, s, g.resKernels[j], g.dilations[j]);
      // Averages the stage's nk resblocks; stage i uses resblocks i*nk to i*nk + nk - 1.
      for (size_t k = 0; k < sum.v.size(); ++k) sum.v[k] += r.v[k] / nk;
    }
    x = sum;
  }
  x = refWNConv(p, "conv_post", leaky(x, 0.01), 1, 3, 1);
  const int bins = g.nFft / 2 + 1, F = x.shape[2];
  Tensor mag({bins, F}), ph({bins, F});
  for (int k = 0; k < bins; ++k)
    for (int f = 0; f < F; ++f) {
      // The first `bins` channels are log-magnitudes, turned into magnitudes by exp; the rest pass
      // through sin to become phases.
      mag.at(k, f) = std::exp(x.at(0, k, f));
      ph.at(k, f) = std::sin(x.at(0, bins + k, f));
    }
  return refIstft(mag, ph, g.nFft, g.hop);
}

// asr: [1, H, T], f0Curve and n: [2T], s: [1, S] -> samples.
inline std::vector<double> refDecoder(Params& p, const GeneratorShape& g, const Tensor& asr,
                                      const std::vector<double>& f0Curve, const std::vector<double>& n, const Tensor& s,
                                      const Tensor& randIni, const Tensor& noise, const Tensor* phaseHint = nullptr) {
  // The curves have 2T values; the stride-2 convolution shortens them so they can be concatenated
  // with asr's T frames.
  auto curve = [&](const std::string& name, const std::vector<double>& v) {
    Tensor c({1, 1, int(v.size())});
    c.v = v;
    return refWNConv(p, name, c, 2, 1, 1);
  };
  const Tensor f0 = curve("F0_conv", f0Curve), en = curve("N_conv", n);
  // Joins along channels and takes T from the first part; every part must have the same length.
  auto cat = [](const std::vector<const Tensor*>& parts) {
    int C = 0;
    for (auto* t : parts) C += t->shape[1];
    const int T = parts[0]->shape[2];
    Tensor y({1, C, T});
    int at = 0;
    for (auto* t : parts) {
      for (int c = 0; c < t->shape[1]; ++c)
        for (int i = 0; i < T; ++i) y.at(0, at + c, i) = t->at(0, c, i);
      at += t->shape[1];
    }
    return y;
  };
  Params enc = sub(p, "encode.");
  // The shortcut flag for each block depends on whether that block's map holds conv1x1.weight_v.
  Tensor x = refAdainResBlock(enc, cat({&asr, &f0, &en}), s, false, enc.count("conv1x1.weight_v") > 0);
  // Computed once from asr and passed into every decode block.
  const Tensor asrRes = refWNConv(p, "asr_res.0", asr, 1, 0, 1);
  for (int i = 0; i < 4; ++i) {
    Params d = sub(p, "decode." + std::to_string(i) + ".");
    x = refAdainResBlock(d, cat({&x, &asrRes, &f0, &en}), s, i == 3, d.count("conv1x1.weight_v") > 0);
  }
  Params gen = sub(p, "generator.");
  // The generator receives the raw F0 curve in Hz, not the convolved one.
  return refGenerator(gen, g, x, s, f0Curve, randIni, noise, phaseHint);
}

// h: [L, D] rows; post-norm layer with weight and bias.
inline void refLayerNorm(std::vector<std::vector<double>>& h, const Tensor& w, const Tensor& b, double eps) {
  // Normalises each row with its mean and population variance, then applies the per-feature weight
  // and bias.
  for (auto& row : h) {
    double mu = 0, var = 0;
    for (double v : row) mu += v / row.size();
    for (double v : row) var += (v - mu) * (v - mu) / row.size();
    for (size_t i = 0; i < row.size(); ++i) row[i] = (row[i] - mu) / std::sqrt(var + eps) * w.v[i] + b.v[i];
  }
}

// Computes y = x·Wᵀ + b for each row, with w shaped [out, in].
inline std::vector<std::vector<double>> refLinearRows(const std::vector<std::vector<double>>& x, const Tensor& w,
                                               const Tensor& b) {
  std::vector<std::vector<double>> y(x.size(), std::vector<double>(w.shape[0]));
  for (size_t t = 0; t < x.size(); ++t)
    for (int o = 0; o < w.shape[0]; ++o) {
      double a = b.v[o];
      for (int i = 0; i < w.shape[1]; ++i) a += w.at(o, i) * x[t][i];
      y[t][o] = a;
    }
  return y;
}

// One layer: post-norm self-attention, then tanh-GELU feed-forward, post-norm.
inline std::vector<std::vector<double>> refAlbertLayer(std::map<std::string, Tensor>& p, const std::string& P,
                                                const std::vector<std::vector<double>>& h, int heads,
                                                const std::vector<double>& maskAdd) {
  // hs is the width of each head; each head attends over its own slice of D.
  const size_t L = h.size(), D = h[0].size(), hs = D / heads;
  auto q = refLinearRows(h, p[P + "attention.query.weight"], p[P + "attention.query.bias"]);
  auto k = refLinearRows(h, p[P + "attention.key.weight"], p[P + "attention.key.bias"]);
  auto v = refLinearRows(h, p[P + "attention.value.weight"], p[P + "attention.value.bias"]);
  std::vector<std::vector<double>> ctx(L, std::vector<double>(D, 0.0));
  for (int hd = 0; hd < heads; ++hd)
    for (size_t i = 0; i < L; ++i) {
      std::vector<double> s(L);
      // Subtracting the row maximum before exp keeps the softmax finite; maskAdd is added per key
      // column.
      double mx = -1e300;
      for (size_t j = 0; j < L; ++j) {
        double a = 0;
        for (size_t d = 0; d < hs; ++d) a += q[i][hd * hs + d] * k[j][hd * hs + d];
        s[j] = a / std::sqrt(double(hs)) + maskAdd[j];
        mx = std::max(mx, s[j]);
      }
      double z = 0;
      for (double& x : s) z += (x = std::exp(x - mx));
      for (size_t j = 0; j < L; ++j)
        for (size_t d = 0; d < hs; ++d) ctx[i][hd * hs + d] += s[j] / z * v[j][hd * hs + d];
    }
  auto a = refLinearRows(ctx, p[P + "attention.dense.weight"], p[P + "attention.dense.bias"]);
  for (size_t t = 0; t < L; ++t)
    for (size_t d = 0; d < D; ++d) a[t][d] += h[t][d];
  refLayerNorm(a, p[P + "attention.LayerNorm.weight"], p[P + "attention.LayerNorm.bias"], 1e-12);
  auto f = refLinearRows(a, p[P + "ffn.weight"], p[P + "ffn.bias"]);
  for (auto& row : f)
    for (double& x : row) x = 0.5 * x * (1 + std::tanh(std::sqrt(2 / M_PI) * (x + 0.044715 * x * x * x)));
  auto out = refLinearRows(f, p[P + "ffn_output.weight"], p[P + "ffn_output.bias"]);
  for (size_t t = 0; t < L; ++t)
    for (size_t d = 0; d < D; ++d) out[t][d] += a[t][d];
  // A second post-norm after the feed-forward residual, with the same epsilon as the attention
  // norm.
  refLayerNorm(out, p[P + "full_layer_layer_norm.weight"], p[P + "full_layer_layer_norm.bias"], 1e-12);
  return out;
}

}  // namespace sonarel::test

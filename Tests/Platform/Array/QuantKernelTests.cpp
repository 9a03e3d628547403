// Quantized formats and kernels on raw buffers, at every instruction-set level
// the machine offers.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Array/Cpu/CpuFeatures.h"
#include "Platform/Array/Cpu/Quant.h"
#include "Platform/Array/Cpu/QuantFormats.h"
#include "Platform/Array/array.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/quantized.h"

namespace {

using namespace mx::cpu;

// Runs fn once per level from scalar up to the highest the machine offers,
// and at avx512 once more without VNNI when the machine has it.
template <class F>
void forEachIsa(F&& fn) {
  // The active level is a global setting read by later kernel calls. It is saved here and restored
  // after the loop, so tests that follow see the level they started with.
  const IsaLevel before = activeIsaLevel();
  // Each integer from 0 to the supported level is cast to an IsaLevel, so every level in between
  // runs in turn.
  for (int l = 0; l <= int(supportedIsaLevel()); ++l) {
    setActiveIsaLevel(IsaLevel(l));
    SCOPED_TRACE(std::string("isa ") + isaLevelName(IsaLevel(l)));
    fn();
    if (IsaLevel(l) == IsaLevel::avx512 && cpuFeatures().avx512vnni) {
      // setAvx512VnniActive returns the previous setting, which is put back after the extra run.
      const bool vnni = setAvx512VnniActive(false);
      SCOPED_TRACE("without vnni");
      fn();
      setAvx512VnniActive(vnni);
    }
  }
  setActiveIsaLevel(before);
}

// Fixed seeds make the values identical across runs and across ISA levels. Values are normal with
// mean 0 and standard deviation spread.
std::vector<float> randomValues(size_t n, unsigned seed, float spread = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, spread);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// A quantized matrix with its own storage.
struct Quantized {
  std::vector<uint32_t> packed;
  std::vector<uint8_t> scales, biases;
  std::vector<float> global;  // heap storage, so the view survives moves
  // The view points into the vectors above. Their heap buffers do not move when a Quantized is
  // moved, so the view returned by quantizeMatrix stays valid. A copy, however, would still point
  // into the source.
  QuantMatrix view;
};

Quantized quantizeMatrix(const std::vector<float>& w, size_t rows, size_t cols, QuantMode mode,
                         int bits, int group, FloatType scaleType = FloatType::float32,
                         const float* global = nullptr) {
  Quantized q;
  // Assumes rows * cols divides by group, which holds for every caller here.
  const size_t groups = rows * cols / size_t(group);
  // Affine scales and biases take the width of scaleType; other modes store one byte per group.
  // Example: 6x256 with group 32 and float32 gives 48 groups and 192 bytes of scales.
  const size_t scaleSize = mode == QuantMode::affine ? floatTypeSize(scaleType) : 1;
  q.packed.resize(rows * packedWordsPerRow(cols, bits));
  q.scales.resize(groups * scaleSize);
  if (mode == QuantMode::affine) q.biases.resize(groups * scaleSize);
  // The global scale is copied to the heap so the view's pointer does not depend on the caller's
  // variable.
  if (global) q.global.assign(1, *global);
  quantize(w.data(), FloatType::float32, rows, cols, mode, bits, group, q.packed.data(),
           q.scales.data(), q.biases.empty() ? nullptr : q.biases.data(), scaleType, global);
  q.view.packed = q.packed.data();
  q.view.scales = q.scales.data();
  q.view.biases = q.biases.empty() ? nullptr : q.biases.data();
  q.view.globalScale = global ? q.global.data() : nullptr;
  q.view.scaleType = scaleType;
  q.view.mode = mode;
  q.view.bits = bits;
  q.view.groupSize = group;
  q.view.rows = rows;
  q.view.cols = cols;
  return q;
}

// Dequantizes at whatever ISA level is active at the time of the call.
std::vector<float> dequantized(const QuantMatrix& w) {
  std::vector<float> out(w.rows * w.cols);
  dequantize(w, out.data(), FloatType::float32);
  return out;
}

struct AffineCase {
  int bits;
  int group;
};

std::vector<AffineCase> affineCases() {
  std::vector<AffineCase> cases;
  // Six bit widths times three group sizes make 18 cases.
  for (int bits : {2, 3, 4, 5, 6, 8})
    for (int group : {32, 64, 128}) cases.push_back({bits, group});
  return cases;
}

std::string caseName(int bits, int group) {
  return std::to_string(bits) + " bits, group " + std::to_string(group);
}

TEST(QuantKernels, AffineRoundTripWithinHalfAStepAndEdgeExact) {
  const size_t rows = 6, cols = 256;
  std::vector<float> w = randomValues(rows * cols, 7);
  // These 128 values become all positive, so in those groups the element of largest magnitude is
  // also the maximum.
  for (size_t i = 0; i < 128; ++i) w[i] += 3.0f;  // an all-positive stretch: edge is the maximum
  for (const AffineCase& c : affineCases()) {
    SCOPED_TRACE(caseName(c.bits, c.group));
    Quantized q = quantizeMatrix(w, rows, cols, QuantMode::affine, c.bits, c.group);
    // The scales are float32, the default scaleType, so the raw bytes are read as floats.
    const float* scales = reinterpret_cast<const float*>(q.scales.data());
    forEachIsa([&] {
      const std::vector<float> d = dequantized(q.view);
      for (size_t g = 0; g < rows * cols / size_t(c.group); ++g) {
        const float step = std::fabs(scales[g]);
        size_t edge = g * size_t(c.group);
        for (size_t i = edge; i < (g + 1) * size_t(c.group); ++i) {
          // The exact edge costs the far extreme up to one step: scale = edge / q0
          // can shrink the range, and codes there clamp at 2^bits - 1.
          const uint32_t code = quant::extractCode(q.packed.data(), i, c.bits);
          const float allowed = code == uint32_t((1 << c.bits) - 1) ? step : 0.5f * step;
          // The relative 1e-4 and absolute 1e-6 slack absorb float rounding in the dequantize
          // path.
          ASSERT_LE(std::fabs(d[i] - w[i]), allowed * (1 + 1e-4f) + 1e-6f) << "element " << i;
          // edge moves to the element of largest magnitude. A tie keeps the earlier one, so the
          // check is made against the first extreme.
          if (std::fabs(w[i]) > std::fabs(w[edge])) edge = i;
        }
        // Whatever else rounds, the group's extreme must come back bit for bit.
        EXPECT_EQ(d[edge], w[edge]) << "group " << g;
      }
    });
  }
}

TEST(QuantKernels, EdgeExactWithBfloat16ScalesOnBfloat16Weights) {
  const size_t rows = 4, cols = 128;
  std::vector<float> w = randomValues(rows * cols, 11, 0.05f);
  // Rounding the weights to bfloat16 first makes an exact edge possible with bfloat16 scales.
  for (float& v : w) v = quant::bf16ToFloat(quant::floatToBf16(v));
  for (const AffineCase& c : affineCases()) {
    SCOPED_TRACE(caseName(c.bits, c.group));
    Quantized q = quantizeMatrix(w, rows, cols, QuantMode::affine, c.bits, c.group, FloatType::bfloat16);
    const std::vector<float> d = dequantized(q.view);
    for (size_t g = 0; g < rows * cols / size_t(c.group); ++g) {
      size_t edge = g * size_t(c.group);
      for (size_t i = edge; i < (g + 1) * size_t(c.group); ++i)
        if (std::fabs(w[i]) > std::fabs(w[edge])) edge = i;
      EXPECT_EQ(d[edge], w[edge]) << "group " << g;
    }
  }
}

TEST(QuantKernels, AffineRuleOnAKnownGroup) {
  // 0..31 / 31 * 3 + 1: min 1, max 4 -> edge 4; scale -(3/15) -> q0 = -20, scale = -0.2, bias 4.
  std::vector<float> w(32);
  for (int i = 0; i < 32; ++i) w[i] = 1.0f + 3.0f * float(i) / 31.0f;
  Quantized q = quantizeMatrix(w, 1, 32, QuantMode::affine, 4, 32);
  float scale, bias;
  std::memcpy(&scale, q.scales.data(), 4);
  std::memcpy(&bias, q.biases.data(), 4);
  EXPECT_FLOAT_EQ(scale, -0.2f);
  EXPECT_EQ(bias, 4.0f);
  // Element 31 is the edge 4, stored as code 0 so it equals the bias. Element 0 gets code 15: 15 *
  // -0.2 + 4 = 1.
  EXPECT_EQ(quant::extractCode(q.packed.data(), 31, 4), 0u);
  EXPECT_EQ(quant::extractCode(q.packed.data(), 0, 4), 15u);
}

// Bytes written out by hand: 4-bit codes 0..15 then 15..0 (low nibble first),
// and 3-bit codes 0..7, 7..0 repeated, three bytes per eight codes.
TEST(QuantKernels, HandPackedRowsDecodeToKnownValues) {
  const uint8_t four[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                            0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01};
  const uint8_t three[12] = {0x88, 0xC6, 0xFA, 0x77, 0x39, 0x05, 0x88, 0xC6, 0xFA, 0x77, 0x39, 0x05};
  struct Case {
    int bits;
    const uint8_t* bytes;
    size_t size;
    std::vector<int> codes;
  };
  std::vector<int> fourCodes, threeCodes;
  for (int i = 0; i < 16; ++i) fourCodes.push_back(i);
  for (int i = 15; i >= 0; --i) fourCodes.push_back(i);
  for (int r = 0; r < 2; ++r) {
    for (int i = 0; i < 8; ++i) threeCodes.push_back(i);
    for (int i = 7; i >= 0; --i) threeCodes.push_back(i);
  }
  for (const Case& c : {Case{4, four, sizeof four, fourCodes}, Case{3, three, sizeof three, threeCodes}}) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits");
    // The bytes are copied raw into words, so the word layout follows host byte order: 16 bytes
    // make 4 words and 12 bytes make 3.
    std::vector<uint32_t> packed(c.size / 4);
    std::memcpy(packed.data(), c.bytes, c.size);
    // Each code c decodes to 0.5c - 1; for example, 15 gives 6.5. Every such value is exact in
    // float, so the comparisons below use equality.
    const float scale = 0.5f, bias = -1.0f;
    QuantMatrix w;
    w.packed = packed.data();
    w.scales = &scale;
    w.biases = &bias;
    w.bits = c.bits;
    w.groupSize = 32;
    w.rows = 1;
    w.cols = 32;
    forEachIsa([&] {
      const std::vector<float> d = dequantized(w);
      for (int i = 0; i < 32; ++i) ASSERT_EQ(d[i], 0.5f * float(c.codes[i]) - 1.0f) << "value " << i;
      // The product with a one-hot row picks each value too.
      for (size_t pick : {size_t(0), size_t(13), size_t(31)}) {
        std::vector<float> x(32, 0.0f);
        x[pick] = 1.0f;
        float out = 0.0f;
        // M 1, K 32 and a row stride of 32, transposed: the output is the dot product of x with
        // the single weight row. A one-hot x therefore returns the picked weight.
        quantizedMatmul(x.data(), FloatType::float32, 1, 32, 32, w, true, &out, FloatType::float32);
        EXPECT_EQ(out, d[pick]);
      }
    });
  }
}

TEST(QuantKernels, Fp4AndFp8Tables) {
  // Every E2M1 code with the scale 2^0, packed two per byte.
  std::vector<uint32_t> packed(4);
  // Eight 4-bit codes fill each word, low nibble first. Using i % 16 writes codes 0..15 twice.
  for (int i = 0; i < 32; ++i) packed[size_t(i) / 8] |= uint32_t(i % 16) << (4 * (i % 8));
  const uint8_t one = 127;
  QuantMatrix fp4;
  fp4.packed = packed.data();
  fp4.scales = &one;
  fp4.mode = QuantMode::mxfp4;
  fp4.bits = 4;
  fp4.groupSize = 32;
  fp4.rows = 1;
  fp4.cols = 32;
  // Magnitudes for codes 0..7; codes 8..15 give the same magnitudes negated, as the expected value
  // below computes.
  const float fp4Values[8] = {0, 0.5f, 1, 1.5f, 2, 3, 4, 6};
  // E4M3 bytes and their values (bias 7, subnormals m * 2^-9, 448 the largest).
  const std::vector<std::pair<uint8_t, float>> fp8 = {
      {0x00, 0.0f},       {0x01, 0x1p-9f},   {0x07, 7 * 0x1p-9f}, {0x08, 0x1p-6f}, {0x38, 1.0f},
      {0x3f, 1.875f},     {0x40, 2.0f},      {0x7e, 448.0f},      {0xb8, -1.0f},   {0xfe, -448.0f},
      {0x81, -0x1p-9f},   {0x59, 18.0f},
  };
  // Four bytes per word, low byte first. The twelve-entry table repeats across the 32 values.
  std::vector<uint32_t> fp8Packed(8, 0);
  for (size_t i = 0; i < 32; ++i)
    fp8Packed[i / 4] |= uint32_t(fp8[i % fp8.size()].first) << (8 * (i % 4));
  // Keeps fp4's scale byte and shape, and swaps only the packed data, mode and bits.
  QuantMatrix e4m3 = fp4;
  e4m3.packed = fp8Packed.data();
  e4m3.mode = QuantMode::mxfp8;
  e4m3.bits = 8;
  forEachIsa([&] {
    const std::vector<float> d = dequantized(fp4);
    for (int i = 0; i < 32; ++i) {
      const int code = i % 16;
      const float want = code < 8 ? fp4Values[code] : -fp4Values[code - 8];
      ASSERT_EQ(d[size_t(i)], want) << "code " << code;
    }
    const std::vector<float> d8 = dequantized(e4m3);
    for (size_t i = 0; i < 32; ++i) ASSERT_EQ(d8[i], fp8[i % fp8.size()].second) << "byte " << i;
    // NaN codes stay NaN at every level.
    std::vector<uint32_t> nanPacked(8, 0x387f38ffu);
    QuantMatrix nans = e4m3;
    nans.packed = nanPacked.data();
    const std::vector<float> dn = dequantized(nans);
    EXPECT_TRUE(std::isnan(dn[0]) && std::isnan(dn[2]));
    // Only the first three values of a word are checked: the first and third are NaN codes, the
    // second is 1.0.
    EXPECT_EQ(dn[1], 1.0f);
  });
  for (const auto& [byte, value] : fp8) {
    EXPECT_EQ(quant::fp8ToFloat(byte), value);
    EXPECT_EQ(quant::floatToFp8(value), byte == 0x80 ? 0 : byte);
  }
  EXPECT_EQ(quant::floatToFp8(1000.0f), 0x7e);       // saturates
  EXPECT_EQ(quant::floatToFp8(1.0625f), 0x38);       // tie to even
  EXPECT_EQ(quant::floatToFp8(1.1875f), 0x3a);       // tie to even, upwards
  EXPECT_TRUE(std::isnan(quant::fp8ToFloat(0x7f)));
}

TEST(QuantKernels, FloatFormatsQuantizeToNearestWithRoundedScales) {
  // mxfp4: absmax 6 gives the scale 2^0; ties go to the even code.
  std::vector<float> w(32, 0.0f);
  const float in[] = {6.0f, 0.25f, 0.75f, 5.0f, 2.5f, -3.0f, -0.1f, 1.75f};
  // Ties go to the even code: 0.25 goes to code 0, 0.75 to code 2 (value 1), 5 to code 6 (value
  // 4), 2.5 and 1.75 to code 4 (value 2). -3 takes the sign code 8 + 5.
  const uint32_t codes[] = {7, 0, 2, 6, 4, 13, 0, 4};
  for (size_t i = 0; i < 8; ++i) w[i] = in[i];
  Quantized q = quantizeMatrix(w, 1, 32, QuantMode::mxfp4, 4, 32);
  EXPECT_EQ(q.scales[0], 127);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(quant::extractCode(q.packed.data(), i, 4), codes[i]) << in[i];

  // absmax 7: 7/6 rounds up to 2^1, so 7 does not saturate (3.5 -> 4 by the even tie).
  w[0] = 7.0f;
  q = quantizeMatrix(w, 1, 32, QuantMode::mxfp4, 4, 32);
  EXPECT_EQ(q.scales[0], 128);
  // 7 / 2 = 3.5 sits between 3 and 4. The even tie picks 4, and times the scale 2 that gives 8.
  EXPECT_EQ(dequantized(q.view)[0], 8.0f);

  // mxfp8: absmax 896 = 2 * 448 gives 2^1.
  std::vector<float> w8(32, 1.0f);
  w8[3] = -896.0f;
  q = quantizeMatrix(w8, 1, 32, QuantMode::mxfp8, 8, 32);
  EXPECT_EQ(q.scales[0], 128);
  // -896 / 2 = -448, the largest E4M3 magnitude, so the value comes back exactly.
  EXPECT_EQ(dequantized(q.view)[3], -896.0f);

  // nvfp4: absmax 9 -> scale 1.5 (E4M3 0x3c), 16 values per group; a global scale divides it.
  std::vector<float> w4(32, 0.0f);
  w4[0] = 9.0f;
  w4[1] = 3.0f;
  w4[16] = -1.5f;
  // First group: 9 / 6 = 1.5 as its scale, and 9 and 3 become 6 and 2 times 1.5 exactly. The
  // second group of 16 holds only -1.5, which its own scale reproduces.
  q = quantizeMatrix(w4, 1, 32, QuantMode::nvfp4, 4, 16);
  EXPECT_EQ(q.scales[0], 0x3c);
  std::vector<float> d = dequantized(q.view);
  EXPECT_EQ(d[0], 9.0f);
  EXPECT_EQ(d[1], 3.0f);
  EXPECT_EQ(d[16], -1.5f);
  const float global = 0.5f;
  q = quantizeMatrix(w4, 1, 32, QuantMode::nvfp4, 4, 16, FloatType::float32, &global);
  EXPECT_EQ(q.scales[0], 0x44);  // 3.0
  d = dequantized(q.view);
  EXPECT_EQ(d[0], 9.0f);
  EXPECT_EQ(d[16], -1.5f);
}

TEST(QuantKernels, BadParametersAndInputsAreRejectedOrContained) {
  std::vector<float> w(64, 1.0f);
  std::vector<uint32_t> packed(64);
  std::vector<float> scales(4), biases(4);
  // Quantizes one row of cols values into buffers large enough for every case below.
  auto run = [&](QuantMode mode, int bits, int group, size_t cols) {
    quantize(w.data(), FloatType::float32, 1, cols, mode, bits, group, packed.data(), scales.data(),
             biases.data(), FloatType::float32, nullptr);
  };
  EXPECT_THROW(run(QuantMode::affine, 7, 32, 64), std::invalid_argument);
  // Affine mode does not accept group 16.
  EXPECT_THROW(run(QuantMode::affine, 4, 16, 64), std::invalid_argument);
  EXPECT_THROW(run(QuantMode::mxfp4, 8, 32, 64), std::invalid_argument);
  // nvfp4 requires group 16, so group 32 fails.
  EXPECT_THROW(run(QuantMode::nvfp4, 4, 32, 64), std::invalid_argument);
  // 48 columns do not divide into groups of 32.
  EXPECT_THROW(run(QuantMode::affine, 4, 32, 48), std::invalid_argument);
  try {
    run(QuantMode::affine, 1, 64, 64);
    FAIL();
  } catch (const std::invalid_argument& e) {
    // rfind at position 0 is a prefix test: the message must start with the op name.
    EXPECT_EQ(std::string(e.what()).rfind("[quantize] ", 0), 0u) << e.what();
  }

  // Non-finite weights give codes in range and no crash.
  w[3] = NAN;
  w[40] = INFINITY;
  run(QuantMode::affine, 4, 32, 64);
  // Every 4-bit code must stay below 16 even when the group holds a NaN or an infinity.
  for (size_t i = 0; i < 64; ++i) EXPECT_LT(quant::extractCode(packed.data(), i, 4), 16u);
  run(QuantMode::mxfp4, 4, 32, 64);
  // The float modes are checked only for finishing without a crash.
  run(QuantMode::nvfp4, 4, 16, 64);

  QuantMatrix m;
  m.packed = packed.data();
  m.scales = scales.data();
  m.biases = biases.data();
  m.groupSize = 32;
  m.rows = 2;
  m.cols = 64;
  float x[32] = {}, out[2];
  // The matrix describes 64 columns while the call passes K 32, so the call must throw rather than
  // read.
  EXPECT_THROW(quantizedMatmul(x, FloatType::float32, 1, 32, 32, m, true, out, FloatType::float32),
               std::invalid_argument);
}

struct ModeCase {
  QuantMode mode;
  int bits;
  int group;
  bool global;
};

std::vector<ModeCase> allModes() {
  std::vector<ModeCase> cases;
  for (const AffineCase& c : affineCases()) cases.push_back({QuantMode::affine, c.bits, c.group, false});
  cases.push_back({QuantMode::mxfp4, 4, 32, false});
  cases.push_back({QuantMode::mxfp8, 8, 32, false});
  cases.push_back({QuantMode::nvfp4, 4, 16, false});
  // nvfp4 runs both without and with a global scale: 18 affine cases plus 4 float ones.
  cases.push_back({QuantMode::nvfp4, 4, 16, true});
  return cases;
}

// out = x w^T (transpose) or x w in double precision over the dequantized w.
std::vector<double> referenceProduct(const std::vector<float>& x, size_t M, size_t K,
                                     const std::vector<float>& w, size_t N, bool transpose,
                                     std::vector<double>* magnitude) {
  // magnitude sums the absolute products, giving a tolerance that scales with the size of the
  // terms even when the sum cancels to near zero.
  std::vector<double> out(M * N, 0.0);
  magnitude->assign(M * N, 0.0);
  for (size_t m = 0; m < M; ++m)
    for (size_t n = 0; n < N; ++n) {
      double s = 0, a = 0;
      for (size_t k = 0; k < K; ++k) {
        // Transposed means w is [N, K], read as row n; otherwise w is [K, N], read as column n.
        const double p = double(x[m * K + k]) * double(transpose ? w[n * K + k] : w[k * N + n]);
        s += p;
        a += std::fabs(p);
      }
      out[m * N + n] = s;
      (*magnitude)[m * N + n] = a;
    }
  return out;
}

TEST(QuantKernels, MatmulEqualsDequantizeThenMatmul) {
  const size_t K = 384;  // three panel depths; a multiple of every group size
  for (const ModeCase& c : allModes()) {
    for (bool transpose : {true, false}) {
      // Transposed: w [N, K], N not a multiple of any panel width. Otherwise
      // w [K', N] with N a whole number of groups and K' rows (long enough
      // with group 64 for the rows to be split across threads).
      const size_t N = transpose ? 40 : size_t(3 * c.group);
      // Example, group 32 not transposed: N 96, 130 rows, and a depth of 130. Transposed: N 40, K
      // 384.
      const size_t rows = transpose ? N : (c.group == 64 ? 1500 : 130), cols = transpose ? K : N;
      const size_t depth = transpose ? K : rows;
      SCOPED_TRACE(std::string(quantModeName(c.mode)) + " " + caseName(c.bits, c.group) +
                   (c.global ? " global" : "") + (transpose ? " transposed" : ""));
      const std::vector<float> w = randomValues(rows * cols, 3);
      const float global = 0.25f;
      Quantized q = quantizeMatrix(w, rows, cols, c.mode, c.bits, c.group, FloatType::bfloat16,
                                   c.global ? &global : nullptr);
      // setActiveIsaLevel returns the previous level. The reference weights are decoded at the
      // scalar level, so each faster level is compared against scalar decoding.
      IsaLevel before = setActiveIsaLevel(IsaLevel::scalar);
      const std::vector<float> wd = dequantized(q.view);
      setActiveIsaLevel(before);
      for (size_t M : {size_t(1), size_t(2), size_t(7), size_t(37)}) {
        SCOPED_TRACE("M " + std::to_string(M));
        const std::vector<float> x = randomValues(M * depth, unsigned(M));
        std::vector<double> mag;
        const std::vector<double> ref = referenceProduct(x, M, depth, wd, N, transpose, &mag);
        forEachIsa([&] {
          // Starting from NaN means any element the kernel leaves unwritten fails the check.
          std::vector<float> out(M * N, NAN);
          quantizedMatmul(x.data(), FloatType::float32, M, depth, depth, q.view, transpose, out.data(),
                          FloatType::float32);
          for (size_t i = 0; i < M * N; ++i)
            ASSERT_LE(std::fabs(out[i] - ref[i]), 1e-5 * mag[i] + 1e-30) << "element " << i;
        });
      }
    }
  }
}

// A few x rows against affine 4-bit and 8-bit rows take their own path (scale
// and bias factored out of the dot product): row counts off the unroll width,
// group counts odd and even, every scale type, and weights far from zero so
// that the bias term carries most of each product.
TEST(QuantKernels, FewRowAffineProductMatchesReference) {
  struct Case {
    int bits, group;
    size_t N, K;
    FloatType scaleType;
    float offset;
  };
  const Case cases[] = {
      {4, 64, 4099, 512, FloatType::bfloat16, 0.0f}, {8, 64, 4099, 512, FloatType::bfloat16, 0.0f},
      {4, 32, 37, 96, FloatType::float16, 3.0f},     {8, 32, 37, 96, FloatType::float32, -3.0f},
      {4, 128, 7, 384, FloatType::float32, 5.0f},    {8, 128, 9, 384, FloatType::float16, 0.5f},
      {4, 32, 37, 256, FloatType::float16, 3.0f},    {4, 64, 301, 1152, FloatType::bfloat16, 1.0f},
      {4, 64, 301, 1152, FloatType::float16, -1.0f},
      // A small model's widths: 7 and 38 blocks of 128 values per row.
      {8, 64, 67, 896, FloatType::bfloat16, 0.5f},   {4, 64, 67, 896, FloatType::float32, 0.0f},
      {8, 32, 13, 4864, FloatType::float16, -2.0f},  {4, 128, 13, 4864, FloatType::bfloat16, 1.0f},
  };
  for (const Case& c : cases) {
    std::vector<float> w = randomValues(c.N * c.K, 31);
    // Shifting the weights away from zero makes the bias part of each product large, which tests
    // how the bias term is handled.
    for (float& v : w) v += c.offset;
    Quantized q = quantizeMatrix(w, c.N, c.K, QuantMode::affine, c.bits, c.group, c.scaleType);
    IsaLevel before = setActiveIsaLevel(IsaLevel::scalar);
    const std::vector<float> wd = dequantized(q.view);
    setActiveIsaLevel(before);
    for (size_t M : {size_t(1), size_t(3), size_t(6)}) {
      SCOPED_TRACE(caseName(c.bits, c.group) + " N " + std::to_string(c.N) + " K " + std::to_string(c.K) + " M " +
                   std::to_string(M));
      const std::vector<float> x = randomValues(M * c.K, 32);
      std::vector<double> mag;
      const std::vector<double> ref = referenceProduct(x, M, c.K, wd, c.N, true, &mag);
      // Packed words at a 64-byte boundary and off it (weights mapped from a file).
      for (size_t shift : {size_t(0), size_t(1), size_t(15)}) {
        SCOPED_TRACE("word offset " + std::to_string(shift));
        std::vector<uint32_t> storage(q.packed.size() + 32);
        // Moves start to the next 16-word (64-byte) boundary, then shift words past it. For
        // example, if the buffer starts 5 words into a boundary, 11 words are skipped. The 32
        // spare words cover both moves.
        uint32_t* start = storage.data() + (16 - reinterpret_cast<uintptr_t>(storage.data()) / 4 % 16) % 16 + shift;
        std::copy(q.packed.begin(), q.packed.end(), start);
        QuantMatrix view = q.view;
        view.packed = start;
        forEachIsa([&] {
          std::vector<float> out(M * c.N, NAN);
          quantizedMatmul(x.data(), FloatType::float32, M, c.K, c.K, view, true, out.data(), FloatType::float32);
          // No absolute slack here: every element must fall within the relative bound.
          for (size_t i = 0; i < M * c.N; ++i) ASSERT_LE(std::fabs(out[i] - ref[i]), 1e-5 * mag[i]) << "element " << i;
        });
      }
    }
  }
}

// x rows whose values span many orders of magnitude inside one block (the
// integer path scales each block by its largest value), a row of tiny
// values, and rows with an infinity or a NaN, which must not come out finite.
TEST(QuantKernels, FewRowAffineProductOverWideAndNonFiniteInputs) {
  const size_t N = 21, K = 512, M = 5;
  std::vector<float> w = randomValues(N * K, 41);
  std::vector<float> x = randomValues(M * K, 42);
  for (size_t k = 0; k < K; ++k) {
    // Exponents -4..4 repeat every nine elements, so values within one block span eight orders of
    // magnitude.
    x[k] *= std::pow(10.0f, float(int(k % 9) - 4));                  // 1e-4 .. 1e4 within each block
    x[K + k] *= 1e-37f;  // a row whose reciprocals overflow a float
  }
  // Row 2 gets one infinity and row 3 one NaN. The other three rows stay finite and are held to
  // the reference.
  x[2 * K + 300] = INFINITY;
  x[3 * K + 7] = NAN;
  for (int bits : {4, 8}) {
    SCOPED_TRACE(caseName(bits, 64));
    Quantized q = quantizeMatrix(w, N, K, QuantMode::affine, bits, 64, FloatType::bfloat16);
    IsaLevel before = setActiveIsaLevel(IsaLevel::scalar);
    const std::vector<float> wd = dequantized(q.view);
    setActiveIsaLevel(before);
    std::vector<double> mag;
    const std::vector<double> ref = referenceProduct(x, M, K, wd, N, true, &mag);
    forEachIsa([&] {
      std::vector<float> out(M * N, 0.0f);
      quantizedMatmul(x.data(), FloatType::float32, M, K, K, q.view, true, out.data(), FloatType::float32);
      for (size_t i = 0; i < M * N; ++i) {
        const size_t m = i / N;
        if (m == 2 || m == 3) {
          // A single non-finite input must make every output of its row non-finite.
          ASSERT_FALSE(std::isfinite(out[i])) << "element " << i;
        } else {
          ASSERT_LE(std::fabs(out[i] - ref[i]), 1e-5 * mag[i]) << "element " << i;
        }
      }
    });
  }
}

// 8-bit rows of the largest code against x rows whose digits are the largest
// (every value at the block's peak, or half a step below it): the integer
// sums come within 1% of the int32 range and must not wrap.
TEST(QuantKernels, EightBitProductAtTheLargestCodesAndDigits) {
  // 896 columns in groups of 64 give 14 groups per row.
  const size_t N = 3, K = 896, G = K / 64;
  // All-ones words make every 8-bit code 255. With scale 1 and bias 0, every weight is 255, so the
  // reference is 255 times the sum of the x row.
  std::vector<uint32_t> packed(N * K / 4, 0xffffffffu);
  std::vector<uint16_t> scales(N * G, 0x3f80), biases(N * G, 0);  // bfloat16 1 and 0
  QuantMatrix w;
  w.packed = packed.data();
  w.scales = scales.data();
  w.biases = biases.data();
  w.scaleType = FloatType::bfloat16;
  w.bits = 8;
  w.groupSize = 64;
  w.rows = N;
  w.cols = K;
  const float below = 1.0f - 0.5f / 127.0f;  // 126.5 in units of peak / 127
  std::vector<float> x(4 * K);
  for (size_t k = 0; k < K; ++k) {
    x[k] = 1.0f;
    x[K + k] = -1.0f;
    // The first value of each 128-wide block stays at the full peak, so each block keeps that peak
    // as its largest value.
    x[2 * K + k] = k % 128 == 0 ? 1.0f : below;
    x[3 * K + k] = k % 128 == 0 ? -1.0f : -below;
  }
  forEachIsa([&] {
    for (size_t M : {size_t(1), size_t(4)}) {
      std::vector<float> out(M * N, 0.0f);
      quantizedMatmul(x.data(), FloatType::float32, M, K, K, w, true, out.data(), FloatType::float32);
      for (size_t i = 0; i < M * N; ++i) {
        const size_t m = i / N;
        double ref = 0;
        for (size_t k = 0; k < K; ++k) ref += 255.0 * double(x[m * K + k]);
        // Only a relative bound applies, since the reference is large in every row.
        ASSERT_LE(std::fabs(out[i] - ref), 1e-5 * std::fabs(ref)) << "row " << m << " of " << M;
      }
    }
  });
}

TEST(QuantKernels, MatmulReadsHalfInputsAndWritesHalfOutputs) {
  const size_t K = 256, N = 64;
  const std::vector<float> w = randomValues(N * K, 5);
  Quantized q = quantizeMatrix(w, N, K, QuantMode::affine, 4, 64, FloatType::float16);
  IsaLevel before = setActiveIsaLevel(IsaLevel::scalar);
  const std::vector<float> wd = dequantized(q.view);
  setActiveIsaLevel(before);
  struct Case {
    FloatType x, out;
    double outTolerance;  // relative rounding of the stored result
  };
  for (const Case& c : {Case{FloatType::bfloat16, FloatType::float32, 0.0},
                        Case{FloatType::float16, FloatType::float16, 1.0 / 1024},
                        Case{FloatType::float32, FloatType::bfloat16, 1.0 / 128}}) {
    for (size_t M : {size_t(2), size_t(20)}) {
      // x as the narrow type (with its padded row stride) and as the floats it holds.
      const size_t ldx = K + 8;
      std::vector<float> xf = randomValues(M * K, 9);
      std::vector<uint8_t> xs(M * ldx * floatTypeSize(c.x));
      for (size_t m = 0; m < M; ++m)
        for (size_t k = 0; k < K; ++k) {
          quant::storeFloat(xs.data(), c.x, m * ldx + k, xf[m * K + k]);
          // Reading each value back gives xf exactly what the narrow type can hold, so the
          // reference sees the same inputs as the kernel.
          xf[m * K + k] = quant::loadFloat(xs.data(), c.x, m * ldx + k);
        }
      std::vector<double> mag;
      const std::vector<double> ref = referenceProduct(xf, M, K, wd, N, true, &mag);
      forEachIsa([&] {
        std::vector<uint8_t> out(M * N * floatTypeSize(c.out));
        // The output buffer is raw bytes sized for the output type, and loadFloat reads each
        // result back out of it.
        quantizedMatmul(xs.data(), c.x, M, K, ldx, q.view, true, out.data(), c.out);
        for (size_t i = 0; i < M * N; ++i) {
          const double got = quant::loadFloat(out.data(), c.out, i);
          // The output tolerance adds the rounding of the stored type: none for float32, 2^-10 for
          // float16 and 2^-7 for bfloat16.
          ASSERT_LE(std::fabs(got - ref[i]), 1e-5 * mag[i] + c.outTolerance * std::fabs(ref[i]))
              << "element " << i << " M " << M;
        }
      });
    }
  }
}

TEST(QuantKernels, DequantizeAgreesAcrossLevelsAndOutputTypes) {
  for (const ModeCase& c : allModes()) {
    SCOPED_TRACE(std::string(quantModeName(c.mode)) + " " + caseName(c.bits, c.group));
    const size_t rows = 3, cols = 256;
    Quantized q = quantizeMatrix(randomValues(rows * cols, 21), rows, cols, c.mode, c.bits, c.group,
                                 FloatType::float16);
    IsaLevel before = setActiveIsaLevel(IsaLevel::scalar);
    // The scalar level's float32 output is the baseline that every other level must match.
    const std::vector<float> ref = dequantized(q.view);
    setActiveIsaLevel(before);
    forEachIsa([&] {
      const std::vector<float> d = dequantized(q.view);
      std::vector<uint16_t> h(rows * cols);
      dequantize(q.view, h.data(), FloatType::bfloat16);
      for (size_t i = 0; i < ref.size(); ++i) {
        ASSERT_NEAR(d[i], ref[i], 1e-6f * (1 + std::fabs(ref[i]))) << "element " << i;
        // bfloat16 output must equal rounding the float32 output of the same level.
        ASSERT_EQ(h[i], quant::floatToBf16(d[i])) << "element " << i;  // round to nearest even
      }
    });
  }
}

TEST(QuantKernels, IsaLevelIsClampedToTheMachine) {
  // Asking for avx512 on a machine without it must leave the active level no higher than the
  // supported one.
  const IsaLevel before = setActiveIsaLevel(IsaLevel::avx512);
  EXPECT_LE(int(activeIsaLevel()), int(supportedIsaLevel()));
  setActiveIsaLevel(before);
  // The supported level is avx512 exactly when the CPU features report avx512.
  EXPECT_EQ(cpuFeatures().avx512, supportedIsaLevel() == IsaLevel::avx512);
}

// ---- the ops on arrays ----

std::vector<float> floats(const mx::array& a) {
  // Converts to float32 and makes the array contiguous, so the data pointer can be read as a flat
  // vector.
  const mx::array f = mx::contiguous(mx::astype(a, mx::float32));
  return std::vector<float>(f.data<float>(), f.data<float>() + f.size());
}

mx::array randomArray(const mx::Shape& shape, unsigned seed, mx::Dtype dtype = mx::float32) {
  return mx::array(randomValues(mx::shape_size(shape), seed), shape, dtype);
}

TEST(QuantOps, QuantizeShapesTypesAndRoundTrip) {
  const mx::array w = randomArray({2, 3, 128}, 1, mx::bfloat16);
  const std::vector<mx::array> q = mx::quantize(w, 64, 4);
  ASSERT_EQ(q.size(), 3u);
  // 128 values at 4 bits fill 16 words per row. Group 64 gives 2 scales and 2 biases per row.
  EXPECT_EQ(q[0].shape(), (mx::Shape{2, 3, 16}));
  EXPECT_EQ(q[0].dtype(), mx::uint32);
  EXPECT_EQ(q[1].shape(), (mx::Shape{2, 3, 2}));
  EXPECT_EQ(q[1].dtype(), mx::bfloat16);
  EXPECT_EQ(q[2].dtype(), mx::bfloat16);
  const mx::array d = mx::dequantize(q[0], q[1], q[2], 64, 4);
  EXPECT_EQ(d.shape(), w.shape());
  EXPECT_EQ(d.dtype(), mx::bfloat16);
  const std::vector<float> wv = floats(w), dv = floats(d), sv = floats(q[1]);
  for (size_t i = 0; i < wv.size(); ++i)
    ASSERT_LE(std::fabs(wv[i] - dv[i]), std::fabs(sv[i / 64]) * 1.05f + 1e-3f) << i;

  // Float formats: byte scales, no biases, bfloat16 output unless asked.
  const std::vector<mx::array> f = mx::quantize(w, std::nullopt, std::nullopt, mx::QuantizationMode::mxfp4);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[1].dtype(), mx::uint8);
  // With mxfp4's group of 32, each 128-wide row has 4 byte scales.
  EXPECT_EQ(f[1].shape(), (mx::Shape{2, 3, 4}));
  const mx::array fd = mx::dequantize(f[0], f[1], std::nullopt, std::nullopt, std::nullopt,
                                      mx::QuantizationMode::mxfp4, std::nullopt, mx::float32);
  EXPECT_EQ(fd.dtype(), mx::float32);
  const std::vector<mx::array> nv = mx::quantize(w, std::nullopt, std::nullopt, mx::QuantizationMode::nvfp4,
                                                 mx::array(0.5f));
  // nvfp4 uses groups of 16, giving 8 scales per row.
  EXPECT_EQ(nv[1].shape(), (mx::Shape{2, 3, 8}));
  EXPECT_EQ(mx::quantization_mode_from_string("mxfp8"), mx::QuantizationMode::mxfp8);
  EXPECT_EQ(mx::to_string(mx::QuantizationMode::nvfp4), "nvfp4");
  // An unknown name returns an empty result instead of throwing.
  EXPECT_FALSE(mx::quantization_mode_from_string("int4"));
}

// Attention over a quantized cache: queries [B, Hkv, rep, L, D] against keys
// [B, Hkv, 1, S, D] (transposed) and scores against values (not transposed).
TEST(QuantOps, MatmulBroadcastsLeadingAxes) {
  const int B = 2, H = 2, R = 3, L = 4, S = 10, D = 64;
  const mx::array q = randomArray({B, H, R, L, D}, 2);
  const mx::array k = randomArray({B, H, 1, S, D}, 3);
  const std::vector<mx::array> kq = mx::quantize(k, 32, 8);
  const std::vector<float> kd = floats(mx::dequantize(kq[0], kq[1], kq[2], 32, 8));
  const mx::array scores = mx::quantized_matmul(q, kq[0], kq[1], kq[2], true, 32, 8);
  ASSERT_EQ(scores.shape(), (mx::Shape{B, H, R, L, S}));
  const std::vector<float> qv = floats(q), sv = floats(scores);
  for (int b = 0; b < B; ++b)
    for (int h = 0; h < H; ++h)
      for (int r = 0; r < R; ++r)
        for (int l = 0; l < L; ++l)
          for (int j = 0; j < S; ++j) {
            double ref = 0, mag = 0;
            for (int d = 0; d < D; ++d) {
              const double p = double(qv[size_t((((b * H + h) * R + r) * L + l) * D + d)]) *
                               kd[size_t(((b * H + h) * S + j) * D + d)];
              ref += p;
              mag += std::fabs(p);
            }
            ASSERT_NEAR(sv[size_t((((b * H + h) * R + r) * L + l) * S + j)], ref, 1e-5 * mag + 1e-6);
          }

  const mx::array v = randomArray({B, H, 1, S, D}, 4);
  const std::vector<mx::array> vq = mx::quantize(v, 64, 4);
  const std::vector<float> vd = floats(mx::dequantize(vq[0], vq[1], vq[2], 64, 4));
  // Not transposed: scores [.., L, S] times values [.., S, D] gives [.., L, D].
  const mx::array o = mx::quantized_matmul(scores, vq[0], vq[1], vq[2], false, 64, 4);
  ASSERT_EQ(o.shape(), (mx::Shape{B, H, R, L, D}));
  const std::vector<float> ov = floats(o);
  for (int b = 0; b < B; ++b)
    for (int h = 0; h < H; ++h)
      for (int r = 0; r < R; ++r)
        for (int l = 0; l < L; ++l)
          for (int d = 0; d < D; ++d) {
            double ref = 0, mag = 0;
            for (int j = 0; j < S; ++j) {
              const double p = double(sv[size_t((((b * H + h) * R + r) * L + l) * S + j)]) *
                               vd[size_t(((b * H + h) * S + j) * D + d)];
              ref += p;
              mag += std::fabs(p);
            }
            ASSERT_NEAR(ov[size_t((((b * H + h) * R + r) * L + l) * D + d)], ref, 1e-5 * mag + 1e-6);
          }

  // bfloat16 inputs with float32 scales promote to float32; a 2-D weight serves every batch.
  const mx::array w = randomArray({48, 64}, 5);
  const std::vector<mx::array> wq = mx::quantize(w);
  // With default group and bits, the 2-D weight [48, 64] serves every leading batch axis of q.
  const mx::array y = mx::quantized_matmul(mx::astype(q, mx::bfloat16), wq[0], wq[1], wq[2]);
  EXPECT_EQ(y.shape(), (mx::Shape{B, H, R, L, 48}));
  EXPECT_EQ(y.dtype(), mx::float32);
}

TEST(QuantOps, GatherEqualsPerEntryMatmul) {
  const int T = 6, E = 4, N = 40, K = 128, topk = 2;
  const mx::array x = randomArray({T, 1, 1, K}, 6);
  const mx::array w = randomArray({E, N, K}, 7);
  const std::vector<mx::array> q = mx::quantize(w, 64, 4);
  // Two expert picks per token, among experts 0..3, for each of the 6 tokens.
  const std::vector<int32_t> picks = {3, 1, 0, 3, 2, 2, 1, 1, 3, 0, 0, 2};
  const mx::array idx(picks, {T, topk}, mx::int32);
  for (bool sorted : {false, true}) {
    mx::array lhsSorted = mx::array(std::vector<int32_t>{0, 0, 1, 2, 3, 3}, {6}, mx::int32);
    mx::array rhsSorted = mx::array(std::vector<int32_t>{0, 1, 1, 2, 2, 3}, {6}, mx::int32);
    const mx::array out = sorted ? mx::gather_qmm(mx::reshape(x, {T, 1, K}), q[0], q[1], q[2], lhsSorted, rhsSorted,
                                                  true, 64, 4, mx::QuantizationMode::affine, true)
                                 : mx::gather_qmm(x, q[0], q[1], q[2], std::nullopt, idx, true, 64, 4);
    // Unsorted, each token's row is used once per pick, so the row indices repeat each token
    // twice. Sorted, the caller passes explicit row and expert lists.
    const std::vector<int32_t> lhs = sorted ? std::vector<int32_t>{0, 0, 1, 2, 3, 3} : std::vector<int32_t>{0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5};
    const std::vector<int32_t> rhs = sorted ? std::vector<int32_t>{0, 1, 1, 2, 2, 3} : picks;
    EXPECT_EQ(out.shape(), sorted ? (mx::Shape{6, 1, N}) : (mx::Shape{T, topk, 1, N}));
    const std::vector<float> ov = floats(out), xv = floats(x);
    const std::vector<uint32_t> packed(q[0].data<uint32_t>(), q[0].data<uint32_t>() + q[0].size());
    const std::vector<float> sc = floats(q[1]), bi = floats(q[2]);
    for (size_t i = 0; i < lhs.size(); ++i) {
      // At 4 bits a word holds 8 codes, so a 128-wide row takes 16 words and has 2 groups. Expert
      // e's slice starts e * N rows in.
      const size_t e = size_t(rhs[i]), words = size_t(K) / 8, groups = size_t(K) / 64;
      const mx::array xe(xv.data() + size_t(lhs[i]) * K, {1, K}, mx::float32);
      const mx::array we(packed.data() + e * N * words, {N, int(words)}, mx::uint32);
      const mx::array se(sc.data() + e * N * groups, {N, int(groups)}, mx::float32);
      const mx::array be(bi.data() + e * N * groups, {N, int(groups)}, mx::float32);
      // The reference for each pair is a plain quantized matmul of that token's row with that
      // expert's weight slice.
      const std::vector<float> ref = floats(mx::quantized_matmul(xe, we, se, be, true, 64, 4));
      for (int n = 0; n < N; ++n) ASSERT_NEAR(ov[i * N + size_t(n)], ref[size_t(n)], 1e-5f * (1 + std::fabs(ref[size_t(n)]))) << i;
    }
  }
  // An index past the experts is refused, not read.
  const mx::array bad(std::vector<int32_t>{0, 4}, {2}, mx::int32);
  EXPECT_THROW(mx::gather_qmm(mx::reshape(x, {T, 1, K}), q[0], q[1], q[2], std::nullopt, mx::reshape(bad, {2, 1}),
                              true, 64, 4),
               std::invalid_argument);
}

TEST(QuantOps, BadArgumentsThrowWithTheOpName) {
  const mx::array w = randomArray({8, 64}, 8);
  const std::vector<mx::array> q = mx::quantize(w, 32, 4);
  const mx::array x = randomArray({2, 64}, 9);
  struct Case {
    const char* name;
    std::function<void()> run;
    const char* prefix;
  };
  const std::vector<Case> cases = {
      {"bits", [&] { mx::quantize(w, 32, 7); }, "[quantize]"},
      {"1-d weight", [&] { mx::quantize(mx::reshape(w, {512}), 32, 4); }, "[quantize]"},
      {"integer weight", [&] { mx::quantize(mx::astype(w, mx::int32), 32, 4); }, "[quantize]"},
      {"group mismatch", [&] { mx::dequantize(q[0], q[1], q[2], 64, 4); }, "[dequantize]"},
      {"missing biases", [&] { mx::dequantize(q[0], q[1], std::nullopt, 32, 4); }, "[dequantize]"},
      {"inner size", [&] { mx::quantized_matmul(randomArray({2, 32}, 1), q[0], q[1], q[2], true, 32, 4); },
       "[quantized_matmul]"},
      {"integer input", [&] { mx::quantized_matmul(mx::astype(x, mx::int32), q[0], q[1], q[2], true, 32, 4); },
       "[quantized_matmul]"},
      {"batch", [&] {
         const std::vector<mx::array> qb = mx::quantize(randomArray({3, 8, 64}, 2), 32, 4);
         // Batches of 2 and 3 cannot broadcast together.
         mx::quantized_matmul(randomArray({2, 2, 64}, 3), qb[0], qb[1], qb[2], true, 32, 4);
       }, "[quantized_matmul]"},
  };
  for (const Case& c : cases) {
    try {
      c.run();
      ADD_FAILURE() << c.name << ": no error";
    } catch (const std::invalid_argument& e) {
      // Each message must begin with the bracketed name of the op that raised it.
      EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << c.name << ": " << e.what();
    }
  }
}

}  // namespace

/*
 * Tests fusion of several quantized linear projections over the same input into one quantized
 * layer whose output concatenates theirs, with a view per source that reads the shared fused
 * buffers. The eligibility checks require matching quantization settings, input width and bias
 * handling, and they reject a group of one and nvfp4 layers carrying global scales.
 * FusedQuantizedLinearProjectionCache prepares through an install callback and remembers
 * ineligible or failed groups until it is invalidated. It puts the sources back when installation
 * throws, and it refuses a preparation started from inside its own install. The last test covers
 * the text switch read by qwen35FourGDNEnabled.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "Libraries/OrvaneCommon/Layers/FusedQuantizedLinear.h"
#include "Platform/Array/ops.h"
#include "Platform/Array/quantized.h"
#include "Platform/Array/random.h"

namespace orvane {
namespace {

// Builds a bias-free Linear with random weights from the current seed and quantizes it with the
// given group size, bits and mode.
std::shared_ptr<mx::nn::Linear> quantized(int in, int out, int group = 64, int bits = 4,
                                          mx::QuantizationMode mode = mx::QuantizationMode::affine) {
  auto source = std::make_shared<mx::nn::Linear>(in, out, false);
  return std::make_shared<mx::nn::QuantizedLinear>(*source, group, bits, mode);
}

TEST(FusedQuantizedLinear, FusedOutputsAndViewsMatchTheSources) {
  mx::random::seed(1);
  LinearList group{quantized(128, 64), quantized(128, 32), quantized(128, 8), quantized(128, 8)};
  auto fusion = fuseQuantizedLinearProjections(group);
  ASSERT_TRUE(fusion);
  ASSERT_EQ(fusion->sourceViews.size(), 4u);
  // Outputs of 64 + 32 + 8 + 8 = 112 rows over 128 inputs give the fused shape pair {112, 128},
  // and the fused layer exposes no trainable parameters.
  EXPECT_EQ(fusion->fused->shape(), (std::pair<int, int>{112, 128}));
  EXPECT_TRUE(fusion->fused->trainable_parameters().flattened().empty());
  mx::array x = mx::random::normal({3, 128});
  std::vector<mx::array> parts;
  for (size_t i = 0; i < group.size(); ++i) {
    mx::array want = (*group[i])(x);
    EXPECT_TRUE(mx::allclose((*fusion->sourceViews[i])(x), want, 1e-5, 1e-5)) << i;
    parts.push_back(want);
  }
  // The fused output equals the source outputs concatenated along the last axis in group order.
  EXPECT_TRUE(mx::allclose((*fusion->fused)(x), mx::concatenate(parts, -1), 1e-5, 1e-5));
  // Views share the fused buffers.
  auto* view = dynamic_cast<mx::nn::QuantizedLinear*>(fusion->sourceViews[1].get());
  // The view for source 1 points at the same weight buffer as the fused layer.
  EXPECT_EQ(view->weight().buffer_ptr(), fusion->fused->weight().buffer_ptr());
}

TEST(FusedQuantizedLinear, OutputBiasesAreFusedWithTheirRows) {
  mx::random::seed(2);
  auto biased = [](int out) {
    return std::make_shared<mx::nn::QuantizedLinear>(*std::make_shared<mx::nn::Linear>(128, out, true), 64, 4);
  };
  LinearList group{biased(32), biased(16), biased(16)};
  // Biased projections fuse only with keepOutputBiases, and then their biases join into one of 32
  // + 16 + 16 = 64 values.
  EXPECT_FALSE(fuseQuantizedLinearProjections(group)) << "biases are kept only when asked for";
  auto fusion = fuseQuantizedLinearProjections(group, /*keepOutputBiases=*/true);
  ASSERT_TRUE(fusion);
  ASSERT_TRUE(fusion->fused->bias());
  EXPECT_EQ(fusion->fused->bias()->shape(), (mx::Shape{64}));
  mx::array x = mx::random::normal({2, 128});
  std::vector<mx::array> parts;
  for (size_t i = 0; i < group.size(); ++i) {
    mx::array want = (*group[i])(x);
    EXPECT_TRUE(mx::allclose((*fusion->sourceViews[i])(x), want, 1e-5, 1e-5)) << i;
    parts.push_back(want);
  }
  EXPECT_TRUE(mx::allclose((*fusion->fused)(x), mx::concatenate(parts, -1), 1e-5, 1e-5));
}

TEST(FusedQuantizedLinear, IneligibleGroups) {
  auto plain = std::make_shared<mx::nn::Linear>(128, 16, false);
  auto withBias = std::make_shared<mx::nn::QuantizedLinear>(*std::make_shared<mx::nn::Linear>(128, 16, true), 64, 4);
  auto noOffsets = std::make_shared<mx::nn::QuantizedLinear>(
      *std::make_shared<mx::nn::Linear>(128, 16, false), 32, 4, mx::QuantizationMode::mxfp4);
  struct Case {
    const char* what;
    LinearList group;
  };
  // A group of one, or any single mismatch in layer type, bits, group size, mode, input width,
  // bias or presence of offsets, blocks fusion.
  std::vector<Case> cases = {
      {"single", {quantized(128, 16)}},
      {"plain linear", {quantized(128, 16), plain}},
      {"bits", {quantized(128, 16), quantized(128, 16, 64, 8)}},
      {"group size", {quantized(128, 16), quantized(128, 16, 32)}},
      {"mode", {quantized(128, 16, 32, 4, mx::QuantizationMode::mxfp4), quantized(128, 16, 32, 4)}},
      {"input count", {quantized(128, 16), quantized(256, 16)}},
      {"bias", {quantized(128, 16), withBias}},
      {"offsets only on some", {quantized(128, 16, 32, 4), noOffsets}},
  };
  // nvfp4 layers each scaled by their own global scale: the fused layer has none to keep.
  auto scaled = [] {
    mx::array g(0.5f, mx::float32);
    // Quantizes with nvfp4 at group 16 and a global scale of 0.5, and the same scale is handed to
    // the layer.
    auto parts = mx::quantize(mx::random::normal({16, 128}), 16, 4, mx::QuantizationMode::nvfp4, g);
    return std::make_shared<mx::nn::QuantizedLinear>(parts[0], parts[1], std::nullopt, std::nullopt, 16, 4,
                                                     mx::QuantizationMode::nvfp4, g);
  };
  cases.push_back({"global scales", {scaled(), scaled()}});
  for (const Case& c : cases) EXPECT_FALSE(fuseQuantizedLinearProjections(c.group)) << c.what;
  // keepOutputBiases does not help when only one of the layers has a bias.
  EXPECT_FALSE(fuseQuantizedLinearProjections({quantized(128, 16), withBias}, /*keepOutputBiases=*/true))
      << "a bias on some layers only";
  // Two mxfp4 layers with group 32 and 4 bits, neither of which has offsets, do fuse.
  EXPECT_TRUE(fuseQuantizedLinearProjections(
      {quantized(128, 16, 32, 4, mx::QuantizationMode::mxfp4), noOffsets}));
}

TEST(FusedQuantizedLinearCache, PreparationStates) {
  LinearList sources{quantized(64, 16), quantized(64, 8)};
  LinearList installed = sources;
  auto install = [&](const LinearList& l) { installed = l; };

  FusedQuantizedLinearProjectionCache cache;
  // With fusion disabled, prepare returns false and leaves the cache unprepared; enabled, it
  // installs views that differ from the sources, and a repeat call stays true.
  EXPECT_FALSE(cache.prepare(false, sources, install));
  EXPECT_FALSE(cache.isPrepared());
  EXPECT_TRUE(cache.prepare(true, sources, install));
  EXPECT_TRUE(cache.isPrepared());
  EXPECT_NE(installed[0], sources[0]);
  EXPECT_TRUE(cache.prepare(true, sources, install));
  // invalidate clears both the prepared state and the fused layer.
  cache.invalidate();
  EXPECT_FALSE(cache.isPrepared());
  EXPECT_FALSE(cache.fused());

  // Ineligible stays so until invalidated.
  FusedQuantizedLinearProjectionCache single;
  EXPECT_FALSE(single.prepare(true, {sources[0]}, install));
  // Once a group has been found ineligible, even an eligible group answers false until invalidate.
  EXPECT_FALSE(single.prepare(true, sources, install));
  single.invalidate();
  EXPECT_TRUE(single.prepare(true, sources, install));

  // A failed installation puts the sources back and reports both halves.
  FusedQuantizedLinearProjectionCache failing;
  installed = sources;
  int calls = 0;
  auto failOnce = [&](const LinearList& l) {
    if (calls++ == 0) throw std::runtime_error("slot is locked");
    installed = l;
  };
  try {
    // The first install call throws and the second, putting the sources back, succeeds, so the
    // error carries no rollback error and installed equals sources again.
    failing.prepare(true, sources, failOnce);
    FAIL() << "expected an error";
  } catch (const FusedQuantizedLinearPreparationError& e) {
    EXPECT_STREQ(e.what(), "unable to install fused projection views (slot is locked); the original projections were restored");
    EXPECT_FALSE(e.rollbackError());
  }
  EXPECT_EQ(installed, sources);
  // A failed preparation is remembered, so later calls answer false without installing.
  EXPECT_FALSE(failing.prepare(true, sources, install));
  auto alwaysFail = [](const LinearList&) { throw std::runtime_error("no tree"); };
  FusedQuantizedLinearProjectionCache broken;
  try {
    // When the rollback install throws as well, the message reports both failures.
    broken.prepare(true, sources, alwaysFail);
    FAIL() << "expected an error";
  } catch (const FusedQuantizedLinearPreparationError& e) {
    EXPECT_STREQ(e.what(), "unable to install fused projection views (no tree); restoring the original projections "
                           "also failed (no tree)");
  }

  // A preparation started from inside the installation answers false.
  FusedQuantizedLinearProjectionCache reentrant;
  bool inner = true;
  // The nested prepare answers false and the nested invalidate is ignored, so the outer call
  // finishes prepared.
  EXPECT_TRUE(reentrant.prepare(true, sources, [&](const LinearList& l) {
    inner = reentrant.prepare(true, sources, install);
    reentrant.invalidate();  // no effect while preparing
    installed = l;
  }));
  EXPECT_FALSE(inner);
  EXPECT_TRUE(reentrant.isPrepared());
}

TEST(FusedQuantizedLinear, FourGDNSwitch) {
  struct Case {
    const char* value;
    bool enabled;
  };
  // Among these values only "0", "false" and "off", in any letter case and with surrounding
  // whitespace, turn the switch off; absent, empty, "no" and "1" leave it on.
  for (Case c : {Case{nullptr, true}, Case{"", true}, Case{"no", true}, Case{"1", true}, Case{"0", false},
                 Case{" OFF \n", false}, Case{"False", false}, Case{"\toff", false}})
    EXPECT_EQ(qwen35FourGDNEnabled(c.value), c.enabled) << (c.value ? c.value : "(absent)");
}

}  // namespace
}  // namespace orvane

/*
 * Tests PCMStreamConverter, which converts pushed PCM buffers to one fixed output format. It keeps
 * resampler state between pushes, holds a tail back until finish, and rebuilds its converter when
 * the input format changes. The tone helper builds sine buffers with a running frame offset, so
 * consecutive pushes form one continuous signal.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Sources/SonarelCore/PCMStreamConverter.h"

using namespace sonarel;

namespace {

// start shifts the phase, so tone(in, 1000, 1000) continues tone(in, 1000) sample for sample;
// every channel gets the same value.
PCMBuffer tone(AudioFormat format, std::uint32_t frames, std::uint32_t start = 0) {
  PCMBuffer b(format, frames);
  for (std::uint32_t f = 0; f < frames; ++f)
    for (std::uint32_t c = 0; c < format.channelCount; ++c)
      b.setSample(c, f, 0.5f * std::sin(2 * float(M_PI) * 300.0f * float(start + f) / float(format.sampleRate)));
  b.setFrameLength(frames);
  return b;
}

std::uint32_t totalFrames(const std::vector<PCMBuffer>& list) {
  std::uint32_t n = 0;
  for (const auto& b : list) n += b.frameLength();
  return n;
}

}  // namespace

TEST(PCMStreamConverter, EmptyPushesAndFinish) {
  PCMStreamConverter c(AudioFormat::standard(48000, 2));
  // With nothing pushed, finish returns no buffers, and pushing a buffer with zero frames doesn't
  // create a converter.
  EXPECT_TRUE(c.finish().empty());
  PCMBuffer empty(AudioFormat::standard(24000, 1), 16);
  EXPECT_TRUE(c.push(empty).empty());
  EXPECT_FALSE(c.hasConverter());
}

TEST(PCMStreamConverter, KeepsStateAcrossPushesAndDrainsOnFinish) {
  AudioFormat in = AudioFormat::standard(24000, 1);
  PCMStreamConverter c(AudioFormat::standard(48000, 2));
  auto first = c.push(tone(in, 1000));
  // For 1000 input frames at 24 kHz into 48 kHz, the capacity is 2512, above the 2000 frames the
  // doubled rate yields, and each output buffer is allocated at that capacity.
  EXPECT_EQ(c.outputCapacity(1000), 2512u);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].frameCapacity(), 2512u);
  EXPECT_EQ(first[0].format(), AudioFormat::standard(48000, 2));
  auto second = c.push(tone(in, 1000, 1000));
  auto tail = c.finish();
  // The whole stream converts to exactly twice its length, the tail held back until the end.
  EXPECT_EQ(totalFrames(first) + totalFrames(second) + totalFrames(tail), 4000u);
  EXPECT_GT(totalFrames(tail), 0u);
  // Continuity across the push boundary: the output follows the 300 Hz tone.
  const PCMBuffer& b = second[0];
  std::uint32_t offset = totalFrames(first);
  // Samples every 111th frame from frame 100 and compares it with the ideal tone at its overall
  // output position; the stereo channels must match, since mono input is copied to both.
  for (std::uint32_t f = 100; f < b.frameLength(); f += 111) {
    float expected = 0.5f * std::sin(2 * float(M_PI) * 300.0f * float(offset + f) / 48000.0f);
    EXPECT_NEAR(b.sample(0, f), expected, 0.01f) << f;
    EXPECT_EQ(b.sample(1, f), b.sample(0, f));
  }
}

TEST(PCMStreamConverter, FormatChangeDrainsFirstAndFailedCreationKeepsOld) {
  AudioFormat monoF32 = AudioFormat::standard(24000, 1);
  AudioFormat interleavedI16{CommonFormat::int16, 24000, 1, true};
  PCMStreamConverter c(AudioFormat::standard(16000, 1));
  auto a = c.push(tone(monoF32, 2400));
  auto b = c.push(tone(interleavedI16, 2400, 2400));  // differs only in layout and sample format
  // 4800 frames at 24 kHz become 4800 × 2/3 = 3200 at 16 kHz, so the first converter's tail was
  // drained at the format change rather than lost.
  EXPECT_EQ(totalFrames(a) + totalFrames(b) + totalFrames(c.finish()), 3200u);

  AudioFormat unsupported = AudioFormat::standard(24000, 64);
  PCMStreamConverter d(AudioFormat::standard(24000, 1));
  d.push(tone(monoF32, 480));
  try {
    d.push(tone(unsupported, 10));
    FAIL();
  } catch (const PCMStreamConverterError& e) {
    EXPECT_STREQ(e.what(), "Unable to create audio converter.");
  }
  // After the failed creation for 64 channels, the converter built for mono still works.
  EXPECT_EQ(totalFrames(d.push(tone(monoF32, 480))), 480u);  // same rate: passes straight through
}

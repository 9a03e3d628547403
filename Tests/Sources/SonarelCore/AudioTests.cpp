/*
 * Tests audio file loading, resampling and the streaming WAV writer, using files written to the
 * temp folder. A local helper builds 16-bit integer PCM WAV files byte by byte, so the loader also
 * sees integer and stereo input. The checks cover exact float round trips, downsampling on load,
 * keeping only the first channel, empty files, resampled lengths, refused rates, and chunked
 * writes with their error codes and finalize.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "Platform/Array/ops.h"
#include "Sources/SonarelCore/AudioUtils.h"

namespace fs = std::filesystem;
using namespace sonarel;

namespace {

// Names carry the process id, so parallel test runs do not share files.
fs::path tempFile(const std::string& name) {
  return fs::temp_directory_path() / ("burnix-audio-" + std::to_string(::getpid()) + "-" + name);
}

// 16-bit PCM WAV with interleaved channels.
void writePcm16(const fs::path& path, int rate, int channels, const std::vector<std::int16_t>& interleaved) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  // Header layout: the RIFF size is 36 plus the data bytes, and the fmt chunk is 16 bytes with
  // format 1, integer PCM. Then come byte rate = rate x channels x 2 and block align = channels x
  // 2; for example, 8000 Hz stereo gives 32000 and 4.
  std::uint32_t data = static_cast<std::uint32_t>(interleaved.size() * 2);
  out.write("RIFF", 4);
  u32(36 + data);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(static_cast<std::uint16_t>(channels));
  u32(static_cast<std::uint32_t>(rate));
  u32(static_cast<std::uint32_t>(rate * channels * 2));
  u16(static_cast<std::uint16_t>(channels * 2));
  u16(16);
  out.write("data", 4);
  u32(data);
  out.write(reinterpret_cast<const char*>(interleaved.data()), data);
}

// Reads the array's buffer as floats, so callers pass float32 arrays.
std::vector<float> values(const mx::array& a) { return std::vector<float>(a.data<float>(), a.data<float>() + a.size()); }

// Runs f and returns the message of a thrown E, or "no error" when nothing is thrown, so exact
// message text can be compared.
template <class E, class F>
std::string messageOf(F f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace

TEST(AudioFiles, WavRoundTripAndTargetRates) {
  fs::path path = tempFile("round.wav");
  std::vector<float> samples(2400);
  // A slow sine that advances 0.05 radians per sample.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.5f * std::sin(0.05f * static_cast<float>(i));
  AudioUtils::writeWavFile(samples, std::int64_t(24000), path);
  auto [rate, array] = loadAudioArray(path);
  EXPECT_EQ(rate, 24000);
  EXPECT_EQ(values(array), samples);  // 32-bit float survives exactly

  // 2400 samples at 24 kHz become 1600 at 16 kHz, the same 0.1 s.
  auto [rate16, down] = loadAudioArray(path, 16000);
  EXPECT_EQ(rate16, 16000);
  EXPECT_EQ(down.size(), 1600u);
  // A slow sine keeps its shape through the filter.
  auto d = values(down);
  // Output sample i sits at input position 1.5 x i, so the expected value is the source sine at
  // 0.05 x 1.5 x i; samples near both edges are skipped.
  for (std::size_t i = 100; i < 1500; i += 97) EXPECT_NEAR(d[i], 0.5f * std::sin(0.05f * 1.5f * i), 0.01f) << i;

  // Target rates 0 and -5 fail with a message that names the value.
  for (std::int64_t bad : {0, -5})
    EXPECT_EQ(messageOf<AudioUtilsError>([&] { loadAudioArray(path, bad); }),
              "Sample rate must be positive, got " + std::to_string(bad) + ".");
  fs::remove(path);
  // Once the file is gone, loading throws AudioFileError.
  EXPECT_THROW(loadAudioArray(path), AudioFileError);
}

TEST(AudioFiles, StereoKeepsChannelZeroAndEmptyFiles) {
  fs::path path = tempFile("stereo.wav");
  std::vector<std::int16_t> pcm;
  for (int i = 0; i < 100; ++i) {
    pcm.push_back(static_cast<std::int16_t>(i * 100));
    pcm.push_back(static_cast<std::int16_t>(-i * 50));
  }
  // 100 frames, with channel 0 holding i x 100 and channel 1 holding -i x 50.
  writePcm16(path, 8000, 2, pcm);
  auto [rate, array] = loadAudioArray(path);
  EXPECT_EQ(rate, 8000);
  auto v = values(array);
  ASSERT_EQ(v.size(), 100u);
  // Only channel 0 is kept, scaled by 1/32768: frame 1 gives 100/32768.
  for (int i = 0; i < 100; ++i) EXPECT_FLOAT_EQ(v[i], static_cast<float>(i * 100) / 32768.0f);

  // An empty data chunk loads as zero samples at the file's own rate, and resampling it still
  // reports the requested rate.
  writePcm16(path, 22050, 1, {});
  auto [nativeRate, empty] = loadAudioArray(path);
  EXPECT_EQ(nativeRate, 22050);
  EXPECT_EQ(empty.size(), 0u);
  auto [target, stillEmpty] = loadAudioArray(path, 16000);
  EXPECT_EQ(target, 16000);
  EXPECT_EQ(stillEmpty.size(), 0u);
  fs::remove(path);
}

TEST(Resampling, LengthsAndRateChecks) {
  std::vector<float> thousand(1000, 0.25f);
  struct Case { std::int64_t from, to; std::size_t length; };
  // Lengths follow round(to / from x 1000): 666.7 becomes 667, 1500 stays 1500, 362.8 becomes 363,
  // and equal rates keep 1000.
  for (auto c : {Case{24000, 16000, 667}, Case{16000, 24000, 1500}, Case{44100, 16000, 363}, Case{24000, 24000, 1000}}) {
    auto out = resampleAudio(thousand, c.from, c.to);
    EXPECT_EQ(out.size(), c.length) << c.from << "->" << c.to;
    EXPECT_LE(out.size(), static_cast<std::size_t>(std::ceil(double(c.to) / c.from * 1000) + 64));
    EXPECT_NEAR(out[out.size() / 2], 0.25f, 1e-3f);  // DC is kept away from the edges
  }
  // Empty input returns empty even with a source rate of 0.
  EXPECT_TRUE(resampleAudio(std::vector<float>{}, 0, 16000).empty());
  // A rate of no sound card, or a result of more than 2^30 samples, is refused before any work.
  for (auto [from, to] : {std::pair<std::int64_t, std::int64_t>{0, 16000}, {16000, 5000000000}, {1, 4000000000}})
    EXPECT_EQ(messageOf<AudioUtilsError>([&] { resampleAudio(thousand, from, to); }), "Audio resampling failed.")
        << from << "->" << to;
  // The 10 x 30 array is flattened, and its 300 samples halved give shape {150}.
  mx::array grid = mx::ones({10, 30}, mx::float32);
  EXPECT_EQ(resampleAudio(grid, 16000, 8000).shape(), mx::Shape{150});
}

TEST(StreamingWAVWriter, ChunksChecksAndFinalize) {
  fs::path path = tempFile("stream.wav");
  {
    // reusableCapacity follows the largest chunk so far: 100, still 100 after a 50-sample chunk,
    // then 200 for the 2 x 100 array.
    StreamingWAVWriter w(path, 16000);
    w.writeChunk(std::vector<float>(100, 0.1f));
    EXPECT_EQ(w.reusableCapacity(), 100u);
    w.writeChunk(std::vector<float>(50, 0.2f));
    EXPECT_EQ(w.reusableCapacity(), 100u);
    w.writeChunk(mx::full({2, 100}, 0.3f, mx::float32));
    EXPECT_EQ(w.reusableCapacity(), 200u);
    // Frames written sum all chunks: 100 + 50 + 200 = 350.
    EXPECT_EQ(w.framesWritten(), 350);

    float two[2] = {1, 2};
    try {
      // Seven bytes cannot hold two floats (8 bytes), so the error has code 5 and names both
      // numbers.
      w.writeChunkData(two, 7, 2);
      FAIL();
    } catch (const StreamingWAVWriterError& e) {
      EXPECT_EQ(e.code(), 5);
      EXPECT_STREQ(e.what(), "Insufficient sample data bytes (7 < 8)");
    }
    EXPECT_EQ(messageOf<StreamingWAVWriterError>([&] { w.writeChunkData(two, 8, -1); }),
              "Invalid negative sample count: -1");
    // A zero-size write is accepted and adds no frames.
    EXPECT_NO_THROW(w.writeChunkData(two, 0, 0));
    EXPECT_EQ(w.framesWritten(), 350);
    // finalize returns the path; later writes with data fail, while an empty array is still
    // accepted without error.
    EXPECT_EQ(w.finalize(), path);
    EXPECT_EQ(messageOf<StreamingWAVWriterError>([&] { w.writeChunk(std::vector<float>{}); }),
              "Audio file not initialized or already finalized");
    EXPECT_NO_THROW(w.writeChunk(mx::zeros({0}, mx::float32)));
    EXPECT_EQ(w.framesWritten(), 350);
  }
  auto [rate, array] = loadAudioArray(path);
  EXPECT_EQ(rate, 16000);
  auto v = values(array);
  ASSERT_EQ(v.size(), 350u);
  // Index 99 is the last sample of the first chunk, 149 of the second, and 349 of the flattened
  // array.
  EXPECT_FLOAT_EQ(v[99], 0.1f);
  EXPECT_FLOAT_EQ(v[149], 0.2f);
  EXPECT_FLOAT_EQ(v[349], 0.3f);
  fs::remove(path);
}

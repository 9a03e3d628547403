/*
 * Round-trip tests for loading images and audio from files. Each test writes real media with
 * libpng or libsndfile into a per-process temporary directory, loads it through UserInputImage or
 * UserInputAudio, and compares the decoded pixels or samples with what was written. The MediaFiles
 * fixture creates that directory before each test and deletes it afterwards, so files never carry
 * over between tests. Failing loads are checked through userInputError, which turns a thrown
 * UserInputError into a kind and message pair. Audio checks cover channel conversion, resampling
 * to the requested rate, and refusal of damaged, unsupported, too-long or badly configured input.
 */
#include <gtest/gtest.h>
#include <png.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Libraries/OrvaneCommon/UserInput/Detail/AudioFileDecoder.h"
#include "Libraries/OrvaneCommon/UserInput/UserInput.h"

using namespace orvane;
namespace fs = std::filesystem;

namespace {

class MediaFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrently running test processes from sharing one directory.
    dir_ = fs::temp_directory_path() / ("burnix-media-tests-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  // remove_all deletes every file the test wrote, along with the directory.
  void TearDown() override { fs::remove_all(dir_); }

  fs::path path(const std::string& name) const { return dir_ / name; }

  void writeBytes(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    std::ofstream file(path(name), std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  std::vector<std::uint8_t> readBytes(const std::string& name) const {
    std::ifstream file(path(name), std::ios::binary);
    // Reads the whole file as bytes, so tests can cut or patch real encoded output.
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }

  // frames: [count, channels] in -1..1; `format` a libsndfile SF_FORMAT_* pair.
  void writeAudio(const std::string& name, const std::vector<float>& frames, int channels, int rate,
                  int format) const {
    // frames is interleaved, so the frame count is its length divided by channels. A failed open
    // ends this void helper through ASSERT_NE, which only returns from the helper.
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* file = sf_open(path(name).c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    sf_writef_float(file, frames.data(), static_cast<sf_count_t>(frames.size() / channels));
    sf_close(file);
  }

  fs::path dir_;
};

// Samples follow amplitude times sin(2π·hertz·k/rate), so the same tone built at two rates can be
// compared sample by sample.
std::vector<float> sine(std::size_t count, double hertz, double rate, double amplitude = 0.5) {
  std::vector<float> out(count);
  for (std::size_t k = 0; k < count; ++k) out[k] = static_cast<float>(amplitude * std::sin(2 * M_PI * hertz * k / rate));
  return out;
}

// Reads the array's buffer as floats and copies all of its elements.
std::vector<float> values(const mx::array& a) {
  const float* data = a.data<float>();
  return {data, data + a.size()};
}

// The error a conversion throws, as kind and text.
template <class Convert>
std::pair<UserInputError::Case, std::string> userInputError(Convert&& convert) {
  try {
    convert();
  } catch (const UserInputError& e) {
    return {e.kind(), e.what()};
  }
  return {UserInputError::Case::notImplemented, "(no error)"};
}

TEST_F(MediaFiles, ImageFilesDecodeToTheirPixels) {
  // 3 x 2 RGBA through libpng's simplified writer.
  const std::vector<std::uint8_t> pixels = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0,
                                            10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120};
  // A stride of 0 and no colormap let libpng use packed rows of 3 pixels × 4 bytes, matching the
  // 24-byte pixel vector.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = 3;
  image.height = 2;
  image.format = PNG_FORMAT_RGBA;
  ASSERT_TRUE(png_image_write_to_file(&image, path("cat.png").c_str(), 0, pixels.data(), 0, nullptr));
  // Named .jpeg, read as the PNG its bytes are.
  fs::copy_file(path("cat.png"), path("cat.jpeg"));
  // Both names must decode to the same 3 by 2 pixels, alpha included, byte for byte.
  for (const char* name : {"cat.png", "cat.jpeg"}) {
    const CIImage decoded = UserInputImage::url(path(name)).asCIImage();
    EXPECT_EQ(decoded.width, 3);
    EXPECT_EQ(decoded.height, 2);
    EXPECT_EQ(*decoded.rgba, pixels) << name;
  }

  std::vector<std::uint8_t> png = readBytes("cat.png");
  writeBytes("cut.png", std::vector<std::uint8_t>(png.begin(), png.begin() + png.size() / 2));
  writeBytes("empty.png", {});
  writeBytes("anim.gif", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0});
  writeBytes("notes.png", {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'});
  // Each of these fails as unableToLoad with the same message: half a PNG, an empty file, a bare
  // GIF header, plain text, a missing file, and the directory itself when the name is empty.
  for (const std::string name : {"cut.png", "empty.png", "anim.gif", "notes.png", "missing.png", ""}) {
    const fs::path file = name.empty() ? dir_ : path(name);
    const auto [kind, text] = userInputError([&] { UserInputImage::url(file).asCIImage(); });
    EXPECT_EQ(kind, UserInputError::Case::unableToLoad) << name;
    EXPECT_EQ(text, "Unable to load image from URL: " + file.string() + ".");
  }
}

TEST_F(MediaFiles, AudioFilesBecomeInterleavedSamplesInTheRequestedFormat) {
  // 16-bit PCM holds k / 32768 exactly.
  std::vector<float> mono(1600);
  // Values run from -100/32768 to 99/32768, each exact in 16-bit PCM, so decoding at the native
  // rate must return them unchanged.
  for (std::size_t k = 0; k < mono.size(); ++k) mono[k] = static_cast<float>(static_cast<int>(k % 200) - 100) / 32768.0f;
  writeAudio("mono.wav", mono, 1, 16000, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  UserInputAudioProcessing native;
  native.sampleRate = 16000;
  EXPECT_EQ(values(UserInputAudio::url(path("mono.wav")).asArray(native)), mono);
  // Asking for two channels copies each mono sample into both slots of its frame.
  native.channels = 2;
  const std::vector<float> doubled = values(UserInputAudio::url(path("mono.wav")).asArray(native));
  ASSERT_EQ(doubled.size(), 2 * mono.size());
  for (std::size_t k = 0; k < mono.size(); ++k) {
    ASSERT_EQ(doubled[2 * k], mono[k]);
    ASSERT_EQ(doubled[2 * k + 1], mono[k]);
  }

  // Stereo FLAC: two channels kept apart, or averaged into one.
  std::vector<float> stereo(2 * 1000);
  for (std::size_t k = 0; k < 1000; ++k) {
    // Multiples of 1/256 and 1/128 survive 16-bit FLAC exactly, so both channels can be compared
    // with plain equality.
    stereo[2 * k] = static_cast<float>(k % 50) / 256.0f;
    stereo[2 * k + 1] = -static_cast<float>(k % 30) / 128.0f;
  }
  writeAudio("stereo.flac", stereo, 2, 22050, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
  UserInputAudioProcessing flac;
  flac.sampleRate = 22050;
  flac.channels = 2;
  EXPECT_EQ(values(UserInputAudio::url(path("stereo.flac")).asArray(flac)), stereo);
  // Asking for one channel averages the left and right samples of each frame.
  flac.channels = 1;
  const std::vector<float> averaged = values(UserInputAudio::url(path("stereo.flac")).asArray(flac));
  ASSERT_EQ(averaged.size(), 1000u);
  for (std::size_t k = 0; k < 1000; ++k) ASSERT_FLOAT_EQ(averaged[k], (stereo[2 * k] + stereo[2 * k + 1]) / 2);
}

TEST_F(MediaFiles, AudioIsResampledToTheProcessingRate) {
  // The default processing: 48 kHz mono. 1 s of 440 Hz at 16 kHz, as float WAV.
  writeAudio("tone.wav", sine(16000, 440, 16000), 1, 16000, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  // An empty processing value means the defaults, so 16000 frames at 16 kHz become 48000 at 48
  // kHz.
  const std::vector<float> up = values(UserInputAudio::url(path("tone.wav")).asArray({}));
  ASSERT_EQ(up.size(), 48000u);
  const std::vector<float> expected = sine(48000, 440, 48000);
  double worst = 0;
  // 200 samples at each end are left out of the comparison; the rest must match an ideal 48 kHz
  // tone within 1e-3.
  for (std::size_t k = 200; k < up.size() - 200; ++k) worst = std::max(worst, std::fabs(double(up[k]) - expected[k]));
  EXPECT_LT(worst, 1e-3);
  UserInputAudioProcessing stereo;
  stereo.channels = 2;
  // Stereo doubles the count to 96000 interleaved samples.
  EXPECT_EQ(UserInputAudio::url(path("tone.wav")).asArray(stereo).size(), 96000u);

  // 44.1 kHz Ogg Vorbis to 16 kHz: ceil(frames * 16000 / 44100) samples, the
  // 440 Hz tone kept, a 12 kHz tone above the new Nyquist rate removed.
  std::vector<float> mixed = sine(44100, 440, 44100, 0.4);
  const std::vector<float> high = sine(44100, 12000, 44100, 0.4);
  for (std::size_t k = 0; k < mixed.size(); ++k) mixed[k] += high[k];
  // 44100 frames × 16000 / 44100 gives exactly 16000 output samples.
  writeAudio("mixed.ogg", mixed, 1, 44100, SF_FORMAT_OGG | SF_FORMAT_VORBIS);
  UserInputAudioProcessing speech;
  speech.sampleRate = 16000;
  const std::vector<float> down = values(UserInputAudio::url(path("mixed.ogg")).asArray(speech));
  ASSERT_EQ(down.size(), 16000u);
  const std::vector<float> low = sine(16000, 440, 16000, 0.4);
  double error = 0, power = 0;
  // Error energy is measured against a pure 440 Hz tone, so any residue of the 12 kHz tone raises
  // the ratio.
  for (std::size_t k = 500; k < down.size() - 500; ++k) {
    error += (down[k] - low[k]) * (down[k] - low[k]);
    power += low[k] * low[k];
  }
  EXPECT_LT(error / power, 1e-3);  // lossy codec and filter, together under -30 dB
}

TEST_F(MediaFiles, BadAudioFilesAreRefused) {
  writeAudio("good.flac", sine(20000, 300, 16000), 1, 16000, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
  const std::vector<std::uint8_t> flac = readBytes("good.flac");
  // A 60-byte prefix and a half-length copy of a valid FLAC file are both refused below.
  writeBytes("header.flac", std::vector<std::uint8_t>(flac.begin(), flac.begin() + 60));
  writeBytes("cut.flac", std::vector<std::uint8_t>(flac.begin(), flac.begin() + flac.size() / 2));
  writeAudio("good.wav", sine(20000, 300, 16000), 1, 16000, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  const std::vector<std::uint8_t> wav = readBytes("good.wav");
  writeBytes("cut.wav", std::vector<std::uint8_t>(wav.begin(), wav.begin() + wav.size() / 2));
  // A streaming writer's WAV: data size left at 0xffffffff, all samples present.
  std::vector<std::uint8_t> streamed = wav;
  // Walks the RIFF chunks from byte 12, just past the RIFF header. It steps over each chunk's
  // 8-byte header plus its size until it reaches the data chunk, whose length is then set to all
  // ones.
  for (std::size_t at = 12; at + 8 <= streamed.size(); at += 8 + (streamed[at + 4] | streamed[at + 5] << 8 | streamed[at + 6] << 16)) {
    if (std::memcmp(&streamed[at], "data", 4) == 0) {
      std::memset(&streamed[at + 4], 0xff, 4);
      break;
    }
  }
  writeBytes("streamed.wav", streamed);
  // The decoder must still return all 20000 samples despite the oversized length field.
  EXPECT_EQ(UserInputAudio::url(path("streamed.wav")).asArray(UserInputAudioProcessing{16000, 1}).size(), 20000u);
  writeAudio("silent.wav", {}, 1, 16000, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  // A WAV file with no frames decodes to an empty array rather than failing.
  EXPECT_EQ(UserInputAudio::url(path("silent.wav")).asArray({}).size(), 0u);
  writeBytes("empty.wav", {});
  writeBytes("notes.wav", {'j', 'u', 's', 't', ' ', 's', 'o', 'm', 'e', ' ', 't', 'e', 'x', 't'});
  // The start of an MP4 file: audio in it is not decoded here.
  writeBytes("clip.mp4", {0, 0, 0, 24, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 2, 0, 'i', 's', 'o', 'm', 'm', 'p', '4', '1'});
  struct Case {
    fs::path file;
    UserInputError::Case kind;
  };
  // A missing file, the directory, truncated FLAC and WAV, an empty file and plain text all fail
  // as unableToLoad. A recognised MP4 container fails as notImplemented instead.
  const std::vector<Case> cases = {
      {path("missing.wav"), UserInputError::Case::unableToLoad}, {dir_, UserInputError::Case::unableToLoad},
      {path("header.flac"), UserInputError::Case::unableToLoad}, {path("cut.flac"), UserInputError::Case::unableToLoad},
      {path("cut.wav"), UserInputError::Case::unableToLoad},     {path("empty.wav"), UserInputError::Case::unableToLoad},
      {path("notes.wav"), UserInputError::Case::unableToLoad},   {path("clip.mp4"), UserInputError::Case::notImplemented},
  };
  for (const Case& c : cases) {
    const auto [kind, text] = userInputError([&] { UserInputAudio::url(c.file).asArray({}); });
    EXPECT_EQ(kind, c.kind) << c.file;
    // The expected message depends only on the kind; unableToLoad messages also carry the file
    // path.
    EXPECT_EQ(text, c.kind == UserInputError::Case::unableToLoad
                        ? "Unable to load image from URL: " + c.file.string() + "."
                        : "This functionality is not implemented.");
  }

  UserInputAudioProcessing bad;
  // A rate of zero, a negative rate, NaN and 1e7 are each rejected with std::invalid_argument.
  for (double rate : {0.0, -8000.0, std::nan(""), 1e7}) {
    bad.sampleRate = rate;
    EXPECT_THROW(UserInputAudio::url(path("good.flac")).asArray(bad), std::invalid_argument) << rate;
  }
  bad = {};
  // Channel counts of 0, -1 and 65 are each rejected with std::invalid_argument.
  for (int channels : {0, -1, 65}) {
    bad.channels = channels;
    EXPECT_THROW(UserInputAudio::url(path("good.flac")).asArray(bad), std::invalid_argument) << channels;
  }
  // Above the sample limit: refused from the header's length, before reading.
  try {
    // The file holds 20000 samples, so a limit of 19999 fails as tooLong while a limit of 20000
    // succeeds; the limit is inclusive.
    detail::decodeAudioFile(path("good.flac"), {16000, 1}, 19999);
    ADD_FAILURE() << "no error";
  } catch (const detail::AudioFileError& e) {
    EXPECT_EQ(e.kind(), detail::AudioFileError::Kind::tooLong);
  }
  EXPECT_EQ(detail::decodeAudioFile(path("good.flac"), {16000, 1}, 20000).size(), 20000u);
}

}  // namespace

/*
 * Reads sound files with libsndfile into channel-0 float32 arrays, converts mono signals between
 * rates through the platform resampler, and writes mono 32-bit float WAV files. A file can be
 * written in one call, or kept open by a StreamingWAVWriter that takes chunks until finalize
 * closes it; writes after that throw code 2.
 */
#include "Sources/SonarelCore/AudioUtils.h"

#include <sndfile.h>

#include <cmath>
#include <cstring>

#include "Platform/Array/ops.h"
#include "Platform/Audio/Resampler.h"

namespace sonarel {

namespace fs = std::filesystem;

namespace {

// Frames read per call; for a stereo file the chunk buffer then holds at most 131072 floats.
constexpr sf_count_t kReadChunk = 65536;

// The empty case takes its own branch and yields shape [0].
mx::array toArray(const std::vector<float>& samples) {
  if (samples.empty()) return mx::zeros({0}, mx::float32);
  return mx::array(samples.data(), {static_cast<int>(samples.size())}, mx::float32);
}

SNDFILE* openForWriting(const fs::path& path, double sampleRate) {
  // NaN fails the first test. Rates above the int range are rejected because SF_INFO stores the
  // rate as int. 44100.4 is then rounded to 44100.
  if (!(sampleRate >= 1) || sampleRate > 2147483647.0) throw AudioUtilsError::cannotCreateAVAudioFormat();
  SF_INFO info{};
  info.samplerate = static_cast<int>(std::lround(sampleRate));
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  // With a null handle libsndfile reports the error of the last failed open.
  if (!f) throw AudioFileError(sf_strerror(nullptr));
  return f;
}

void writeAll(SNDFILE* f, const float* data, sf_count_t frames) {
  // A zero-frame write skips the call; a short write throws with the file's own error text.
  if (frames > 0 && sf_writef_float(f, data, frames) != frames) throw AudioFileError(sf_strerror(f));
}

}  // namespace

AudioUtilsError AudioUtilsError::invalidSampleRate(std::int64_t rate) {
  return {Kind::invalidSampleRate, "Sample rate must be positive, got " + std::to_string(rate) + "."};
}

std::pair<std::int64_t, mx::array> loadAudioArray(const fs::path& file, std::optional<std::int64_t> sampleRate) {
  SF_INFO info{};
  SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
  if (!f) throw AudioFileError(sf_strerror(nullptr));
  // Closes the file on every exit, including the throws below.
  struct Close {
    SNDFILE* f;
    ~Close() { sf_close(f); }
  } close{f};
  if (info.channels < 1 || info.samplerate < 1) throw AudioUtilsError::cannotCreateAudioBuffer();
  sf_count_t length = info.frames > 0 ? info.frames : 0;
  // An empty header length still gets a one-frame buffer, so chunk is never empty.
  sf_count_t capacity = length == 0 ? 1 : std::min(length, kReadChunk);
  std::vector<float> chunk(static_cast<std::size_t>(capacity) * static_cast<std::size_t>(info.channels));
  std::vector<float> samples;
  // The length is the header's claim; reserve no more than a sane bound up front.
  samples.reserve(static_cast<std::size_t>(std::min<sf_count_t>(length, sf_count_t(1) << 28)));
  sf_count_t position = 0;
  // Stops at the header's length, or earlier once the file yields no more frames.
  while (position < length) {
    sf_count_t got = sf_readf_float(f, chunk.data(), capacity);
    if (got < 0) throw AudioFileError(sf_strerror(f));
    if (got == 0) break;
    // Samples are interleaved, so frame i of channel 0 sits at index i * channels; the other
    // channels are dropped.
    for (sf_count_t i = 0; i < got; ++i) samples.push_back(chunk[static_cast<std::size_t>(i * info.channels)]);
    position += got;
  }
  std::int64_t native = info.samplerate;
  std::int64_t target = sampleRate.value_or(native);
  // Checked only after the whole file has been read.
  if (target <= 0) throw AudioUtilsError::invalidSampleRate(target);
  // A 48000 Hz file asked for 16000 Hz is converted and returned with rate 16000.
  if (target == native) return {native, toArray(samples)};
  return {target, toArray(resampleAudio(samples, native, target))};
}

namespace {

// 2^30 samples: 4 GiB of float32; a longer result is a mistaken rate, not audio.
constexpr std::uint64_t kMaxResampledSamples = std::uint64_t(1) << 30;

// Checks both rates against the resampler's limit and predicts the output length before
// allocating. It then pushes all samples and calls finish, so the buffered tail is included.
std::vector<float> resampleSamples(const float* samples, std::size_t count, std::int64_t sourceRate,
                                   std::int64_t targetRate) {
  if (sourceRate < 1 || targetRate < 1 || sourceRate > platform::Resampler::kMaxRate ||
      targetRate > platform::Resampler::kMaxRate) {
    throw AudioUtilsError::resamplingFailed();
  }
  platform::Resampler resampler(static_cast<double>(sourceRate), static_cast<double>(targetRate));
  const std::uint64_t length = resampler.outputFrames(count);
  if (length > kMaxResampledSamples) throw AudioUtilsError::resamplingFailed();
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(length));
  resampler.push(samples, count, out);
  resampler.finish(out);
  return out;
}

}  // namespace

std::vector<float> resampleAudio(const std::vector<float>& samples, std::int64_t sourceRate, std::int64_t targetRate) {
  // Nothing to convert: a copy of the input is returned without checking the rates.
  if (samples.empty() || sourceRate == targetRate) return samples;
  return resampleSamples(samples.data(), samples.size(), sourceRate, targetRate);
}

mx::array resampleAudio(const mx::array& samples, std::int64_t sourceRate, std::int64_t targetRate) {
  // Any dtype and shape becomes one float32 row; a 0-dim scalar is reshaped to [1].
  mx::array flat = mx::flatten(mx::astype(samples, mx::float32));
  if (samples.ndim() == 0) flat = mx::reshape(flat, {1});
  // Equal rates still return the flattened float32 array, so the result is always 1-D.
  if (flat.size() == 0 || sourceRate == targetRate) return flat;
  return toArray(resampleSamples(flat.data<float>(), flat.size(), sourceRate, targetRate));
}

void AudioUtils::writeWavFile(const std::vector<float>& samples, double sampleRate, const fs::path& fileURL) {
  SNDFILE* f = openForWriting(fileURL, sampleRate);
  struct Close {
    SNDFILE* f;
    ~Close() { sf_close(f); }
  } close{f};
  writeAll(f, samples.data(), static_cast<sf_count_t>(samples.size()));
}

StreamingWAVWriter::StreamingWAVWriter(fs::path url, double sampleRate) : url_(std::move(url)), sampleRate_(sampleRate) {
  // Reports a bad rate with the writer's own code 1 before openForWriting checks again.
  if (!(sampleRate >= 1) || sampleRate > 2147483647.0) throw StreamingWAVWriterError(1, "Failed to create audio format");
  audioFile_ = openForWriting(url_, sampleRate);
}

// An unfinalized writer still closes its file when destroyed.
StreamingWAVWriter::~StreamingWAVWriter() { finalize(); }

void StreamingWAVWriter::writeChunk(const std::vector<float>& samples) {
  // Passes exactly size * 4 bytes, so this overload always passes the byte check.
  writeChunkData(samples.data(), samples.size() * sizeof(float), static_cast<std::int64_t>(samples.size()));
}

void StreamingWAVWriter::writeChunk(const mx::array& samples) {
  if (samples.size() == 0) return;
  mx::array flat = mx::flatten(mx::astype(samples, mx::float32));
  if (samples.ndim() == 0) flat = mx::reshape(flat, {1});
  writeChunkData(flat.data<float>(), flat.size() * sizeof(float), static_cast<std::int64_t>(flat.size()));
}

void StreamingWAVWriter::writeChunkData(const void* bytes, std::size_t byteCount, std::int64_t sampleCount) {
  // Codes: 2 once finalize has closed the file, 4 for a negative count, 5 when the bytes cannot
  // cover sampleCount floats; for example, 10 samples need 40 bytes.
  if (!audioFile_) throw StreamingWAVWriterError(2, "Audio file not initialized or already finalized");
  if (sampleCount < 0) throw StreamingWAVWriterError(4, "Invalid negative sample count: " + std::to_string(sampleCount));
  if (sampleCount == 0) return;
  auto needed = static_cast<std::size_t>(sampleCount) * 4;
  if (byteCount < needed)
    throw StreamingWAVWriterError(5, "Insufficient sample data bytes (" + std::to_string(byteCount) + " < " +
                                         std::to_string(needed) + ")");
  float* buffer = getReusableBuffer(static_cast<std::size_t>(sampleCount));
  // Copying first means the caller's bytes need no float alignment.
  std::memcpy(buffer, bytes, needed);
  writeAll(static_cast<SNDFILE*>(audioFile_), buffer, static_cast<sf_count_t>(sampleCount));
  // Mono output, so one sample is one frame.
  framesWritten_ += sampleCount;
}

float* StreamingWAVWriter::getReusableBuffer(std::size_t minFrameCapacity) {
  // The buffer only grows, to exactly the requested size, until finalize. Chunks of 1024 and then
  // 512 samples reuse the 1024-float buffer.
  if (!reusableBuffer_.empty() && reusableCapacity_ >= minFrameCapacity) return reusableBuffer_.data();
  try {
    std::vector<float> fresh(minFrameCapacity);
    reusableBuffer_.swap(fresh);
  } catch (const std::bad_alloc&) {
    throw StreamingWAVWriterError(3, "Failed to create audio buffer");
  }
  reusableCapacity_ = minFrameCapacity;
  return reusableBuffer_.data();
}

const fs::path& StreamingWAVWriter::finalize() {
  // Null after the first call, so repeated finalize, including the destructor's, closes only once.
  if (audioFile_) {
    sf_close(static_cast<SNDFILE*>(audioFile_));
    audioFile_ = nullptr;
  }
  // Swapping with an empty vector releases the memory, not just the contents.
  std::vector<float>().swap(reusableBuffer_);
  reusableCapacity_ = 0;
  return url_;
}

}  // namespace sonarel

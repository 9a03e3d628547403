#include "Libraries/OrvaneCommon/UserInput/Detail/AudioFileDecoder.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <optional>

namespace orvane::detail {

namespace {

constexpr int kZeroCrossings = 16;
constexpr std::size_t kChunkFrames = 16384;
constexpr std::size_t kMaxCachedWeights = std::size_t(1) << 20;
constexpr std::size_t kBankPhases = 512;

// sinc(u) under a Blackman window reaching zero at |u| = kZeroCrossings.
double kernel(double u) {
  u = std::fabs(u);
  if (u >= kZeroCrossings) return 0;
  const double sinc = u < 1e-12 ? 1.0 : std::sin(M_PI * u) / (M_PI * u);
  const double x = M_PI * u / kZeroCrossings;
  return sinc * (0.42 + 0.5 * std::cos(x) + 0.08 * std::cos(2 * x));
}

bool integral(double v) { return v == std::floor(v) && v <= 1e9; }

// Containers libsndfile does not read but a user may well hand over as audio.
bool videoContainer(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  unsigned char head[12] = {};
  const std::size_t got = std::fread(head, 1, sizeof head, file);
  std::fclose(file);
  if (got < 12) return false;
  return std::memcmp(head + 4, "ftyp", 4) == 0 ||                                  // MP4, MOV, M4A, 3GP
         std::memcmp(head, "\x1a\x45\xdf\xa3", 4) == 0 ||                          // Matroska, WebM
         (std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "AVI ", 4) == 0);  // AVI
}

std::uint32_t littleEndian32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// libsndfile reads a WAV file whose data chunk is cut short as a shorter
// sound, without an error. True when the "data" chunk claims more bytes than
// the file holds; the sizes 0 and 0xffffffff that streaming writers leave are
// no claim.
bool truncatedWav(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  struct Close {
    std::FILE* file;
    ~Close() { std::fclose(file); }
  } close{file};
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  unsigned char head[12];
  if (ec || std::fread(head, 1, 12, file) != 12 || std::memcmp(head, "RIFF", 4) != 0 ||
      std::memcmp(head + 8, "WAVE", 4) != 0) {
    return false;
  }
  std::uintmax_t at = 12;
  for (int chunks = 0; chunks < 64 && at + 8 <= size; ++chunks) {
    unsigned char chunk[8];
    if (std::fseek(file, static_cast<long>(at), SEEK_SET) != 0 || std::fread(chunk, 1, 8, file) != 8) return false;
    const std::uint32_t length = littleEndian32(chunk + 4);
    if (std::memcmp(chunk, "data", 4) == 0) {
      return length != 0 && length != 0xffffffffu && length > size - (at + 8);
    }
    at += 8 + std::uintmax_t(length) + (length & 1);
  }
  return false;
}

// frames: [count, from] -> [count, to]. Fewer channels: each output channel
// averages the inputs c with c % to equal to it (mono: all of them); more:
// output c repeats input c % from.
void remix(const float* in, std::size_t count, int from, int to, float* out) {
  if (from == to) {
    std::copy(in, in + count * from, out);
    return;
  }
  if (from < to) {
    for (std::size_t f = 0; f < count; ++f) {
      for (int c = 0; c < to; ++c) out[f * to + c] = in[f * from + c % from];
    }
    return;
  }
  for (std::size_t f = 0; f < count; ++f) {
    float* o = out + f * to;
    std::fill(o, o + to, 0.0f);
    for (int c = 0; c < from; ++c) o[c % to] += in[f * from + c];
    for (int c = 0; c < to; ++c) {
      const int members = (from - c + to - 1) / to;
      o[c] /= static_cast<float>(members);
    }
  }
}

}  // namespace

InterleavedResampler::InterleavedResampler(double sourceRate, double targetRate, int channels)
    : source_(sourceRate), target_(targetRate), channels_(channels) {
  if (!(sourceRate >= 1) || !(targetRate >= 1) || !std::isfinite(sourceRate) || !std::isfinite(targetRate) ||
      channels < 1) {
    throw std::invalid_argument("resampling needs positive finite rates and at least one channel");
  }
  cutoff_ = targetRate < sourceRate ? targetRate / sourceRate : 1.0;
  halfWidth_ = static_cast<int>(std::ceil(kZeroCrossings / cutoff_));
  taps_ = 2 * static_cast<std::size_t>(halfWidth_);
  scratch_.resize(taps_);
  sums_.resize(static_cast<std::size_t>(channels));
  if (integral(sourceRate) && integral(targetRate)) {
    const auto s = static_cast<std::int64_t>(sourceRate), t = static_cast<std::int64_t>(targetRate);
    const std::int64_t g = std::gcd(s, t);
    step_ = s / g;
    phases_ = t / g;
  }
  // One weight row per phase when the phases repeat often enough; else rows
  // at 1/kBankPhases steps of the fractional position, interpolated.
  exact_ = phases_ && static_cast<std::size_t>(phases_) * taps_ <= kMaxCachedWeights;
  const std::size_t rows = exact_ ? static_cast<std::size_t>(phases_) : kBankPhases + 1;
  const double spacing = exact_ ? static_cast<double>(phases_) : static_cast<double>(kBankPhases);
  bank_.resize(rows * taps_);
  for (std::size_t r = 0; r < rows; ++r) fillWeights(static_cast<double>(r) / spacing, bank_.data() + r * taps_);
}

std::uint64_t InterleavedResampler::outputFrames(std::uint64_t inputFrames) const {
  if (phases_) return (inputFrames * phases_ + step_ - 1) / step_;
  const long double total = static_cast<long double>(inputFrames) * target_ / source_;
  return static_cast<std::uint64_t>(std::ceil(total - 1e-9L));
}

InterleavedResampler::Position InterleavedResampler::positionOf(std::uint64_t k) const {
  if (phases_) {
    const std::uint64_t position = k * static_cast<std::uint64_t>(step_);
    const auto phase = static_cast<std::int64_t>(position % phases_);
    return {static_cast<std::int64_t>(position / phases_), phase,
            static_cast<double>(phase) / static_cast<double>(phases_)};
  }
  const double t = static_cast<double>(k) * source_ / target_;
  const double base = std::floor(t);
  return {static_cast<std::int64_t>(base), 0, t - base};
}

void InterleavedResampler::fillWeights(double frac, float* weights) const {
  // Tap o reads input base + o, at distance frac - o from the output; the
  // weights are scaled to sum to 1.
  std::vector<double> w(taps_);
  double total = 0;
  for (int o = 1 - halfWidth_; o <= halfWidth_; ++o) {
    w[static_cast<std::size_t>(o + halfWidth_ - 1)] = kernel((frac - o) * cutoff_);
    total += w[static_cast<std::size_t>(o + halfWidth_ - 1)];
  }
  for (std::size_t t = 0; t < taps_; ++t) weights[t] = static_cast<float>(w[t] / total);
}

const float* InterleavedResampler::weightsAt(const Position& at) {
  if (exact_) return bank_.data() + static_cast<std::size_t>(at.phase) * taps_;
  const double p = at.frac * kBankPhases;
  const auto row = std::min(static_cast<std::size_t>(p), kBankPhases - 1);
  const auto a = static_cast<float>(p - static_cast<double>(row));
  const float* lo = bank_.data() + row * taps_;
  const float* hi = lo + taps_;
  for (std::size_t t = 0; t < taps_; ++t) scratch_[t] = lo[t] + a * (hi[t] - lo[t]);
  return scratch_.data();
}

void InterleavedResampler::produce(bool final, std::vector<float>& out) {
  const auto taps = static_cast<std::int64_t>(taps_);
  const std::uint64_t limit = final ? outputFrames(static_cast<std::uint64_t>(inputFrames_)) : UINT64_MAX;
  while (produced_ < limit) {
    const Position at = positionOf(produced_);
    const std::int64_t first = at.base + 1 - halfWidth_;
    if (!final && first + taps > inputFrames_) break;
    const float* w = weightsAt(at);
    // Taps outside the input read silence.
    const std::int64_t from = std::max<std::int64_t>(first, dropped_);
    const std::int64_t to = std::min<std::int64_t>(first + taps, inputFrames_);
    const float* x = history_.data() + static_cast<std::size_t>(std::max<std::int64_t>(0, from - dropped_)) * channels_;
    w += from - first;
    const std::int64_t n = std::max<std::int64_t>(0, to - from);
    if (channels_ == 1) {
      // Eight partial sums: the compiler keeps them in one vector register.
      float lane[8] = {};
      std::int64_t j = 0;
      for (; j + 8 <= n; j += 8) {
        for (int l = 0; l < 8; ++l) lane[l] += w[j + l] * x[j + l];
      }
      float sum = 0;
      for (; j < n; ++j) sum += w[j] * x[j];
      out.push_back(sum + ((lane[0] + lane[4]) + (lane[1] + lane[5])) + ((lane[2] + lane[6]) + (lane[3] + lane[7])));
    } else {
      std::fill(sums_.begin(), sums_.end(), 0.0f);
      for (std::int64_t j = 0; j < n; ++j) {
        const float* frame = x + j * channels_;
        for (int c = 0; c < channels_; ++c) sums_[c] += w[j] * frame[c];
      }
      out.insert(out.end(), sums_.begin(), sums_.end());
    }
    ++produced_;
  }
  // Keep only the input the next output still reads.
  const std::int64_t keepFrom = std::max<std::int64_t>(0, positionOf(produced_).base + 1 - halfWidth_);
  if (keepFrom > dropped_) {
    const std::int64_t drop = std::min<std::int64_t>(keepFrom - dropped_, inputFrames_ - dropped_);
    history_.erase(history_.begin(), history_.begin() + drop * channels_);
    dropped_ += drop;
  }
}

void InterleavedResampler::push(const float* frames, std::size_t count, std::vector<float>& out) {
  if (finished_ || count == 0) return;
  history_.insert(history_.end(), frames, frames + count * channels_);
  inputFrames_ += static_cast<std::int64_t>(count);
  produce(false, out);
}

void InterleavedResampler::finish(std::vector<float>& out) {
  if (finished_) return;
  finished_ = true;
  produce(true, out);
}

std::vector<float> decodeAudioFile(const std::filesystem::path& path, const AudioOutputFormat& format,
                                   std::size_t maxSamples) {
  if (!(format.sampleRate >= 1 && format.sampleRate <= 1e6)) {
    throw std::invalid_argument("Audio output sample rate must be between 1 and 1000000 Hz, got " +
                                std::to_string(format.sampleRate));
  }
  if (format.channels < 1 || format.channels > 64) {
    throw std::invalid_argument("Audio output channel count must be between 1 and 64, got " +
                                std::to_string(format.channels));
  }
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    throw AudioFileError(AudioFileError::Kind::unreadable, path.string() + " is a folder");
  }
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) {
    const std::string reason = sf_strerror(nullptr);
    if (videoContainer(path)) {
      throw AudioFileError(AudioFileError::Kind::unsupportedContainer,
                           path.string() + ": audio in video and MP4 containers is not decoded here");
    }
    throw AudioFileError(AudioFileError::Kind::unreadable, path.string() + ": " + reason);
  }
  struct Close {
    SNDFILE* file;
    ~Close() { sf_close(file); }
  } close{file};
  if (info.channels < 1 || info.samplerate < 1) {
    throw AudioFileError(AudioFileError::Kind::unreadable, path.string() + ": no channels or no sample rate");
  }
  if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV && truncatedWav(path)) {
    throw AudioFileError(AudioFileError::Kind::unreadable, path.string() + ": the file ends inside its audio data");
  }

  const int from = info.channels, to = format.channels;
  const bool sameRate = static_cast<double>(info.samplerate) == format.sampleRate;
  std::optional<InterleavedResampler> resampler;
  if (!sameRate) resampler.emplace(static_cast<double>(info.samplerate), format.sampleRate, to);
  auto outputSamples = [&](std::uint64_t frames) {
    return (resampler ? resampler->outputFrames(frames) : frames) * static_cast<std::uint64_t>(to);
  };
  auto tooLong = [&] {
    return AudioFileError(AudioFileError::Kind::tooLong,
                          path.string() + ": more than " + std::to_string(maxSamples) + " samples");
  };
  // The header's length is a claim: it may refuse the file, it bounds the reservation.
  const std::uint64_t claimed = info.frames > 0 ? static_cast<std::uint64_t>(info.frames) : 0;
  if (claimed > (std::uint64_t(1) << 40) || outputSamples(claimed) > maxSamples) throw tooLong();

  std::vector<float> out;
  out.reserve(outputSamples(claimed));
  std::vector<float> chunk(kChunkFrames * static_cast<std::size_t>(from));
  std::vector<float> mixed(from == to ? 0 : kChunkFrames * static_cast<std::size_t>(to));
  std::uint64_t frames = 0;
  while (true) {
    const sf_count_t got = sf_readf_float(file, chunk.data(), static_cast<sf_count_t>(kChunkFrames));
    if (got <= 0) break;
    const auto count = static_cast<std::size_t>(got);
    frames += count;
    if (outputSamples(frames) > maxSamples) throw tooLong();
    const float* frame = chunk.data();
    if (from != to) {
      remix(chunk.data(), count, from, to, mixed.data());
      frame = mixed.data();
    }
    if (resampler) {
      resampler->push(frame, count, out);
    } else {
      out.insert(out.end(), frame, frame + count * static_cast<std::size_t>(to));
    }
  }
  if (sf_error(file) != SF_ERR_NO_ERROR) {
    throw AudioFileError(AudioFileError::Kind::unreadable, path.string() + ": " + sf_strerror(file));
  }
  // A FLAC header states the length exactly (0: not known); libsndfile ends a
  // cut-off stream quietly.
  if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC && claimed > 0 && claimed < (std::uint64_t(1) << 40) &&
      frames < claimed) {
    throw AudioFileError(AudioFileError::Kind::unreadable, path.string() + ": the file ends inside its audio data");
  }
  if (resampler) resampler->finish(out);
  return out;
}

}  // namespace orvane::detail

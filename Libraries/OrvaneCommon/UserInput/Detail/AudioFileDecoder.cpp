/*
 * Decodes an audio file through libsndfile into interleaved float samples in the requested format.
 * The arguments are checked first. The file is then opened, with a sniff for video containers when
 * opening fails, and the header's frame count is checked against the sample limit. Frames are read
 * in chunks of kChunkFrames, remixed to the output channel count, and either appended directly or
 * pushed through a resampler that is finished after the last chunk. WAV and FLAC files get extra
 * checks for data cut short, since libsndfile reports those as shorter sounds.
 */
#include "Libraries/OrvaneCommon/UserInput/Detail/AudioFileDecoder.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

#include "Platform/Audio/Resampler.h"

namespace orvane::detail {

namespace {

// Frames per read: the chunk buffer holds this many times the file's channel count in floats, and
// the mixed buffer this many times the output count.
constexpr std::size_t kChunkFrames = 16384;

// Containers libsndfile does not read but a user may well hand over as audio.
bool videoContainer(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  unsigned char head[12] = {};
  const std::size_t got = std::fread(head, 1, sizeof head, file);
  std::fclose(file);
  // Fewer than 12 bytes cannot hold any of the signatures below, so such a file is not taken for a
  // video.
  if (got < 12) return false;
  return std::memcmp(head + 4, "ftyp", 4) == 0 ||                                  // MP4, MOV, M4A, 3GP
         std::memcmp(head, "\x1a\x45\xdf\xa3", 4) == 0 ||                          // Matroska, WebM
         (std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "AVI ", 4) == 0);  // AVI
}

// RIFF sizes are stored little-endian; e.g. the bytes 10 00 00 00 give 16.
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
  // Walks the chunk list from just after the 12-byte RIFF header, for at most 64 chunks, and stops
  // once a full 8-byte chunk header no longer fits in the file.
  for (int chunks = 0; chunks < 64 && at + 8 <= size; ++chunks) {
    unsigned char chunk[8];
    if (std::fseek(file, static_cast<long>(at), SEEK_SET) != 0 || std::fread(chunk, 1, 8, file) != 8) return false;
    const std::uint32_t length = littleEndian32(chunk + 4);
    if (std::memcmp(chunk, "data", 4) == 0) {
      // The bytes left after the data chunk's header are size - (at + 8); e.g. a 1,000-byte file
      // with its data chunk at 36 has 956 left, so a claimed length of 2,000 counts as truncated.
      return length != 0 && length != 0xffffffffu && length > size - (at + 8);
    }
    // Chunks are padded to an even length, so an odd length skips one extra byte; e.g. a chunk of
    // 25 bytes moves at by 8 + 25 + 1 = 34.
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
      // The count of input channels c with c % to equal to this output channel, which is (from -
      // c) rounded up over to; e.g. with from 5 and to 2, channel 0 gets 3 members (0, 2, 4) and
      // channel 1 gets 2 (1, 3).
      const int members = (from - c + to - 1) / to;
      o[c] /= static_cast<float>(members);
    }
  }
}

}  // namespace

std::vector<float> decodeAudioFile(const std::filesystem::path& path, const AudioOutputFormat& format,
                                   std::size_t maxSamples) {
  // Written as a negated range test so that a NaN rate also fails and throws.
  if (!(format.sampleRate >= 1 && format.sampleRate <= 1e6)) {
    throw std::invalid_argument("Audio output sample rate must be between 1 and 1000000 Hz, got " +
                                std::to_string(format.sampleRate));
  }
  if (format.channels < 1 || format.channels > 64) {
    throw std::invalid_argument("Audio output channel count must be between 1 and 64, got " +
                                std::to_string(format.channels));
  }
  std::error_code ec;
  // An error here reads as "not a folder", and sf_open below then reports the real problem.
  if (std::filesystem::is_directory(path, ec)) {
    throw AudioFileError(AudioFileError::Kind::unreadable, path.string() + " is a folder");
  }
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) {
    // Read before videoContainer does its own file I/O; sf_strerror(nullptr) gives the error of
    // the last failed open.
    const std::string reason = sf_strerror(nullptr);
    if (videoContainer(path)) {
      throw AudioFileError(AudioFileError::Kind::unsupportedContainer,
                           path.string() + ": audio in video and MP4 containers is not decoded here");
    }
    throw AudioFileError(AudioFileError::Kind::unreadable, path.string() + ": " + reason);
  }
  // Closes the file on every way out, including each throw below.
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
  std::optional<platform::Resampler> resampler;
  // Built for the output channel count, because frames are remixed before they reach it.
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
  // Without a resampler, 1,000,000 claimed frames mixed to 2 channels count as 2,000,000 samples
  // against maxSamples; a missing or negative header count claims 0 and passes.
  if (claimed > (std::uint64_t(1) << 40) || outputSamples(claimed) > maxSamples) throw tooLong();

  std::vector<float> out;
  out.reserve(outputSamples(claimed));
  std::vector<float> chunk(kChunkFrames * static_cast<std::size_t>(from));
  // Left empty when no remix is needed, since frames then go straight from chunk.
  std::vector<float> mixed(from == to ? 0 : kChunkFrames * static_cast<std::size_t>(to));
  std::uint64_t frames = 0;
  while (true) {
    const sf_count_t got = sf_readf_float(file, chunk.data(), static_cast<sf_count_t>(kChunkFrames));
    if (got <= 0) break;
    const auto count = static_cast<std::size_t>(got);
    frames += count;
    // The running total is checked after every read, so a file whose header understates its length
    // is still stopped.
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
  // A read that ended on an error rather than at the end of the data is reported here.
  if (sf_error(file) != SF_ERR_NO_ERROR) {
    throw AudioFileError(AudioFileError::Kind::unreadable, path.string() + ": " + sf_strerror(file));
  }
  // A FLAC header states the length exactly (0: not known); libsndfile ends a
  // cut-off stream quietly.
  if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC && claimed > 0 && claimed < (std::uint64_t(1) << 40) &&
      frames < claimed) {
    throw AudioFileError(AudioFileError::Kind::unreadable, path.string() + ": the file ends inside its audio data");
  }
  // Called once after all pushes, appending the resampler's remaining output to out.
  if (resampler) resampler->finish(out);
  return out;
}

}  // namespace orvane::detail

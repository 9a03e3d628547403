/*
 * Provides a sink that discards audio, one that writes a 32-bit float WAV file, and the default
 * choice between ALSA and discarding. The file sink writes a zero-length header at start, appends
 * raw frames, and on stop seeks back and rewrites the header with the counted frames.
 */
#include "Platform/Audio/AudioSink.h"

#include <cstdio>
#include <cstring>

namespace platform {

namespace {

// Little-endian whatever the host order: 0x01020304 becomes the bytes 04 03 02 01.
void put32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

// RIFF/WAVE header for IEEE float samples (format tag 3) with a fact chunk.
void header(unsigned char* h, const SinkFormat& f, std::uint64_t frames) {
  // Each frame holds one 4-byte float per channel: stereo gives 8 bytes per frame and, at 48000
  // Hz, a byte rate of 384000.
  std::uint32_t blockAlign = 4 * f.channels;
  std::uint64_t dataBytes64 = frames * blockAlign;
  // Clamped so that the RIFF size of 50 plus the data size still fits in 32 bits.
  auto dataBytes = static_cast<std::uint32_t>(dataBytes64 > 0xFFFFFFFFull - 58 ? 0xFFFFFFFFull - 58 : dataBytes64);
  std::memcpy(h, "RIFF", 4);
  // The RIFF size counts everything after its first 8 bytes: 58 - 8 = 50 header bytes plus the
  // data.
  put32(h + 4, 50 + dataBytes);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put32(h + 16, 18);
  put16(h + 20, 3);
  put16(h + 22, static_cast<std::uint16_t>(f.channels));
  auto rate = static_cast<std::uint32_t>(f.sampleRate + 0.5);
  put32(h + 24, rate);
  put32(h + 28, rate * blockAlign);
  put16(h + 32, static_cast<std::uint16_t>(blockAlign));
  put16(h + 34, 32);
  put16(h + 36, 0);
  std::memcpy(h + 38, "fact", 4);
  put32(h + 42, 4);
  put32(h + 46, static_cast<std::uint32_t>(frames));
  std::memcpy(h + 50, "data", 4);
  put32(h + 54, dataBytes);
}

constexpr std::size_t kHeaderSize = 58;

void checkFormat(const SinkFormat& f) {
  // The negated form also rejects a NaN rate, which fails both comparisons.
  if (!(f.sampleRate >= 1 && f.sampleRate <= 1e6) || f.channels < 1 || f.channels > 32)
    throw AudioSinkError("Unsupported audio output format.");
}

}  // namespace

void NullSink::start(const SinkFormat& format) {
  checkFormat(format);
  running_ = true;
  played_ = 0;
}

// Only counts the frames; the samples are never read.
void NullSink::write(const float*, std::size_t frames) {
  if (!running_) throw AudioSinkError("The audio output is not running.");
  played_ += frames;
}

WavFileSink::WavFileSink(std::filesystem::path path, SinkFormat preferred)
    : path_(std::move(path)), preferred_(preferred) {}

WavFileSink::~WavFileSink() { stop(); }

void WavFileSink::start(const SinkFormat& format) {
  checkFormat(format);
  stop();
  file_ = std::fopen(path_.c_str(), "wb");
  if (!file_) throw AudioSinkError("Cannot open the audio output file " + path_.string() + ".");
  format_ = format;
  played_ = 0;
  unsigned char h[kHeaderSize];
  header(h, format_, 0);
  if (std::fwrite(h, 1, kHeaderSize, file_) != kHeaderSize) throw AudioSinkError("Cannot write the audio output file.");
}

void WavFileSink::write(const float* interleaved, std::size_t frames) {
  if (!file_) throw AudioSinkError("The audio output is not running.");
  std::size_t n = frames * format_.channels;
  if (std::fwrite(interleaved, sizeof(float), n, file_) != n) throw AudioSinkError("Cannot write the audio output file.");
  played_ += frames;
}

void WavFileSink::completeHeader() {
  unsigned char h[kHeaderSize];
  header(h, format_, played_);
  // If the seek fails, the file keeps the zero-length header written at start.
  if (std::fseek(file_, 0, SEEK_SET) == 0) std::fwrite(h, 1, kHeaderSize, file_);
}

void WavFileSink::stop() {
  if (!file_) return;
  // The header is completed before closing, since the frame count is only known now.
  completeHeader();
  std::fclose(file_);
  file_ = nullptr;
}

std::unique_ptr<AudioSink> makeDefaultSink() {
  if (auto alsa = makeAlsaSink()) return alsa;
  return std::make_unique<NullSink>();
}

}  // namespace platform

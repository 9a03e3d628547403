/*
 * Writes mono 16-bit PCM WAV files by building the whole file in memory: the 44-byte RIFF header
 * with little-endian fields from put16, put32 and putTag, then the samples, all written with one
 * fwrite.
 */
#include "Tools/burnix/WavFile.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

namespace burnix::tool {

namespace {

void put16(std::vector<unsigned char>& out, std::uint16_t v) {
  out.push_back(v & 0xFF);
  out.push_back(v >> 8);
}

void put32(std::vector<unsigned char>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back((v >> (8 * i)) & 0xFF);
}

void putTag(std::vector<unsigned char>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

}  // namespace

void writeWav(const std::string& path, const float* samples, std::size_t count, int sampleRate) {
  if (sampleRate <= 0) throw std::runtime_error("invalid sample rate " + std::to_string(sampleRate));
  // Two bytes per sample; the RIFF size field holds 36 plus this, so it must fit 32 bits.
  const std::size_t dataBytes = count * 2;
  if (dataBytes > std::numeric_limits<std::uint32_t>::max() - 36)
    throw std::runtime_error("the audio is too long for a WAV file");
  std::vector<unsigned char> out;
  out.reserve(44 + dataBytes);
  putTag(out, "RIFF");
  put32(out, static_cast<std::uint32_t>(36 + dataBytes));
  putTag(out, "WAVE");
  putTag(out, "fmt ");
  put32(out, 16);
  put16(out, 1);  // PCM
  put16(out, 1);  // mono
  put32(out, static_cast<std::uint32_t>(sampleRate));
  // Byte rate and block align (2) follow from mono 16-bit samples.
  put32(out, static_cast<std::uint32_t>(sampleRate) * 2);
  put16(out, 2);
  put16(out, 16);
  putTag(out, "data");
  put32(out, static_cast<std::uint32_t>(dataBytes));
  for (std::size_t i = 0; i < count; ++i) {
    // NaN and infinities become silence; others are clipped before scaling.
    float s = std::isfinite(samples[i]) ? std::clamp(samples[i], -1.0f, 1.0f) : 0.0f;
    // Scaling by 32767 keeps the range symmetric: 1.0 maps to 32767 and -1.0 to -32767, and 0.5
    // rounds 16383.5 up to 16384.
    auto v = static_cast<std::int16_t>(std::lround(s * 32767.0f));
    put16(out, static_cast<std::uint16_t>(v));
  }
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) throw std::runtime_error(path + ": " + std::strerror(errno));
  bool ok = std::fwrite(out.data(), 1, out.size(), file) == out.size();
  // errno is saved before fclose can overwrite it. A close error is reported only when the write
  // had succeeded, so the first failure's reason wins.
  int error = errno;
  if (std::fclose(file) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) throw std::runtime_error(path + ": " + std::strerror(error));
}

}  // namespace burnix::tool

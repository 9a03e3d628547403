/*
 * Builds the byte-to-character tables of the header on first use and answers every lookup from
 * that one shared instance. The forward text, reverse scalar index and decoder map are all filled
 * in the same loop, so they stay in step.
 */
#include "Sources/Tokenizers/ByteEncoder.h"

#include "Platform/Text/Unicode.h"

namespace tokenizers {

namespace {

struct Tables {
  std::array<char32_t, 256> scalars{};
  // Has 0x144 entries because the highest scalar handed out is U+0100 plus 67, the last of the 68
  // shifted bytes.
  std::array<std::int16_t, 0x144> bytes{};  // scalar -> byte, -1 for none
  std::array<std::string, 256> text;
  std::unordered_map<std::string, std::uint8_t> decoder;

  Tables() {
    bytes.fill(-1);
    char32_t shifted = 0x100;
    for (int b = 0; b < 256; ++b) {
      bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      // shifted advances only for non-printable bytes: bytes 0..32 get U+0100..U+0120, and byte
      // 127 gets U+0121.
      scalars[b] = printable ? static_cast<char32_t>(b) : shifted++;
      bytes[scalars[b]] = static_cast<std::int16_t>(b);
      text[b] = platform::toUtf8(scalars[b]);
      decoder.emplace(text[b], static_cast<std::uint8_t>(b));
    }
  }
};

const Tables& tables() {
  // As a function-local static, it is initialized exactly once, even when the first calls come
  // from several threads.
  static const Tables t;
  return t;
}

}  // namespace

const std::array<std::string, 256>& byteEncoderTable() { return tables().text; }
const std::unordered_map<std::string, std::uint8_t>& byteDecoder() { return tables().decoder; }

int byteForScalar(char32_t scalar) {
  // A scalar past the table, such as U+0144, spells no byte.
  return scalar < 0x144 ? tables().bytes[scalar] : -1;
}

char32_t scalarForByte(std::uint8_t byte) { return tables().scalars[byte]; }

}  // namespace tokenizers

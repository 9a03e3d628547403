#pragma once
// GPT-2 byte-level alphabet: every byte spelled as one printable character.
// Printable bytes (33-126, 161-172, 174-255) map to the same code point; the
// other 68 bytes, ascending, map to U+0100..U+0143. Built once, never changed.

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace tokenizers {

// UTF-8 text of the character for each byte.
const std::array<std::string, 256>& byteEncoderTable();
// Character (as UTF-8 text) to byte; the inverse of byteEncoderTable.
const std::unordered_map<std::string, std::uint8_t>& byteDecoder();
// The byte a scalar spells, or -1 when it spells none.
int byteForScalar(char32_t scalar);
// The scalar spelling a byte.
char32_t scalarForByte(std::uint8_t byte);

}  // namespace tokenizers

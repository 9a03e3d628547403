#pragma once
// A minimal WAV writer: mono 16-bit PCM.

#include <cstddef>
#include <string>

namespace burnix::tool {

// Writes the samples (clipped to [-1, 1]) to `path`; throws std::runtime_error
// with the reason when the file cannot be written.
void writeWav(const std::string& path, const float* samples, std::size_t count, int sampleRate);

}  // namespace burnix::tool

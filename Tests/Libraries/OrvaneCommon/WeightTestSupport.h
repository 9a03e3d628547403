/*
 * Gives tests a private temporary directory and byte-exact files inside it. ScratchDirectory
 * creates a unique directory through mkdtemp, aborts the process if that fails, and deletes the
 * whole tree on destruction, ignoring errors. Copying is deleted, so only one object owns and
 * removes a given directory. safetensorsBytes uses appendLittleEndian to put the header length in
 * front of the header and data.
 */
#pragma once
// Scratch directories and hand-made files for the weight and factory tests.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace orvane::testing {

class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "burnix-weights-XXXXXX").string();
    // mkdtemp overwrites the trailing XXXXXX in the buffer itself, so after success pattern holds
    // the created directory's path.
    if (!mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  void write(const std::string& name, const std::string& bytes) const {
    // Creating the parent directories first lets a name such as "sub/model.safetensors" be written
    // in one call.
    std::filesystem::create_directories((path_ / name).parent_path());
    std::ofstream out(path_ / name, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
  }

 private:
  std::filesystem::path path_;
};

inline void appendLittleEndian(std::string& out, std::uint64_t value, int bytes) {
  // Writes the lowest byte first, so value 0x0102 with bytes 2 appends "\x02\x01".
  for (int i = 0; i < bytes; ++i) out.push_back(char((value >> (8 * i)) & 0xff));
}

// A safetensors file from its header text and data bytes, padded as writers do.
inline std::string safetensorsBytes(std::string header, const std::string& data) {
  while ((header.size() + 8) % 8 != 0) header.push_back(' ');
  std::string out;
  // A 13-byte header is padded to 16, so the data starts at offset 8 + 16 = 24, a multiple of 8.
  appendLittleEndian(out, header.size(), 8);
  return out + header + data;
}

}  // namespace orvane::testing

/*
 * Loads each voice's style matrix from a safetensors file in the model directory's voices folder,
 * checks it, and caches it by name, and lists the voice names that folder holds. loadVoice checks
 * the cache under its mutex, then checks the name, file, tensor type and shape, converts the
 * result to contiguous float32, and stores it. The lock is not held while the file is read, so two
 * threads may both load the same voice; the later insert_or_assign then replaces the earlier
 * entry. Free helpers map a name's first character to a language code and reject a bad speed or
 * over-long token input with invalid-input errors.
 */
#include "Sources/SonarelTTS/Models/StyleTTS2/Kokoro/KokoroVoices.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "Platform/Array/io.h"
#include "Platform/Array/ops.h"
#include "Sources/SonarelCore/AudioGeneration.h"

namespace sonarel {

namespace fs = std::filesystem;

mx::array KokoroVoiceStore::loadVoice(const std::string& name) {
  {
    std::lock_guard<std::mutex> lock(voiceCacheLock_);
    // A cache hit returns the stored array. The lock scope ends before any file I/O, so loads of
    // different voices do not wait on each other.
    if (auto it = voiceCache_.find(name); it != voiceCache_.end()) return it->second;
  }
  if (!modelDirectory_)
    throw AudioGenerationError::invalidInput("Voice '" + name + "' not available: no model directory");
  const fs::path file = fs::path(*modelDirectory_) / ("voices/" + name + ".safetensors");
  std::error_code ec;
  // A name containing '/' is treated as not found, so only files directly inside voices/ are read.
  // Filesystem errors land in ec and also count as not found. The message then lists
  // availableVoices(), joined with ", ".
  if (name.find('/') != std::string::npos || !fs::is_regular_file(file, ec)) {
    std::string list;
    for (const auto& v : availableVoices()) list += (list.empty() ? "" : ", ") + v;
    throw AudioGenerationError::invalidInput("Voice '" + name + "' not found. Available: " + list);
  }
  auto [arrays, metadata] = mx::load_safetensors(file.string());
  (void)metadata;
  const mx::array* found = nullptr;
  // A tensor named "voice" is preferred; otherwise the lexicographically smallest tensor name is
  // used, and an empty file leaves found null.
  if (auto it = arrays.find("voice"); it != arrays.end()) {
    found = &it->second;
  } else if (!arrays.empty()) {
    // Packs hold one tensor; pick by name so the choice does not depend on hashing.
    found = &std::min_element(arrays.begin(), arrays.end(), [](auto& a, auto& b) { return a.first < b.first; })->second;
  }
  const auto noData = [&] { return AudioGenerationError::invalidInput("Voice '" + name + "' file has no voice data"); };
  if (!found) throw noData();
  mx::array voice = *found;
  if (!mx::issubdtype(voice.dtype(), mx::floating)) throw noData();
  // A 3-D pack loses its axis 1, so [N, 1, 256] becomes [N, 256] before the shape check.
  if (voice.ndim() == 3) voice = mx::squeeze(voice, 1);
  // A style row is 256 values (decoder half, prosody half); anything else would be misread.
  if (voice.ndim() != 2 || voice.shape(0) < 1 || voice.shape(1) < 256) throw noData();
  // The array is converted once here, so every cached entry and every caller sees float32 in a
  // contiguous layout.
  voice = mx::contiguous(mx::astype(voice, mx::float32));
  std::lock_guard<std::mutex> lock(voiceCacheLock_);
  voiceCache_.insert_or_assign(name, voice);
  return voice;
}

std::vector<std::string> KokoroVoiceStore::availableVoices() const {
  std::vector<std::string> names;
  if (!modelDirectory_) return names;
  std::error_code ec;
  fs::directory_iterator it(fs::path(*modelDirectory_) / "voices", ec);
  if (ec) return names;
  const std::string suffix = ".safetensors";
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string n = it->path().filename().string();
    if (n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
      names.push_back(n.substr(0, n.size() - suffix.size()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> languageForVoice(const std::string& name) {
  // An empty name has no first character to look up.
  if (name.empty()) return std::nullopt;
  // A following combining mark makes the first character another key, absent from the table.
  if (name.size() >= 3) {
    // Bytes 1 and 2 are read only when the name has at least three bytes, so short names skip this
    // check.
    const unsigned char b1 = static_cast<unsigned char>(name[1]), b2 = static_cast<unsigned char>(name[2]);
    if (b1 == 0xCC || (b1 == 0xCD && b2 <= 0xAF))
      return std::nullopt;
  }
  // Only the first byte decides the language. Other letters and any non-ASCII first byte give no
  // language.
  switch (name[0]) {
    case 'a': return "en-us";
    case 'b': return "en-gb";
    case 'e': return "es";
    case 'f': return "fr";
    case 'h': return "hi";
    case 'i': return "it";
    case 'j': return "ja";
    case 'p': return "pt";
    case 'z': return "cmn";
    default: return std::nullopt;
  }
}

void checkSpeed(float speed) {
  // isfinite rejects NaN and both infinities; zero and negatives such as 0.0f or -1.0f fail the
  // second test.
  if (!std::isfinite(speed) || speed <= 0.0f) throw AudioGenerationError::invalidInput("Speed must be a positive number");
}

void checkInputLength(std::int64_t tokens, std::int64_t limit) {
  // Reaching the limit is allowed: 510 tokens with a limit of 510 pass, while 511 throw.
  if (tokens > limit)
    throw AudioGenerationError::invalidInput("Input too long: " + std::to_string(tokens) + " tokens exceeds max " +
                                             std::to_string(limit));
}

}  // namespace sonarel

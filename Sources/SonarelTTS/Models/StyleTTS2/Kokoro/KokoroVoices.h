#pragma once
// Voice packs (voices/<name>.safetensors, a (rows, 256) style matrix per
// voice), their cache, and the language a voice name implies.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Array/array.h"

namespace sonarel {

class KokoroVoiceStore {
 public:
  explicit KokoroVoiceStore(std::optional<std::string> modelDirectory) : modelDirectory_(std::move(modelDirectory)) {}

  // The voice's style matrix, [rows, 256] float32; read once, then cached.
  mx::array loadVoice(const std::string& name);
  // Voice names in the voices folder, sorted; empty when it cannot be listed.
  std::vector<std::string> availableVoices() const;

 private:
  std::optional<std::string> modelDirectory_;
  std::mutex voiceCacheLock_;
  std::map<std::string, mx::array> voiceCache_;
};

// Language code from the first character of a voice name ("af_heart" -> "en-us").
std::optional<std::string> languageForVoice(const std::string& name);

// Refuses a speed that is not a finite positive number.
void checkSpeed(float speed);
// Refuses more phoneme tokens than the position table holds.
void checkInputLength(std::int64_t tokens, std::int64_t limit);

}  // namespace sonarel

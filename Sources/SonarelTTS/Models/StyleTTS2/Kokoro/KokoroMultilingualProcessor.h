#pragma once
// Text processor for Kokoro's non-English voices. Only its voice-language
// table is available in this build; preparing or processing text throws.

#include <map>
#include <optional>
#include <string>

#include "Sources/SonarelCore/SpeechGenerationModel.h"

namespace sonarel {

class KokoroMultilingualProcessor : public TextProcessor {
 public:
  // First character of a voice name -> language code (nine entries).
  static const std::map<std::string, std::string>& voiceLanguageMap();
  static std::optional<std::string> languageForVoice(const std::string& name);

  void prepareFor(const std::string& language);
  std::string process(const std::string& text, const std::optional<std::string>& language) override;
};

}  // namespace sonarel

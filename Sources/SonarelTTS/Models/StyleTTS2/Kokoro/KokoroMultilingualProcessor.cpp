/*
 * Maps Kokoro voice names to language codes through a fixed table and a delegated lookup, while
 * preparing or processing text throws modelNotInitialized naming the requested language.
 */
#include "Sources/SonarelTTS/Models/StyleTTS2/Kokoro/KokoroMultilingualProcessor.h"

#include "Sources/SonarelCore/AudioGeneration.h"
#include "Sources/SonarelTTS/Models/StyleTTS2/Kokoro/KokoroVoices.h"

namespace sonarel {

const std::map<std::string, std::string>& KokoroMultilingualProcessor::voiceLanguageMap() {
  // Function-local static, built once on first call and shared by every caller; keys are single
  // letters.
  static const std::map<std::string, std::string> table = {{"a", "en-us"}, {"b", "en-gb"}, {"e", "es"},
                                                           {"f", "fr"},    {"h", "hi"},    {"i", "it"},
                                                           {"j", "ja"},    {"p", "pt"},    {"z", "cmn"}};
  return table;
}

std::optional<std::string> KokoroMultilingualProcessor::languageForVoice(const std::string& name) {
  // The qualified call goes to the namespace-level function from KokoroVoices.h, not back into
  // this static member.
  return sonarel::languageForVoice(name);
}

void KokoroMultilingualProcessor::prepareFor(const std::string& language) {
  throw AudioGenerationError::modelNotInitialized("Multilingual text processing is not available for '" + language +
                                                  "'");
}

std::string KokoroMultilingualProcessor::process(const std::string&, const std::optional<std::string>& language) {
  // An absent language yields empty quotes in the message.
  throw AudioGenerationError::modelNotInitialized("Multilingual text processing is not available for '" +
                                                  language.value_or("") + "'");
}

}  // namespace sonarel

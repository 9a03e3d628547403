/*
 * Maps phoneme text to Kitten symbol ids through a table built once from four symbol strings. Each
 * grapheme cluster of the strings gets the next id in order. Lookup keys are NFC-normalized unless
 * pure ASCII, so the table and the text are compared the same way.
 */
#include "Sources/SonarelTTS/Models/StyleTTS2/Kitten/KittenTTSTextCleaner.h"

#include "Platform/Text/Unicode.h"

namespace sonarel {

namespace {

// Pad, punctuation, letters, then the phonetic symbols; ids run on across the four.
constexpr std::string_view kPad = "$";
constexpr std::string_view kPunctuation = ";:,.!?\u00A1\u00BF\u2014\u2026\"\u00AB\u00BB\u201C\u201D ";
constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kPhonetic =
    "ɑɐɒæɓʙβɔɕçɗɖðʤəɘɚɛɜɝɞɟʄɡɠɢʛɦɧħɥʜɨɪʝɭɬɫɮʟɱɯɰŋɳɲɴøɵɸθœɶʘɹɺɾɻʀʁɽʂʃʈʧʉʊʋⱱʌɣɤʍχʎʏʑʐʒʔʡʕʢǀǁǂǃˈˌːˑʼʴʰʱʲʷˠˤ˞↓↑→↗↘"
    "\u2018\u0329\u2019\u1D7B";

// Returns true for an empty string; any byte at or above 0x80 marks non-ASCII input.
bool ascii(std::string_view s) {
  for (const char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Skips normalization for ASCII, which NFC leaves unchanged, so common letters and punctuation
// avoid the platform call.
std::string key(std::string_view character) {
  if (ascii(character)) return std::string(character);
  return platform::normalize(character, platform::NormalizationForm::nfc);
}

}  // namespace

const std::unordered_map<std::string, std::int32_t>& KittenTTSTextCleaner::symbolToIndex() {
  static const std::unordered_map<std::string, std::int32_t> table = [] {
    std::unordered_map<std::string, std::int32_t> t;
    std::int32_t counter = 0;
    // The counter advances for every grapheme, even one already present; a repeated symbol keeps
    // the later id, and the earlier id is left unused.
    for (const std::string_view part : {kPad, kPunctuation, kLetters, kPhonetic})
      for (const std::string_view c : platform::graphemes(part)) t.insert_or_assign(key(c), counter++);
    return t;
  }();
  return table;
}

std::vector<std::int32_t> KittenTTSTextCleaner::cleanText(std::string_view text) {
  const auto& table = symbolToIndex();
  std::vector<std::int32_t> ids;
  // Reserves one slot per byte, which is an upper bound because each grapheme spans at least one
  // byte.
  ids.reserve(text.size());
  for (const std::string_view c : platform::graphemes(text))
    if (auto it = table.find(key(c)); it != table.end()) ids.push_back(it->second);
  return ids;
}

}  // namespace sonarel

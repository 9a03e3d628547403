/*
 * Factory functions that pair each error Kind with its fixed English message. The constructor is
 * private, so these functions are how the errors get built, and callers tell the errors apart
 * through kind() rather than by parsing what().
 */
#include "Sources/Tokenizers/TokenizerError.h"

namespace tokenizers {

// The class name is inserted verbatim between quotes; the other factories append their text
// argument after a fixed prefix.
TokenizerError TokenizerError::unsupportedTokenizer(const std::string& className) {
  return {Kind::unsupportedTokenizer, "The tokenizer type '" + className + "' is not supported."};
}
TokenizerError TokenizerError::chatTemplate(const std::string& text) {
  return {Kind::chatTemplate, "Chat template error: " + text};
}
TokenizerError TokenizerError::tooLong(const std::string& text) {
  return {Kind::tooLong, "Input is too long: " + text};
}
TokenizerError TokenizerError::mismatchedConfig(const std::string& text) {
  return {Kind::mismatchedConfig, "Tokenizer configuration mismatch: " + text};
}
TokenizerError TokenizerError::missingConfig() {
  return {Kind::missingConfig, "Tokenizer configuration is missing."};
}
TokenizerError TokenizerError::missingTokenizerClassInConfig() {
  return {Kind::missingTokenizerClassInConfig, "The tokenizer class is not specified in the configuration."};
}
TokenizerError TokenizerError::missingVocab() {
  return {Kind::missingVocab, "Vocabulary file is missing from the tokenizer configuration."};
}
TokenizerError TokenizerError::malformedVocab() {
  return {Kind::malformedVocab, "The vocabulary file is malformed or corrupted."};
}
TokenizerError TokenizerError::missingChatTemplate() {
  return {Kind::missingChatTemplate, "This tokenizer does not have a chat template, and no template was passed."};
}

}  // namespace tokenizers

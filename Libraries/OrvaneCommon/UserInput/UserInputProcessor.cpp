/*
 * Implements the two input processors and the checks that find special tokens in image labels. The
 * message-generator processor copies the input, drops chat image labels the tokenizer reads as
 * special tokens when it has a tokenizer, replaces the prompt with generated message dictionaries
 * and forwards the copy to the wrapped processor. A special token is detected by decoding ids
 * twice, once keeping and once skipping special tokens, and comparing the texts.
 */
#include "Libraries/OrvaneCommon/UserInput/UserInputProcessor.h"

#include <algorithm>
#include <stdexcept>

#include "Libraries/OrvaneCommon/LMInput.h"
#include "Libraries/OrvaneCommon/MessageGenerator.h"
#include "Libraries/OrvaneCommon/Tokenizer.h"
#include "Libraries/OrvaneCommon/UserInput/UserInput.h"

namespace orvane {

MessageGeneratorUserInputProcessor::MessageGeneratorUserInputProcessor(
    std::shared_ptr<const UserInputProcessor> processor, std::shared_ptr<const MessageGenerator> messageGenerator,
    std::shared_ptr<const Tokenizer> tokenizer)
    : processor_(std::move(processor)),
      messageGenerator_(std::move(messageGenerator)),
      tokenizer_(std::move(tokenizer)) {
  // The tokenizer may be null, which only turns label removal off; the other two are used on every
  // prepare.
  if (!processor_ || !messageGenerator_) {
    throw std::invalid_argument("MessageGeneratorUserInputProcessor needs a processor and a message generator");
  }
}

LMInput MessageGeneratorUserInputProcessor::prepare(const UserInput& input) const {
  // Labels are removed before generation so the generator sees the cleaned chat; the caller's
  // input is left untouched.
  UserInput prepared = tokenizer_ ? input.removingSpecialTokenLabels(*tokenizer_) : input;
  // A messages prompt leaves the media lists as they are.
  prepared.setPrompt(UserInput::Prompt::messages(messageGenerator_->generate(prepared)));
  return processor_->prepare(prepared);
}

LMInput StandInUserInputProcessor::prepare(const UserInput&) const { throw UserInputError::notImplemented(); }

bool containsSpecialToken(const Tokenizer& tokenizer, std::span<const std::int64_t> ids) {
  return tokenizer.decode(ids, false) != tokenizer.decode(ids, true);
}

std::vector<std::string> specialTokenNamesInIDs(const Tokenizer& tokenizer, std::span<const std::int64_t> ids) {
  std::vector<std::string> names;
  std::vector<std::int64_t> named;
  for (const std::int64_t id : ids) {
    // A linear search over the ids already named keeps each name once; e.g. ids 7, 9, 7 with only
    // 7 special yield a single name.
    if (std::find(named.begin(), named.end(), id) != named.end()) continue;
    if (!containsSpecialToken(tokenizer, std::span<const std::int64_t>(&id, 1))) continue;
    named.push_back(id);
    std::optional<std::string> token = tokenizer.convertIdToToken(id);
    names.push_back(token ? std::move(*token) : "token " + std::to_string(id));
  }
  return names;
}

std::optional<std::vector<std::string>> specialTokenNamesInImageLabel(const Tokenizer& tokenizer,
                                                                     std::string_view imageLabel) {
  // The label is tested inside its brackets, as a prompt would carry it, because a marker can
  // merge with neighbouring text into one token.
  const std::vector<std::int64_t> ids = tokenizer.encode(UserInputImage::promptText(imageLabel), false);
  if (!containsSpecialToken(tokenizer, ids)) return std::nullopt;
  return specialTokenNamesInIDs(tokenizer, ids);
}

}  // namespace orvane

/*
 * Turns a UserInput into model input. Messages from the message generator are rendered by the
 * tokenizer's chat template, or encoded as plain text when rendering throws TokenizerError. The
 * resulting 64-bit ids are then narrowed into a one-dimensional int32 array.
 */
#include "Libraries/OrvaneLLM/LLMUserInputProcessor.h"

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "Libraries/OrvaneCommon/LMInput.h"
#include "Libraries/OrvaneCommon/MessageGenerator.h"
#include "Libraries/OrvaneCommon/Tokenizer.h"
#include "Libraries/OrvaneCommon/UserInput/UserInput.h"

namespace orvane {

namespace {

// Printed to stdout on every fallback, so once per prepare call rather than once per processor.
constexpr const char* kNoTemplateNotice =
    "No chat template was included or provided, so converting messages to simple text format. This is not optimal "
    "for model performance, so applications should provide a chat template if none is included with the model.\n";

// The text contents of the messages joined by blank lines; other contents
// (lists of parts) and messages without content contribute nothing.
std::string plainText(const std::vector<MessageGenerator::MessageDictionary>& messages) {
  std::string out;
  bool first = true;
  for (const MessageGenerator::MessageDictionary& message : messages) {
    const std::optional<platform::json::Value> content = message.find("content");
    // Messages with absent or non-string content add no separator either, so they never produce
    // leading or doubled blank lines.
    if (!content || !content->isString()) continue;
    if (!first) out += "\n\n";
    first = false;
    out += content->stringValue();
  }
  return out;
}

}  // namespace

LLMUserInputProcessor::LLMUserInputProcessor(std::shared_ptr<const Tokenizer> tokenizer,
                                             ModelConfiguration configuration,
                                             std::shared_ptr<const MessageGenerator> messageGenerator)
    : tokenizer_(std::move(tokenizer)),
      configuration_(std::move(configuration)),
      messageGenerator_(std::move(messageGenerator)) {
  // Checked here so prepare can dereference both pointers without tests.
  if (!tokenizer_ || !messageGenerator_) {
    throw std::invalid_argument("LLMUserInputProcessor needs a tokenizer and a message generator");
  }
}

LMInput LLMUserInputProcessor::prepare(const UserInput& input) const {
  const std::vector<MessageGenerator::MessageDictionary> messages = messageGenerator_->generate(input);
  std::vector<std::int64_t> ids;
  try {
    ids = tokenizer_->applyChatTemplate(messages, input.tools, input.additionalContext);
  } catch (const TokenizerError&) {
    // Only TokenizerError selects this path; any other exception from rendering reaches the
    // caller. Tools and additionalContext are dropped here.
    std::fputs(kNoTemplateNotice, stdout);
    std::fflush(stdout);
    ids = tokenizer_->encode(plainText(messages));
  }
  std::vector<std::int32_t> tokens;
  tokens.reserve(ids.size());
  for (const std::int64_t id : ids) {
    // An id such as 2147483648 throws out_of_range instead of wrapping to a negative value in the
    // cast.
    if (id < INT32_MIN || id > INT32_MAX) throw std::out_of_range("token id " + std::to_string(id) + " does not fit 32 bits");
    tokens.push_back(static_cast<std::int32_t>(id));
  }
  // One axis, as long as the token count; an empty id list gives a length-0 array.
  return LMInput(mx::array(tokens, mx::Shape{static_cast<mx::ShapeElem>(tokens.size())}, mx::int32));
}

}  // namespace orvane

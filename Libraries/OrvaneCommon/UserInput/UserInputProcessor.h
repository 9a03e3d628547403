#pragma once
// Input processors turn a UserInput into model input (LMInput). Two small
// ones live here: one that first turns the prompt into message dictionaries
// with a message generator, and a stand-in that refuses every input. Beside
// them, the tokenizer checks that find special tokens hidden in image labels.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

struct LMInput;
class UserInput;
class MessageGenerator;
class Tokenizer;

class UserInputProcessor {
 public:
  virtual ~UserInputProcessor() = default;
  virtual LMInput prepare(const UserInput& input) const = 0;
};

// Hands the input on with its prompt replaced by the generator's message
// dictionaries; with a tokenizer, chat image labels it reads as special tokens
// are dropped first. Media, tools and context pass as they are.
class MessageGeneratorUserInputProcessor : public UserInputProcessor {
 public:
  MessageGeneratorUserInputProcessor(std::shared_ptr<const UserInputProcessor> processor,
                                     std::shared_ptr<const MessageGenerator> messageGenerator,
                                     std::shared_ptr<const Tokenizer> tokenizer = nullptr);
  LMInput prepare(const UserInput& input) const override;

 private:
  std::shared_ptr<const UserInputProcessor> processor_;
  std::shared_ptr<const MessageGenerator> messageGenerator_;
  std::shared_ptr<const Tokenizer> tokenizer_;
};

// Fills the processor slot where no input processing exists; throws
// UserInputError::notImplemented for every input.
class StandInUserInputProcessor : public UserInputProcessor {
 public:
  LMInput prepare(const UserInput& input) const override;
};

// True when decoding the ids with and without special tokens differs.
bool containsSpecialToken(const Tokenizer& tokenizer, std::span<const std::int64_t> ids);
// The special ids among `ids`, each once in order of first appearance, named
// by their token text or "token <id>".
std::vector<std::string> specialTokenNamesInIDs(const Tokenizer& tokenizer, std::span<const std::int64_t> ids);
// The special tokens in "[" + label + "]" encoded without special tokens;
// absent when there are none (an empty list when only a combination of ids
// decodes differently).
std::optional<std::vector<std::string>> specialTokenNamesInImageLabel(const Tokenizer& tokenizer,
                                                                     std::string_view imageLabel);

}  // namespace orvane

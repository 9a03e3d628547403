#pragma once
// What the runtime needs of a tokenizer, whatever implements it, and the
// streaming detokenizer that turns generated ids into text pieces as they come.
// Chat messages, tools and template context are JSON objects.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/JSON/Value.h"

namespace orvane {

class Tokenizer {
 public:
  using Message = platform::json::Value;  // an object: "role", "content", ...
  using ToolSpec = platform::json::Value;
  using Context = platform::json::Value;

  virtual ~Tokenizer() = default;

  virtual std::vector<std::int64_t> encode(std::string_view text, bool addSpecialTokens) const = 0;
  virtual std::string decode(std::span<const std::int64_t> tokenIds, bool skipSpecialTokens) const = 0;
  virtual std::optional<std::int64_t> convertTokenToId(std::string_view token) const = 0;
  virtual std::optional<std::string> convertIdToToken(std::int64_t id) const = 0;
  virtual std::optional<std::string> bosToken() const = 0;
  virtual std::optional<std::string> eosToken() const = 0;
  virtual std::optional<std::string> unknownToken() const = 0;
  // Throws TokenizerError::missingChatTemplate when the tokenizer has none.
  virtual std::vector<std::int64_t> applyChatTemplate(const std::vector<Message>& messages,
                                                      const std::optional<std::vector<ToolSpec>>& tools,
                                                      const std::optional<Context>& additionalContext) const = 0;

  std::optional<std::int64_t> eosTokenId() const;
  std::optional<std::int64_t> unknownTokenId() const;
  // Special tokens added.
  std::vector<std::int64_t> encode(std::string_view text) const { return encode(text, true); }
  // Special tokens kept.
  std::string decode(std::span<const std::int64_t> tokenIds) const { return decode(tokenIds, false); }
  std::vector<std::int64_t> applyChatTemplate(const std::vector<Message>& messages) const {
    return applyChatTemplate(messages, std::nullopt, std::nullopt);
  }
  std::vector<std::int64_t> applyChatTemplate(const std::vector<Message>& messages,
                                              const std::optional<std::vector<ToolSpec>>& tools) const {
    return applyChatTemplate(messages, tools, std::nullopt);
  }
};

class TokenizerError : public std::exception {
 public:
  enum class Case { missingChatTemplate };
  static TokenizerError missingChatTemplate() { return TokenizerError(); }
  Case kind() const { return Case::missingChatTemplate; }
  const char* what() const noexcept override { return "This tokenizer does not have a chat template."; }
  friend bool operator==(const TokenizerError&, const TokenizerError&) { return true; }

 private:
  TokenizerError() = default;
};

class StreamingDetokenizer {
 public:
  virtual ~StreamingDetokenizer() = default;
  virtual void append(std::int64_t token) = 0;
  // The text the tokens appended since the last call added; none while that
  // text ends inside an incomplete character.
  virtual std::optional<std::string> next() = 0;
};

// Decodes a short window of recent tokens per step: the window restarts after
// a line feed (keeping the token that ended the line as context) and, within a
// long line, is cut back to its last few tokens, so each step costs the new
// text, not the whole line.
class NaiveStreamingDetokenizer : public StreamingDetokenizer {
 public:
  static constexpr std::size_t kMaxWindow = 16;
  static constexpr std::size_t kContextTokens = 4;

  explicit NaiveStreamingDetokenizer(std::shared_ptr<const Tokenizer> tokenizer);

  void append(std::int64_t token) override { segmentTokens_.push_back(token); }
  std::optional<std::string> next() override;

  const std::vector<std::int64_t>& segmentTokens() const { return segmentTokens_; }
  const std::string& segment() const { return segment_; }

 private:
  void startNewSegment();

  std::shared_ptr<const Tokenizer> tokenizer_;
  std::vector<std::int64_t> segmentTokens_;
  std::string segment_;
};

}  // namespace orvane

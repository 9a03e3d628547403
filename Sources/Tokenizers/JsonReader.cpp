/*
 * Wraps the JSON parser so every failure surfaces as one error type. parseToConfig rejects empty
 * input, parses with trailing commas, NaN/Infinity and a byte-order mark allowed, and turns the
 * parser's error into a readFailed error carrying its code, message and byte offset.
 */
#include "Sources/Tokenizers/JsonReader.h"

#include "Platform/JSON/Parser.h"

namespace tokenizers {

YYJSONParser::ParseError::ParseError(Case c, std::uint32_t code, std::string message, std::int64_t position)
    : case_(c), code_(code), message_(std::move(message)), position_(position) {
  // The description is built once in the constructor, so what() returns a pointer that stays valid
  // as long as the error object lives.
  description_ = c == Case::nullDocument ? std::string("yyjson returned null document")
                                         : "yyjson read failed (code " + std::to_string(code_) + ") at position " +
                                               std::to_string(position_) + ": " + message_;
}

YYJSONParser::ParseError YYJSONParser::ParseError::readFailed(std::uint32_t code, std::string message,
                                                              std::int64_t position) {
  // An empty message is replaced, so the description never ends in a bare colon.
  return ParseError(Case::readFailed, code, message.empty() ? "unknown error" : std::move(message), position);
}

YYJSONParser::ParseError YYJSONParser::ParseError::nullDocument() {
  return ParseError(Case::nullDocument, 0, {}, 0);
}

Config YYJSONParser::parseToConfig(std::string_view bytes) {
  if (bytes.empty()) throw ParseError::readFailed(0, "empty data", 0);
  try {
    return Config(platform::json::parse(bytes, {.trailingCommas = true, .nanAndInfinity = true, .byteOrderMark = true}));
  } catch (const platform::json::ParseError& e) {
    throw ParseError::readFailed(e.code(), e.message(), static_cast<std::int64_t>(e.offset()));
  }
}

}  // namespace tokenizers

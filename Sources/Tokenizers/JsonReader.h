#pragma once
// The reader of every JSON file of a model folder: bytes in, `Config` out.
// Trailing commas, NaN/Infinity literals and a leading byte-order mark are
// accepted; comments, content after the root value and invalid UTF-8 are not.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "Sources/Tokenizers/Config.h"

namespace tokenizers {

struct YYJSONParser {
  class ParseError : public std::exception {
   public:
    enum class Case { readFailed, nullDocument };
    static ParseError readFailed(std::uint32_t code, std::string message, std::int64_t position);
    static ParseError nullDocument();

    Case kind() const { return case_; }
    std::uint32_t code() const { return code_; }
    const std::string& message() const { return message_; }
    std::int64_t position() const { return position_; }
    // "yyjson read failed (code N) at position P: message" or "yyjson returned null document".
    const std::string& errorDescription() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

   private:
    ParseError(Case c, std::uint32_t code, std::string message, std::int64_t position);
    Case case_;
    std::uint32_t code_;
    std::string message_;
    std::int64_t position_;
    std::string description_;
  };

  // The whole file in; keeps no state, safe from any thread.
  static Config parseToConfig(std::string_view bytes);
};

}  // namespace tokenizers

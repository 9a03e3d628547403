#pragma once
// The JSON text handed back to a model as a tool's result, with member names
// in snake_case ("maxTokens" -> "max_tokens"), and a JSON5 reader for
// hand-written configuration text.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace platform::json {
class Value;
}

namespace orvane {

// A value JSON cannot carry: a NaN or infinite number, or text that is not UTF-8.
class ToolResultError : public std::exception {
 public:
  explicit ToolResultError(std::string path);
  const std::string& path() const { return path_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string path_;
  std::string message_;
};

// "maxTokens" -> "max_tokens", "requestURLPath" -> "request_url_path".
std::string snakeCaseKey(std::string_view key);

// The encoded text, or none when the value cannot be encoded. A failure is
// never reported as an empty result.
std::optional<std::string> toolResult(const platform::json::Value& value);
// The same; throws ToolResultError naming the place that cannot be encoded.
std::string toolResultOrThrow(const platform::json::Value& value);

// Reads JSON5: comments, trailing commas, unquoted keys, single quotes.
platform::json::Value decodeJSON5(std::string_view text);

}  // namespace orvane

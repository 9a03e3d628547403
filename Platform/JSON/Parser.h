#pragma once
// Reading JSON text into a `Value`. The strict reader is RapidJSON's (iterative,
// so depth is bounded by us, never by the stack); the JSON5 reader accepts the
// JSON5 grammar and builds the same tree. Numbers written with a fraction or an
// exponent are floating, others integers; integers beyond the signed 64-bit
// range become floating values. Nesting deeper than 512 levels is an error.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Platform/JSON/Value.h"

namespace platform::json {

struct ParseOptions {
  bool trailingCommas = false;  // a comma before a closing bracket or brace
  bool nanAndInfinity = false;  // NaN, Infinity and -Infinity literals
  bool byteOrderMark = true;    // skip a leading UTF-8 byte-order mark
};

// Error codes: those of RapidJSON's ParseErrorCode (the JSON5 reader uses the
// same codes for the same faults).
class ParseError : public std::runtime_error {
 public:
  ParseError(std::uint32_t code, std::string message, std::size_t offset);
  std::uint32_t code() const { return code_; }
  // The reader's own English text, without position.
  const std::string& message() const { return message_; }
  // Byte offset in the input where reading failed.
  std::size_t offset() const { return offset_; }

 private:
  std::uint32_t code_;
  std::string message_;
  std::size_t offset_;
};

inline constexpr std::uint32_t kNestingTooDeep = 16;  // RapidJSON's "termination" code

// Strict JSON. Comments and content after the root value are errors; strings
// must be valid UTF-8. Throws ParseError.
Value parse(std::string_view text, const ParseOptions& options = {});

// JSON5: comments, trailing commas, unquoted keys, single quotes, hexadecimal
// numbers, leading or trailing decimal points, a plus sign, Infinity and NaN,
// escaped line breaks in strings. Throws ParseError.
Value parseJSON5(std::string_view text);

// Reads a whole file; throws std::system_error when it cannot be read.
std::string readFile(const std::string& path);

// The bytes of a whole file, mapped read-only for regular files (no copy, no
// fresh memory to fault in), read into memory otherwise. Throws
// std::system_error when the file cannot be opened or read.
class FileBytes {
 public:
  explicit FileBytes(const std::string& path);
  ~FileBytes();
  FileBytes(FileBytes&& other) noexcept;
  FileBytes& operator=(FileBytes&& other) noexcept;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;

  std::string_view bytes() const { return {data_, size_}; }

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_ = false;
  std::string buffer_;
};

}  // namespace platform::json

#pragma once
// The events of a speech generation stream, the statistics of one generation,
// and the speech generation error.

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <variant>

#include "Platform/Array/array.h"

namespace sonarel {

struct AudioGenerationInfo {
  std::int64_t promptTokenCount = 0;
  std::int64_t generationTokenCount = 0;
  double prefillTime = 0;       // seconds
  double generateTime = 0;      // seconds
  double tokensPerSecond = 0;   // as measured by the producer
  double peakMemoryUsage = 0;   // gigabytes

  // Three lines: prompt tokens and rate, generation tokens and rate, peak memory.
  std::string summary() const;
};

// One event of a speech stream; the index of the alternative is the tag.
class AudioGeneration {
 public:
  struct Token { std::int64_t id; };
  struct Info { AudioGenerationInfo info; };
  struct Audio { mx::array samples; };  // copies share the array
  struct Progress { double value; };

  static AudioGeneration token(std::int64_t id) { return AudioGeneration(Token{id}); }
  static AudioGeneration info(AudioGenerationInfo info) { return AudioGeneration(Info{info}); }
  static AudioGeneration audio(mx::array samples) { return AudioGeneration(Audio{std::move(samples)}); }
  static AudioGeneration progress(double value) { return AudioGeneration(Progress{value}); }

  const Token* asToken() const { return std::get_if<Token>(&value_); }
  const Info* asInfo() const { return std::get_if<Info>(&value_); }
  const Audio* asAudio() const { return std::get_if<Audio>(&value_); }
  const Progress* asProgress() const { return std::get_if<Progress>(&value_); }
  std::size_t tag() const { return value_.index(); }

 private:
  template <class T>
  explicit AudioGeneration(T value) : value_(std::move(value)) {}
  std::variant<Token, Info, Audio, Progress> value_;
};

// what() is the case's prefix followed by the message.
class AudioGenerationError : public std::exception {
 public:
  enum class Kind { modelNotInitialized, generationFailed, invalidInput, audioDecodingFailed, audioEncodingFailed };

  static AudioGenerationError modelNotInitialized(std::string message) { return {Kind::modelNotInitialized, std::move(message)}; }
  static AudioGenerationError generationFailed(std::string message) { return {Kind::generationFailed, std::move(message)}; }
  static AudioGenerationError invalidInput(std::string message) { return {Kind::invalidInput, std::move(message)}; }
  static AudioGenerationError audioDecodingFailed(std::string message) { return {Kind::audioDecodingFailed, std::move(message)}; }
  static AudioGenerationError audioEncodingFailed(std::string message) { return {Kind::audioEncodingFailed, std::move(message)}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  AudioGenerationError(Kind kind, std::string message);
  Kind kind_;
  std::string message_;
  std::string description_;
};

// Simple sampling settings offered to callers; no model reads them.
struct AudioGenerateParameters {
  std::int64_t maxTokens = 0;
  float temperature = 0;
  float topP = 0;
  float repetitionPenalty = 0;
  std::int64_t repetitionContextSize = 0;
};

}  // namespace sonarel

#pragma once
// Errors of model loading; their descriptions are what a user finally reads.

#include <exception>
#include <memory>
#include <string>

namespace orvane {

class DecodingError;

class ModelFactoryError : public std::exception {
 public:
  enum class Case {
    unsupportedModelType,
    unsupportedProcessorType,
    configurationFileError,
    configurationDecodingError,
    invalidConfiguration,
    noModelFactoryAvailable,
  };

  static ModelFactoryError unsupportedModelType(const std::string& type);
  static ModelFactoryError unsupportedProcessorType(const std::string& type);
  // "Error reading 'FILE' for model 'NAME': " + the underlying error's description.
  static ModelFactoryError configurationFileError(const std::string& file, const std::string& model,
                                                  const std::exception& underlying);
  // "Failed to parse FILE for model 'NAME': " + the decoding detail.
  static ModelFactoryError configurationDecodingError(const std::string& file, const std::string& model,
                                                      const DecodingError& error);
  // The same for a failure that is not a decoding error (its own description is the detail).
  static ModelFactoryError configurationDecodingError(const std::string& file, const std::string& model,
                                                      const std::exception& error);
  static ModelFactoryError invalidConfiguration(const std::string& message);
  static ModelFactoryError noModelFactoryAvailable();

  Case kind() const { return case_; }
  const std::string& errorDescription() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  // The decoding detail: "Missing field 'a.b'", "Type mismatch at 'a.b'",
  // "Missing value at 'a.b'", "Invalid JSON" or "Invalid data at 'a.b'".
  static std::string decodingDetail(const DecodingError& error);

 private:
  ModelFactoryError(Case c, std::string description) : case_(c), description_(std::move(description)) {}
  Case case_;
  std::string description_;
};

}  // namespace orvane

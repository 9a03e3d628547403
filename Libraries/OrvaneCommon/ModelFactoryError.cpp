/*
 * Builds ModelFactoryError values, each pairing a Case with a readable message. Configuration
 * errors name both the file and the model. Decoding failures are rendered through decodingDetail,
 * which turns a DecodingError's kind and coding path into a short phrase.
 */
#include "Libraries/OrvaneCommon/ModelFactoryError.h"

#include "Libraries/OrvaneCommon/JSONDecodingTypes.h"

namespace orvane {

ModelFactoryError ModelFactoryError::unsupportedModelType(const std::string& type) {
  return {Case::unsupportedModelType, "Unsupported model type: " + type};
}

ModelFactoryError ModelFactoryError::unsupportedProcessorType(const std::string& type) {
  return {Case::unsupportedProcessorType, "Unsupported processor type: " + type};
}

ModelFactoryError ModelFactoryError::configurationFileError(const std::string& file, const std::string& model,
                                                            const std::exception& underlying) {
  // The underlying error's what() text is appended unchanged.
  return {Case::configurationFileError, "Error reading '" + file + "' for model '" + model + "': " + underlying.what()};
}

ModelFactoryError ModelFactoryError::configurationDecodingError(const std::string& file, const std::string& model,
                                                                const DecodingError& error) {
  return {Case::configurationDecodingError,
          "Failed to parse " + file + " for model '" + model + "': " + decodingDetail(error)};
}

// The dynamic type is checked first, so a DecodingError caught as std::exception still gets the
// detailed message from the typed overload.
ModelFactoryError ModelFactoryError::configurationDecodingError(const std::string& file, const std::string& model,
                                                                const std::exception& error) {
  if (const auto* d = dynamic_cast<const DecodingError*>(&error)) return configurationDecodingError(file, model, *d);
  return {Case::configurationDecodingError, "Failed to parse " + file + " for model '" + model + "': " + error.what()};
}

ModelFactoryError ModelFactoryError::invalidConfiguration(const std::string& message) {
  return {Case::invalidConfiguration, "Invalid model configuration: " + message};
}

ModelFactoryError ModelFactoryError::noModelFactoryAvailable() {
  return {Case::noModelFactoryAvailable, "No model factory available via ModelFactoryRegistry"};
}

// With path text P, keyNotFound gives "Missing field 'P'" and typeMismatch gives "Type mismatch at
// 'P'". dataCorrupted with an empty coding path has no location to name and gives "Invalid JSON".
std::string ModelFactoryError::decodingDetail(const DecodingError& error) {
  switch (error.kind()) {
    case DecodingError::Kind::keyNotFound: return "Missing field '" + error.pathText() + "'";
    case DecodingError::Kind::typeMismatch: return "Type mismatch at '" + error.pathText() + "'";
    case DecodingError::Kind::valueNotFound: return "Missing value at '" + error.pathText() + "'";
    case DecodingError::Kind::dataCorrupted:
      return error.codingPath().empty() ? std::string("Invalid JSON") : "Invalid data at '" + error.pathText() + "'";
  }
  // A kind outside the listed enumerators falls back to the error's debug description.
  return error.debugDescription();
}

}  // namespace orvane

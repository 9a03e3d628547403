#pragma once
// Errors of the hub client and of the model-folder configuration reader;
// what() is the text shown to the user.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace hub {

class HubClientError : public std::exception {
 public:
  enum class Kind {
    httpStatusCode,
    jsonSerialization,
    downloadError,
    fileNotFound,
    networkError,
    resourceNotFound,
    configurationMissing,
    fileSystemError,
    parseError,
    authorizationRequired,
    parse,
    unexpectedError,
  };

  static HubClientError httpStatusCode(std::int64_t status);
  static HubClientError jsonSerialization(std::string fileURL, std::string message);
  static HubClientError downloadError(std::string text);
  static HubClientError fileNotFound(std::string text);
  // `description` is the transport error's own description.
  static HubClientError networkError(std::string description);
  static HubClientError resourceNotFound(std::string text);
  static HubClientError configurationMissing(std::string fileName);
  // `description` is the underlying error's own description.
  static HubClientError fileSystemError(std::string description);
  static HubClientError parseError(std::string text);
  static HubClientError authorizationRequired();
  static HubClientError parse();
  static HubClientError unexpectedError();

  Kind kind() const { return kind_; }
  // The payload: status code in decimal, file URL, text or underlying description.
  const std::string& detail() const { return detail_; }
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  HubClientError(Kind kind, std::string detail, std::string description)
      : kind_(kind), detail_(std::move(detail)), description_(std::move(description)) {}

  Kind kind_;
  std::string detail_;
  std::string description_;
};

}  // namespace hub

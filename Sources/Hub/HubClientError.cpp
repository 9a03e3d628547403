/*
 * Factory functions that build each HubClientError case from its payload. Each one stores the
 * case's Kind and keeps the raw payload as the detail. Most cases build the user-facing
 * description by prefixing a fixed phrase to the payload, but jsonSerialization uses the caller's
 * message unchanged. The cases with no payload (authorizationRequired, parse, unexpectedError)
 * store an empty detail and a fixed sentence.
 */
#include "Sources/Hub/HubClientError.h"


namespace hub {

HubClientError HubClientError::httpStatusCode(std::int64_t status) {
  // The decimal text is both the detail and the tail of the message, so 404 gives detail "404" and
  // the description "HTTP error with status code: 404".
  std::string s = std::to_string(status);
  return {Kind::httpStatusCode, s, "HTTP error with status code: " + s};
}
HubClientError HubClientError::jsonSerialization(std::string fileURL, std::string message) {
  return {Kind::jsonSerialization, std::move(fileURL), std::move(message)};
}
HubClientError HubClientError::downloadError(std::string text) {
  return {Kind::downloadError, text, "Download failed: " + text};
}
HubClientError HubClientError::fileNotFound(std::string text) {
  return {Kind::fileNotFound, text, "File not found: " + text};
}
HubClientError HubClientError::networkError(std::string description) {
  return {Kind::networkError, description, "Network error: " + description};
}
HubClientError HubClientError::resourceNotFound(std::string text) {
  return {Kind::resourceNotFound, text, "Resource not found: " + text};
}
HubClientError HubClientError::configurationMissing(std::string fileName) {
  return {Kind::configurationMissing, fileName, "Required configuration file missing: " + fileName};
}
HubClientError HubClientError::fileSystemError(std::string description) {
  return {Kind::fileSystemError, description, "File system error: " + description};
}
HubClientError HubClientError::parseError(std::string text) {
  return {Kind::parseError, text, "Parse error: " + text};
}
HubClientError HubClientError::authorizationRequired() {
  return {Kind::authorizationRequired, "", "Authentication required. Please provide a valid Hugging Face token."};
}
HubClientError HubClientError::parse() { return {Kind::parse, "", "Failed to parse server response."}; }
HubClientError HubClientError::unexpectedError() {
  return {Kind::unexpectedError, "", "An unexpected error occurred."};
}

}  // namespace hub

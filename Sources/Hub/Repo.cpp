/*
 * Converts RepoType to and from its lowercase text, and a Repo to and from a JSON object. Decoding
 * checks the document's shape one step at a time and throws RepoDecodingError naming the first
 * check that fails.
 */
#include "Sources/Hub/Repo.h"

#include "Platform/JSON/Value.h"

namespace hub {

std::string_view rawValue(RepoType type) {
  switch (type) {
    case RepoType::models: return "models";
    case RepoType::datasets: return "datasets";
    case RepoType::spaces: return "spaces";
  }
  // Reached only if the enum holds a value outside its three cases; such a value encodes as
  // "models".
  return "models";
}

std::optional<RepoType> repoTypeFromRawValue(std::string_view text) {
  if (text == "models") return RepoType::models;
  if (text == "datasets") return RepoType::datasets;
  if (text == "spaces") return RepoType::spaces;
  return std::nullopt;
}

platform::json::Value encodeRepo(const Repo& repo) {
  return platform::json::Value::object({{"id", platform::json::Value(repo.id)},
                                        {"type", platform::json::Value(rawValue(repo.type))}});
}

Repo decodeRepo(const platform::json::Value& document) {
  if (!document.isObject()) throw RepoDecodingError("Repo: expected an object");
  auto id = document.find("id");
  if (!id) throw RepoDecodingError("Repo: missing key 'id'");
  auto idText = id->asString();
  if (!idText) throw RepoDecodingError("Repo: 'id' is not a string");
  auto type = document.find("type");
  if (!type) throw RepoDecodingError("Repo: missing key 'type'");
  auto typeText = type->asString();
  if (!typeText) throw RepoDecodingError("Repo: 'type' is not a string");
  auto kind = repoTypeFromRawValue(*typeText);
  // Matching is case-sensitive, so a type such as "Models" fails here, and the message quotes the
  // rejected text.
  if (!kind) throw RepoDecodingError("Repo: cannot initialize RepoType from invalid value " + std::string(*typeText));
  return Repo{std::string(*idText), *kind};
}

}  // namespace hub

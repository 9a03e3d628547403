#pragma once
// A hub repository id with its kind.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform::json {
class Value;
}

namespace hub {

enum class RepoType { models, datasets, spaces };

std::string_view rawValue(RepoType type);
// Exact, case-sensitive: "models", "datasets", "spaces".
std::optional<RepoType> repoTypeFromRawValue(std::string_view text);

struct Repo {
  std::string id;
  RepoType type = RepoType::models;

  friend bool operator==(const Repo&, const Repo&) = default;
};

// A Repo document that is not {"id": text, "type": "models"|"datasets"|"spaces"}.
class RepoDecodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// {"id": ..., "type": ...}, in that order.
platform::json::Value encodeRepo(const Repo& repo);
// Throws RepoDecodingError.
Repo decodeRepo(const platform::json::Value& document);

}  // namespace hub

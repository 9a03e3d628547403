#pragma once
// A hub repository id with its kind.

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace hub

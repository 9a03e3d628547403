#pragma once
// Maps the "model_type" of a config.json to the creators that build a model
// (the registry's product) from the file's bytes. A type holds a list of
// creators tried in registration order by their match test; the first that
// accepts builds the model, its error included. Calls run one at a time, the
// creator inside, so a creator must not call back into its registry.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Libraries/OrvaneCommon/ModelFactoryError.h"

namespace orvane {

template <class Product>
class ModelTypeRegistry {
 public:
  using Creator = std::function<std::shared_ptr<Product>(std::string_view configuration)>;
  using Matcher = std::function<bool(std::string_view configuration)>;

  ModelTypeRegistry() = default;
  // Each type gets one creator that accepts every configuration.
  explicit ModelTypeRegistry(const std::map<std::string, Creator>& creators) {
    for (const auto& [type, creator] : creators) creators_[type] = {CreatorEntry{acceptAll(), creator}};
  }
  ModelTypeRegistry(const ModelTypeRegistry&) = delete;
  ModelTypeRegistry& operator=(const ModelTypeRegistry&) = delete;

  // Replaces the type's whole list by one creator that accepts everything.
  void registerModelType(const std::string& type, Creator creator) {
    std::lock_guard lock(executor_);
    creators_[type] = {CreatorEntry{acceptAll(), std::move(creator)}};
  }
  // Appends a creator with a match test to the type's list.
  void registerModelType(const std::string& type, Matcher matches, Creator creator) {
    std::lock_guard lock(executor_);
    creators_[type].push_back(CreatorEntry{std::move(matches), std::move(creator)});
  }

  // Throws ModelFactoryError::unsupportedModelType when the type is unknown
  // or no test accepts; a creator's own error passes unchanged.
  std::shared_ptr<Product> createModel(std::string_view configuration, const std::string& modelType) {
    std::lock_guard lock(executor_);
    auto it = creators_.find(modelType);
    if (it != creators_.end())
      for (const auto& entry : it->second)
        if (entry.matches(configuration)) return entry.create(configuration);
    throw ModelFactoryError::unsupportedModelType(modelType);
  }

  bool contains(const std::string& type) const {
    std::lock_guard lock(executor_);
    return creators_.contains(type);
  }

 private:
  struct CreatorEntry {
    Matcher matches;
    Creator create;
  };
  static Matcher acceptAll() {
    return [](std::string_view) { return true; };
  }

  mutable std::mutex executor_;
  std::unordered_map<std::string, std::vector<CreatorEntry>> creators_;
};

}  // namespace orvane

#pragma once
// A catalogue of known model configurations, looked up by name (the
// repository id, or parent/last of a directory). Subclasses only fill it.
// Every operation takes the catalogue's lock for its whole lookup or update.

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Libraries/OrvaneCommon/ModelConfiguration.h"

namespace orvane {

class AbstractModelRegistry {
 public:
  AbstractModelRegistry() = default;
  // The names must be distinct.
  explicit AbstractModelRegistry(const std::vector<ModelConfiguration>& modelConfigurations);
  virtual ~AbstractModelRegistry() = default;
  AbstractModelRegistry(const AbstractModelRegistry&) = delete;
  AbstractModelRegistry& operator=(const AbstractModelRegistry&) = delete;

  // In list order; a configuration replaces one stored under the same name.
  virtual void registerConfigurations(const std::vector<ModelConfiguration>& configurations);
  // The stored configuration, else a new (unstored) one for the repository
  // id `id` at revision "main" with every other field at its default.
  virtual ModelConfiguration configuration(const std::string& id) const;
  virtual bool contains(const std::string& id) const;
  // A snapshot, in no defined order.
  virtual std::vector<ModelConfiguration> models() const;

 private:
  mutable std::mutex lock_;
  std::unordered_map<std::string, ModelConfiguration> registry_;
};

}  // namespace orvane

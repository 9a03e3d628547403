/*
 * Stores configurations in a map keyed by name and answers lookups from it, building an unstored
 * fallback for unknown ids.
 */
#include "Libraries/OrvaneCommon/Registries/AbstractModelRegistry.h"

namespace orvane {

// No lock is taken because the object is not yet shared. When a name repeats, the last
// configuration in the list wins.
AbstractModelRegistry::AbstractModelRegistry(const std::vector<ModelConfiguration>& modelConfigurations) {
  registry_.reserve(modelConfigurations.size());
  for (const auto& c : modelConfigurations) registry_.insert_or_assign(c.name(), c);
}

void AbstractModelRegistry::registerConfigurations(const std::vector<ModelConfiguration>& configurations) {
  std::lock_guard lock(lock_);
  for (const auto& c : configurations) registry_.insert_or_assign(c.name(), c);
}

ModelConfiguration AbstractModelRegistry::configuration(const std::string& id) const {
  {
    std::lock_guard lock(lock_);
    // Returns a copy, made while the lock is held.
    if (auto it = registry_.find(id); it != registry_.end()) return it->second;
  }
  // Built after the lock is released. It is not stored, so contains(id) stays false.
  return ModelConfiguration(id, "main");
}

bool AbstractModelRegistry::contains(const std::string& id) const {
  std::lock_guard lock(lock_);
  return registry_.contains(id);
}

std::vector<ModelConfiguration> AbstractModelRegistry::models() const {
  std::lock_guard lock(lock_);
  std::vector<ModelConfiguration> out;
  out.reserve(registry_.size());
  // Copies taken under the lock, so later registrations do not change the result.
  for (const auto& [name, c] : registry_) out.push_back(c);
  return out;
}

}  // namespace orvane

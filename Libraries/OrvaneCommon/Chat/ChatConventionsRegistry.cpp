/*
 * Implements the convention resolvers and the registry that consults them. The base resolver
 * answers absent to both questions. The DeepSeek-R1 resolver recognises reasoning models by a
 * substring test on the lower-cased id. The registry keeps resolvers in registration order under a
 * mutex. Each query copies them reversed while holding the lock, then asks each one with the lock
 * released and returns the first present answer.
 */
#include "Libraries/OrvaneCommon/Chat/ChatConventionsRegistry.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace orvane {

// Absent means no opinion, so the registry moves on to the next, older resolver.
std::optional<ToolCallFormat> ChatConventionsResolving::toolCallFormat(std::string_view, std::string_view) const {
  return std::nullopt;
}

std::optional<ReasoningConfig> ChatConventionsResolving::reasoningConfig(std::string_view, std::string_view) const {
  return std::nullopt;
}

std::optional<ReasoningConfig> DeepSeekR1ConventionsResolver::reasoningConfig(std::string_view modelId,
                                                                              std::string_view) const {
  std::string id(modelId);
  // Lower-cases byte by byte through unsigned char so tolower receives a valid argument; for
  // example, "Org/DeepSeek-R1-Distill-7B" becomes "org/deepseek-r1-distill-7b" and matches both
  // tests.
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
  if (id.find("deepseek-r1") != std::string::npos || id.find("r1-distill") != std::string::npos) {
    return ReasoningConfig::alwaysOnThinking();
  }
  return std::nullopt;
}

ChatConventionsRegistry::ChatConventionsRegistry(std::vector<Resolver> resolvers) {
  for (Resolver& resolver : resolvers) {
    // Null resolvers are dropped here, as in registerResolver, so the query loops can dereference
    // every entry. No lock is taken because the object is still being built.
    if (resolver) resolvers_.push_back(std::move(resolver));
  }
}

ChatConventionsRegistry& ChatConventionsRegistry::shared() {
  // A function-local static, built once on first call. The DeepSeek-R1 resolver is the oldest
  // entry, so every later registration is asked before it.
  static ChatConventionsRegistry registry({std::make_shared<DeepSeekR1ConventionsResolver>()});
  return registry;
}

void ChatConventionsRegistry::registerResolver(Resolver resolver) {
  if (!resolver) return;
  std::lock_guard<std::mutex> guard(lock_);
  resolvers_.push_back(std::move(resolver));
}

std::vector<ChatConventionsRegistry::Resolver> ChatConventionsRegistry::newestFirst() const {
  std::lock_guard<std::mutex> guard(lock_);
  // A copy taken under the lock, so a resolver registered while a query runs is not seen by that
  // query.
  return {resolvers_.rbegin(), resolvers_.rend()};
}

std::optional<ToolCallFormat> ChatConventionsRegistry::toolCallFormat(std::string_view modelId,
                                                                      std::string_view modelType) const {
  for (const Resolver& resolver : newestFirst()) {
    // Stops at the first present answer; an absent answer falls through to the next older
    // resolver.
    if (std::optional<ToolCallFormat> format = resolver->toolCallFormat(modelId, modelType)) return format;
  }
  return std::nullopt;
}

std::optional<ReasoningConfig> ChatConventionsRegistry::reasoningConfig(std::string_view modelId,
                                                                        std::string_view modelType) const {
  for (const Resolver& resolver : newestFirst()) {
    if (std::optional<ReasoningConfig> config = resolver->reasoningConfig(modelId, modelType)) return config;
  }
  return std::nullopt;
}

}  // namespace orvane

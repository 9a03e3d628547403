#pragma once
// Chat conventions that follow from a model's identity rather than its
// architecture (such as a distilled reasoning model on a plain decoder): the
// tool-call format and the reasoning markers. Resolvers registered later are
// asked first; the first answer wins.

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "Libraries/OrvaneCommon/ReasoningConfig.h"
#include "Libraries/OrvaneCommon/ToolCallFormat.h"

namespace orvane {

// Answers depend only on the two arguments; both default to absent.
class ChatConventionsResolving {
 public:
  virtual ~ChatConventionsResolving() = default;
  virtual std::optional<ToolCallFormat> toolCallFormat(std::string_view modelId, std::string_view modelType) const;
  virtual std::optional<ReasoningConfig> reasoningConfig(std::string_view modelId, std::string_view modelType) const;
};

// Always-on think tags for ids holding "deepseek-r1" or "r1-distill" in any letter case.
class DeepSeekR1ConventionsResolver : public ChatConventionsResolving {
 public:
  std::optional<ReasoningConfig> reasoningConfig(std::string_view modelId, std::string_view modelType) const override;
};

class ChatConventionsRegistry {
 public:
  using Resolver = std::shared_ptr<const ChatConventionsResolving>;

  explicit ChatConventionsRegistry(std::vector<Resolver> resolvers = {});
  // Made on first use with the DeepSeek-R1 resolver.
  static ChatConventionsRegistry& shared();

  void registerResolver(Resolver resolver);

  // Resolvers are asked outside the lock, newest first, so one may use the registry itself.
  std::optional<ToolCallFormat> toolCallFormat(std::string_view modelId, std::string_view modelType) const;
  std::optional<ReasoningConfig> reasoningConfig(std::string_view modelId, std::string_view modelType) const;

 private:
  std::vector<Resolver> newestFirst() const;

  mutable std::mutex lock_;
  std::vector<Resolver> resolvers_;
};

}  // namespace orvane

/*
 * Tests the registry that answers, per model id and model type, a tool-call format and a reasoning
 * configuration by asking its resolvers. An empty registry answers nothing. The DeepSeek R1
 * resolver answers reasoning from the id alone. Resolvers registered later are asked first, and an
 * absent answer falls through to earlier ones. A resolver may call back into the registry while it
 * is being asked.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "Libraries/OrvaneCommon/Chat/ChatConventionsRegistry.h"
#include "Libraries/OrvaneCommon/Tool/ToolCallFormat.h"

using namespace orvane;

namespace {

// Answers the same tool-call format for every id and type. It leaves reasoningConfig to the base
// class, which the test at 486 shows answers absent, so reasoning questions fall through to
// earlier resolvers.
struct FixedFormat : ChatConventionsResolving {
  explicit FixedFormat(ToolCallFormat format) : format(format) {}
  std::optional<ToolCallFormat> toolCallFormat(std::string_view, std::string_view) const override { return format; }
  ToolCallFormat format;
};

}  // namespace

TEST(ChatConventions, EmptyRegistryAnswersNothing) {
  const ChatConventionsRegistry registry;
  EXPECT_FALSE(registry.toolCallFormat("mlx-community/DeepSeek-R1-4bit", "qwen2"));
  EXPECT_FALSE(registry.reasoningConfig("mlx-community/DeepSeek-R1-4bit", "qwen2"));
}

// Each id is asked with three model types, the empty one included, and the expected answer is the
// same for all three, so only the id decides. This resolver never supplies a tool-call format.
TEST(ChatConventions, DeepSeekR1IdsAlwaysThink) {
  const ChatConventionsRegistry registry({std::make_shared<DeepSeekR1ConventionsResolver>()});
  struct Case {
    const char* id;
    bool thinks;
  };
  for (const Case& c : {Case{"mlx-community/DeepSeek-R1-4bit", true},
                        Case{"mlx-community/DeepSeek-R1-Distill-Qwen-7B-4bit", true},
                        Case{"someone/Qwen-R1-DISTILL-1.5B", true}, Case{"deepseek-ai/DeepSeek-V3", false},
                        Case{"mlx-community/Qwen3-4B-4bit", false}, Case{"r1distill", false}}) {
    for (const char* type : {"qwen2", "llama", ""}) {
      const std::optional<ReasoningConfig> config = registry.reasoningConfig(c.id, type);
      EXPECT_EQ(config.has_value(), c.thinks) << c.id;
      if (config) EXPECT_EQ(*config, ReasoningConfig::alwaysOnThinking());
      EXPECT_FALSE(registry.toolCallFormat(c.id, type)) << c.id;
    }
  }
  EXPECT_EQ(ReasoningConfig::alwaysOnThinking().startDelimiter, "<think>");
}

// The FixedFormat registered second wins for tool calls. It answers nothing for reasoning, so that
// question still reaches the R1 resolver. A third registration then overrides the second in the
// same way.
TEST(ChatConventions, LaterResolversWinAndAbsentAnswersFallThrough) {
  ChatConventionsRegistry registry({std::make_shared<DeepSeekR1ConventionsResolver>()});
  registry.registerResolver(std::make_shared<FixedFormat>(ToolCallFormat::json));
  EXPECT_EQ(registry.toolCallFormat("any", "llama"), ToolCallFormat::json);
  EXPECT_TRUE(registry.reasoningConfig("x/DeepSeek-R1", "llama"));  // the new resolver answers absent
  registry.registerResolver(std::make_shared<FixedFormat>(ToolCallFormat::mistral));
  EXPECT_EQ(registry.toolCallFormat("any", "llama"), ToolCallFormat::mistral);
}

// shared() is one registry for the whole process, and it already holds the R1 resolver: an R1 id
// thinks and a Llama id does not.
TEST(ChatConventions, SharedRegistryStartsWithDeepSeekR1) {
  EXPECT_TRUE(ChatConventionsRegistry::shared().reasoningConfig("mlx-community/DeepSeek-R1-4bit", "qwen2"));
  EXPECT_FALSE(ChatConventionsRegistry::shared().reasoningConfig("mlx-community/Llama-3.2-1B", "llama"));
}

// A resolver may use the registry while it is asked: the lock is not held then.
TEST(ChatConventions, ResolversRunOutsideTheLock) {
  // From inside its own query, this resolver registers a new resolver and queries again. If the
  // registry held its lock while asking, that would block or fail. The inner query asks the newest
  // resolver first, FixedFormat lfm2, so "inner" never reaches the glm4 branch and the outer call
  // returns lfm2.
  struct Reentrant : ChatConventionsResolving {
    ChatConventionsRegistry* registry = nullptr;
    std::optional<ToolCallFormat> toolCallFormat(std::string_view id, std::string_view type) const override {
      if (id == "inner") return ToolCallFormat::glm4;
      registry->registerResolver(std::make_shared<FixedFormat>(ToolCallFormat::lfm2));
      return registry->toolCallFormat("inner", type);
    }
  };
  ChatConventionsRegistry registry;
  auto resolver = std::make_shared<Reentrant>();
  resolver->registry = &registry;
  registry.registerResolver(resolver);
  EXPECT_EQ(registry.toolCallFormat("outer", "t"), ToolCallFormat::lfm2);
}

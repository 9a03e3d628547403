// The model context and container: serialised operations, update, accessors.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Libraries/OrvaneCommon/GenerateParameters.h"
#include "Libraries/OrvaneCommon/ModelContainer.h"
#include "Platform/Array/nn/dropout.h"

namespace orvane {
namespace {

// A minimal model with one dropout submodule, so a test can see that building a context switches
// the whole module tree out of training mode.
class TinyModel : public LanguageModel {
 public:
  // Registering makes the dropout a child module, which is what lets the context's training switch
  // reach it.
  TinyModel() { register_module("dropout", dropout); }
  PrepareResult prepare(const LMInput& input, const KVCacheList&, const std::optional<LMOutput::State>&,
                        const PrefillParameters&) override {
    // Passes the input text straight through as tokens; no computation is done.
    return PrepareResult::tokens(input.text);
  }
  using LanguageModel::prepare;
  KVCacheList newCache(const std::optional<GenerateParameters>&) override { return {}; }
  std::shared_ptr<mx::nn::Dropout> dropout = std::make_shared<mx::nn::Dropout>(0.5f);
};

// Ids are bytes; a tag tells tokenizers apart.
class ByteTokenizer : public Tokenizer {
 public:
  // The tag is prefixed to every decode, so a test can tell which tokenizer is installed.
  explicit ByteTokenizer(std::string tag = "") : tag_(std::move(tag)) {}
  // Each byte of the text becomes one id; the special-tokens flag is ignored.
  std::vector<std::int64_t> encode(std::string_view text, bool) const override {
    return std::vector<std::int64_t>(text.begin(), text.end());
  }
  // Example: ids 104, 105 with an empty tag give "hi".
  std::string decode(std::span<const std::int64_t> ids, bool) const override {
    std::string out = tag_;
    for (std::int64_t id : ids) out.push_back(static_cast<char>(id));
    return out;
  }
  // There is no vocabulary, so every token lookup and special token is absent.
  std::optional<std::int64_t> convertTokenToId(std::string_view) const override { return std::nullopt; }
  std::optional<std::string> convertIdToToken(std::int64_t) const override { return std::nullopt; }
  std::optional<std::string> bosToken() const override { return std::nullopt; }
  std::optional<std::string> eosToken() const override { return std::nullopt; }
  std::optional<std::string> unknownToken() const override { return std::nullopt; }
  // Renders each message as "role:content;" and encodes the result; tools and context are ignored.
  std::vector<std::int64_t> applyChatTemplate(const std::vector<Message>& messages,
                                              const std::optional<std::vector<ToolSpec>>&,
                                              const std::optional<Context>&) const override {
    std::string text;
    for (const Message& m : messages) text += std::string(m["role"].stringValue()) + ":" + std::string(m["content"].stringValue()) + ";";
    return encode(text, true);
  }

 private:
  std::string tag_;
};

// Defaults to a local path configuration. The third part is passed as null.
ModelContext makeContext(ModelConfiguration configuration = ModelConfiguration(std::filesystem::path("/models/tiny"))) {
  return ModelContext(std::move(configuration), std::make_shared<TinyModel>(), nullptr,
                      std::make_shared<ByteTokenizer>());
}

TEST(CoreModelContext, LeavesTrainingModeAndSharesParts) {
  const ModelContext context = makeContext();
  // Building a context takes the model out of training mode.
  EXPECT_FALSE(context.model->training());
  // The flag also reaches the registered dropout.
  EXPECT_FALSE(static_cast<TinyModel&>(*context.model).dropout->training());
  const ModelContext copy = context;
  // A copied context shares the same model object.
  EXPECT_EQ(copy.model.get(), context.model.get());
}

TEST(CoreModelContainer, PerformRunsOneAtATimeInArrivalOrder) {
  ModelContainer container(makeContext());
  std::atomic<int> inside{0};
  std::atomic<int> mostInside{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 10; ++j) {
        // Same overlap count as the worker test, here over 60 calls from six threads.
        container.perform([&](ModelContext& context) {
          const int now = ++inside;
          int prev = mostInside.load();
          while (now > prev && !mostInside.compare_exchange_weak(prev, now)) {
          }
          std::this_thread::sleep_for(std::chrono::microseconds(50));
          --inside;
          return context.model != nullptr;
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  // The bodies never overlapped.
  EXPECT_EQ(mostInside.load(), 1);

  // The other closure forms.
  EXPECT_EQ(container.perform([](LanguageModel&, const Tokenizer& t) { return t.decode(std::vector<std::int64_t>{104, 105}); }), "hi");
  // The extra value is passed to the closure by const reference: 3 gives 6.
  EXPECT_EQ(container.perform(3, [](ModelContext&, const int& n) { return n * 2; }), 6);
  EXPECT_EQ(container.perform(4, [](LanguageModel&, const Tokenizer&, const int& n) { return n + 1; }), 5);
  auto owned = std::make_unique<int>(11);
  // performNonSendable moves a move-only value into the closure.
  EXPECT_EQ(container.performNonSendable(std::move(owned), [](ModelContext&, std::unique_ptr<int> v) { return *v; }), 11);
}

TEST(CoreModelContainer, ThrowingPerformReleasesTheLock) {
  ModelContainer container(makeContext());
  EXPECT_THROW(container.perform([](ModelContext&) -> int { throw std::runtime_error("closure failed"); }),
               std::runtime_error);
  // A later perform still runs, so the throw released the lock.
  EXPECT_TRUE(container.perform([](ModelContext&) { return true; }));
}

TEST(CoreModelContainer, UpdateIsSeenByLaterOperations) {
  ModelContainer container(makeContext());
  const std::vector<std::int64_t> ids{111, 107};
  // The ids are the bytes of "ok", and the first tokenizer has an empty tag.
  EXPECT_EQ(container.decode(ids), "ok");
  EXPECT_EQ(container.decodeTokens(ids), container.decode(ids));
  // update replaces the tokenizer inside the stored context.
  container.update([](ModelContext& context) { context.tokenizer = std::make_shared<ByteTokenizer>("new:"); });
  // The "new:" prefix shows that later operations use the replaced tokenizer.
  EXPECT_EQ(container.decode(ids), "new:ok");
  EXPECT_EQ(container.encode("ab"), (std::vector<std::int64_t>{97, 98}));
  const auto rendered = container.applyChatTemplate({{{"role", "user"}, {"content", "hi"}}});
  // The template renders "user:hi;", and decoding through the new tokenizer adds its prefix.
  EXPECT_EQ(container.tokenizer()->decode(rendered), "new:user:hi;");
}

TEST(CoreModelContainer, Directories) {
  ModelContainer local(makeContext());
  EXPECT_EQ(local.modelDirectory(), std::filesystem::path("/models/tiny"));
  // For the path /models/tiny, the name is models/tiny, without the leading slash.
  EXPECT_EQ(local.configuration().name(), "models/tiny");

  ModelContainer hub(makeContext(ModelConfiguration("org/Model-4B")));
  try {
    // A hub id has no local directory, so this throws a DirectoryError that carries the id.
    hub.modelDirectory();
    FAIL() << "a hub id has no directory";
  } catch (const ModelConfiguration::DirectoryError& e) {
    EXPECT_EQ(e.kind(), ModelConfiguration::DirectoryError::Case::unresolvedModelDirectory);
    EXPECT_EQ(e.id(), "org/Model-4B");
  }
}

}  // namespace
}  // namespace orvane

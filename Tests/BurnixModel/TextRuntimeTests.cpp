// The pieces the text engine hands to the runtime, in process: the mask, the
// tokenizer bridge, the refusing downloader, a failing token loop, and the
// order of overlapping loads.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <condition_variable>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "BurnixModel/Engine.h"
#include "BurnixModel/TextRuntime.h"
#include "BurnixModel/TokenLoopStream.h"
#include "Libraries/OrvaneCommon/Generation/TokenIterator.h"
#include "Libraries/OrvaneCommon/ModelConfiguration.h"
#include "Libraries/OrvaneCommon/Tool/ToolCallPolicy.h"
#include "Platform/Array/ops.h"
#include "Platform/Concurrency/Task.h"
#include "Tests/BurnixModel/TinyModels.h"

using namespace burnix;
using namespace burnix::testing;

namespace {

// Converts to float32 first, so bfloat16 and float16 arrays can be read as floats.
std::vector<float> values(const mx::array& a) {
  mx::array f = mx::astype(a, mx::float32);
  return std::vector<float>(f.data<float>(), f.data<float>() + f.size());
}

TEST(SuppressedTokens, MasksIdsInsideTheWidthOnEveryRowAndSkipsTheRest) {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> data = {0, 1, 2, 3, 4, 5, 6, 7};
  for (mx::Dtype dtype : {mx::float32, mx::bfloat16, mx::float16}) {
    mx::array logits = mx::astype(mx::array(data.data(), {2, 4}, mx::float32), dtype);
    // On a width of 4, ids 3 and 1 are masked in both rows, while 4, 1000 and −1 fall outside and
    // are skipped; row 0,1,2,3 becomes 0,−inf,2,−inf.
    mx::array out = SuppressedTokens({3, 4, 1000, -1, 1}).process(logits);
    // Masking keeps the input dtype.
    EXPECT_EQ(out.dtype(), dtype);
    EXPECT_EQ(values(out), (std::vector<float>{0, -inf, 2, -inf, 4, -inf, 6, -inf}));
  }
  mx::array logits = mx::array(data.data(), {1, 8}, mx::float32);
  EXPECT_EQ(values(SuppressedTokens({}).process(logits)), data);
  // Ids 8 and 9 on a width of 8 are out of range, so nothing changes.
  EXPECT_EQ(values(SuppressedTokens({8, 9}).process(logits)), data);  // all outside: unchanged
  auto copy = SuppressedTokens({2}).copy();
  // A copy carries the same id list.
  EXPECT_EQ(dynamic_cast<SuppressedTokens&>(*copy).ids(), (std::vector<std::int32_t>{2}));
}

TEST(NoDownloads, RefusesEveryDownload) {
  NoDownloads downloads;
  try {
    downloads.download("org/model", "main", {"*.json"}, false, [](const orvane::Progress&) {});
    FAIL();
  } catch (const ServiceError& error) {
    EXPECT_STREQ(error.what(), "BurnixModel only loads models that are already downloaded.");
  }
}

class Folder : public ::testing::Test {
 protected:
  // A fresh temporary directory for each test, removed in TearDown.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "burnix-runtime-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(pattern.data()));
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(Folder, TheBridgeForwardsAndTurnsAMissingTemplateIntoTheRuntimeError) {
  writeTokenizer(dir);
  auto tokenizer = TransformersLoader().load(dir);
  // Character-level tokenizer: each id is the character's code.
  EXPECT_EQ(tokenizer->encode("hi", true), (std::vector<std::int64_t>{'h', 'i'}));
  EXPECT_EQ(tokenizer->decode(std::vector<std::int64_t>{'o', 'k'}, false), "ok");
  EXPECT_EQ(tokenizer->convertTokenToId("<|channel>"), kChannelOpen);
  EXPECT_EQ(tokenizer->convertTokenToId("<channel|>"), kChannelClose);
  EXPECT_EQ(tokenizer->convertIdToToken(kEnd), "<|end|>");
  EXPECT_EQ(tokenizer->eosToken(), "<|end|>");
  EXPECT_EQ(tokenizer->unknownToken(), "<unk>");
  using platform::json::Value;
  const std::vector<Value> messages = {Value::object({{"role", Value("user")}, {"content", Value("x")}})};
  // enable_thinking false renders the "(no thinking)" line seen in the decoded prompt.
  auto rendered = tokenizer->applyChatTemplate(messages, std::nullopt,
                                               Value::object({{"enable_thinking", Value(false)}}));
  EXPECT_EQ(tokenizer->decode(rendered, false), "[user]x\n(no thinking)\n[assistant]");

  // Without a template: the runtime's own error, which the input processor
  // answers with its plain-text prompt.
  std::ofstream(dir / "tokenizer_config.json") << R"({"tokenizer_class": "PreTrainedTokenizerFast"})";
  auto plain = TransformersLoader().load(dir);
  // With no template, the bridge raises orvane::TokenizerError.
  EXPECT_THROW(plain->applyChatTemplate(messages, std::nullopt, std::nullopt), orvane::TokenizerError);
}

// Returns the scripted tokens, then fails.
class FailingIterator final : public orvane::TokenIteratorProtocol {
 public:
  explicit FailingIterator(std::vector<std::int64_t> tokens) : tokens_(std::move(tokens)) {}
  // Yields the scripted tokens in order, then throws on the next call; it never returns nullopt.
  std::optional<std::int64_t> next() override {
    if (count_ == tokens_.size()) throw std::runtime_error("The model step failed.");
    return tokens_[count_++];
  }
  std::optional<std::int64_t> maxTokens() const override { return 100; }
  std::int64_t tokenCount() const override { return std::int64_t(count_); }
  double promptPrefillTime() const override { return 0; }

 private:
  std::vector<std::int64_t> tokens_;
  size_t count_ = 0;
};

class OneStreamContainer final : public LanguageModelContainer {
 public:
  // Called once for each generate, so each generation gets a new stream.
  std::function<std::unique_ptr<GenerationStream>()> make;
  std::unique_ptr<GenerationStream> generate(const std::string&, const std::string&, std::int64_t) override {
    return make();
  }
};

class MapLoader final : public LanguageModelLoader {
 public:
  std::map<std::string, std::shared_ptr<LanguageModelContainer>> models;
  std::shared_ptr<LanguageModelContainer> load(const std::string& directory, const std::set<std::string>&) override {
    auto it = models.find(directory);
    // An unknown directory fails with a ServiceError naming it.
    if (it == models.end()) throw ServiceError("no model at " + directory);
    return it->second;
  }
};

TEST_F(Folder, AFailingTokenLoopReachesTheCallerAsItsError) {
  writeTokenizer(dir);
  std::shared_ptr<const orvane::Tokenizer> tokenizer = TransformersLoader().load(dir);
  auto container = std::make_shared<OneStreamContainer>();
  // Each stream runs the token loop over the failing iterator, which yields 'h' and 'i' before
  // throwing.
  container->make = [&] {
    return startTokenLoop(3, orvane::ModelConfiguration(dir), tokenizer,
                          std::make_unique<FailingIterator>(std::vector<std::int64_t>{'h', 'i'}),
                          orvane::ToolCallPolicy::standard());
  };
  auto loader = std::make_shared<MapLoader>();
  loader->models["/m"] = container;
  Engine engine(loader);
  engine.load("/m", {});
  std::string seen;
  try {
    engine.generate("", "x", 10, [&](const std::string& text) { seen = text; }, platform::CancellationToken());
    FAIL() << "a failed step answered as a success";
  } catch (const std::runtime_error& error) {
    // The iterator's own message reaches the caller.
    EXPECT_STREQ(error.what(), "The model step failed.");
  }
  // The text streamed before the failure was still delivered.
  EXPECT_EQ(seen, "hi");
}

// Answers each load when the test lets it go.
class GatedLoader final : public LanguageModelLoader {
 public:
  std::map<std::string, std::shared_ptr<LanguageModelContainer>> models;
  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::string> released;

  // Records the directory and wakes every blocked load, each of which rechecks its own directory.
  void release(const std::string& directory) {
    std::lock_guard lock(mutex);
    released.insert(directory);
    changed.notify_all();
  }
  std::shared_ptr<LanguageModelContainer> load(const std::string& directory, const std::set<std::string>&) override {
    std::unique_lock lock(mutex);
    // Blocks until this directory is released; models.at then throws std::out_of_range for any
    // directory not in the map, such as "/missing".
    changed.wait(lock, [&] { return released.count(directory) != 0; });
    return models.at(directory);
  }
};

// A container whose every generation writes its name once.
std::shared_ptr<LanguageModelContainer> named(const std::string& name) {
  class Named final : public LanguageModelContainer {
   public:
    explicit Named(std::string name) : name_(std::move(name)) {}
    std::unique_ptr<GenerationStream> generate(const std::string&, const std::string&, std::int64_t) override {
      class Once final : public GenerationStream {
       public:
        explicit Once(std::string text) : text_(std::move(text)) {}
        // Yields one chunk holding the name, then ends.
        std::optional<GenerationEvent> next() override {
          if (done_) return std::nullopt;
          done_ = true;
          return GenerationChunk{text_};
        }

       private:
        std::string text_;
        bool done_ = false;
      };
      return std::make_unique<Once>(name_);
    }

   private:
    std::string name_;
  };
  return std::make_shared<Named>(name);
}

TEST(EngineLoads, TheLoadAskedForLastStaysWhateverOrderTheyFinishIn) {
  struct Case {
    const char* name;
    // Tickets are taken in this order on the test thread, before each load starts.
    std::vector<std::string> asked;     // in ticket order
    std::vector<std::string> finished;  // release order
    std::string loaded;
  };
  const Case cases[] = {
      {"later finishes first", {"/a", "/b"}, {"/b", "/a"}, "b"},
      {"in order", {"/a", "/b"}, {"/a", "/b"}, "b"},
      {"a later failure keeps the earlier", {"/a", "/missing"}, {"/missing", "/a"}, "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto loader = std::make_shared<GatedLoader>();
    loader->models["/a"] = named("a");
    loader->models["/b"] = named("b");
    Engine engine(loader);
    std::vector<std::future<void>> loads;
    for (const std::string& directory : c.asked) {
      Engine::LoadTicket ticket = engine.takeLoadTicket();
      // The ticket is captured by value, so each load keeps the place it was given.
      loads.push_back(std::async(std::launch::async, [&engine, &loader, directory, ticket] {
        try {
          engine.load(directory, {}, ticket);
        } catch (const std::exception&) {
        }
      }));
    }
    // Releases one load at a time and waits for it to finish before releasing the next, fixing the
    // order they complete in.
    for (const std::string& directory : c.finished) {
      loader->release(directory);  // "/missing" then fails: no model there
      for (size_t i = 0; i < c.asked.size(); ++i)
        if (c.asked[i] == directory) loads[i].wait();
    }
    // With the name-writing containers, the generated text shows which model is loaded.
    EXPECT_EQ(engine.generate("", "", 1, {}, platform::CancellationToken()).text, c.loaded);
  }
}

TEST(EngineLoads, AskingAgainForTheLoadedModelOutranksAnEarlierLoadStillRunning) {
  auto loader = std::make_shared<GatedLoader>();
  loader->models["/a"] = named("a");
  loader->models["/b"] = named("b");
  Engine engine(loader);
  loader->release("/a");
  engine.load("/a", {});
  // Taken before the reload of /a, so the /b load holds the older ticket.
  Engine::LoadTicket first = engine.takeLoadTicket();
  auto slow = std::async(std::launch::async, [&] { engine.load("/b", {}, first); });
  // The newer ticket, for the model already loaded, must outrank the /b load still blocked in the
  // loader.
  engine.load("/a", {}, engine.takeLoadTicket());  // already loaded: returns at once
  loader->release("/b");
  slow.wait();
  // /b finished last but held the older ticket, so /a stays.
  EXPECT_EQ(engine.generate("", "", 1, {}, platform::CancellationToken()).text, "a");
}

}  // namespace

// The host, the text engine and the speaker in process, over stand-in models
// whose streams the tests drive.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "BurnixModel/Engine.h"
#include "BurnixModel/ModelHost.h"
#include "BurnixModel/Speaker.h"
#include "Platform/Concurrency/Task.h"

namespace {

using namespace burnix;
using namespace std::chrono_literals;

// A stream whose events a test releases one by one (or all at once).
class ScriptedStream final : public GenerationStream {
 public:
  // The test and the stream share this state under its mutex. In gated mode each next() call
  // consumes one release credit, including the final call that finds the queue empty. So a
  // four-event script needs five credits to reach its end, and release(10) is more than enough.
  struct Script {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<GenerationEvent> events;
    bool ended = false;
    bool gated = false;  // when gated, next() waits for release()
    int released = 0;

    void release(int n = 1) {
      std::lock_guard lock(mutex);
      released += n;
      changed.notify_all();
    }
  };

  explicit ScriptedStream(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  // The stream blocks only when gated, then takes one credit before looking at the queue. It
  // returns nullopt once the queue is empty, and the consumer reads that as the end of the stream.
  std::optional<GenerationEvent> next() override {
    std::unique_lock lock(script_->mutex);
    if (script_->gated) {
      script_->changed.wait(lock, [&] { return script_->released > 0; });
      --script_->released;
    }
    if (script_->events.empty()) return std::nullopt;
    GenerationEvent event = std::move(script_->events.front());
    script_->events.pop_front();
    return event;
  }

 private:
  std::shared_ptr<Script> script_;
};

// generate records each (system, user, maxTokens) request. It hands out the next script queued
// under that user text, or under the "" key when that user never had a queue.
class FakeContainer final : public LanguageModelContainer {
 public:
  std::mutex mutex;
  // Per user text, the scripts of its generate calls in order.
  std::map<std::string, std::deque<std::shared_ptr<ScriptedStream::Script>>> scripts;
  std::vector<std::tuple<std::string, std::string, std::int64_t>> requests;

  // Scripts added without a user go to the "" queue, which serves any user text that has no key of
  // its own. The returned script lets a test release gated events.
  std::shared_ptr<ScriptedStream::Script> add(std::vector<GenerationEvent> events, bool gated = false,
                                              const std::string& user = "") {
    auto script = std::make_shared<ScriptedStream::Script>();
    script->events.assign(events.begin(), events.end());
    script->gated = gated;
    std::lock_guard lock(mutex);
    scripts[user].push_back(script);
    return script;
  }

  std::unique_ptr<GenerationStream> generate(const std::string& system, const std::string& user,
                                             std::int64_t maxTokens) override {
    std::lock_guard lock(mutex);
    requests.emplace_back(system, user, maxTokens);
    // The key stays in the map after its queue empties, so a user that once had its own queue
    // never falls back to "".
    auto& queue = scripts[scripts.count(user) ? user : ""];
    auto script = queue.front();
    queue.pop_front();
    return std::make_unique<ScriptedStream>(script);
  }
};

// Each load call is counted, even one that fails. Directories missing from containers throw
// ServiceError with a "cannot load" text, and a known directory returns the same shared container
// every time.
class FakeLoader final : public LanguageModelLoader {
 public:
  std::atomic<int> loads{0};
  std::map<std::string, std::shared_ptr<FakeContainer>> containers;  // directory -> model; others fail

  std::shared_ptr<LanguageModelContainer> load(const std::string& directory, const std::set<std::string>&) override {
    ++loads;
    auto it = containers.find(directory);
    if (it == containers.end()) throw ServiceError("cannot load " + directory);
    return it->second;
  }
};

// The tool call sits between the two chunks, and the tests expect it to add no text, giving "Hel"
// then "Hello". The info record supplies 5 prompt tokens, 2 generated tokens, 0.5 seconds and the
// truncation flag.
std::vector<GenerationEvent> helloEvents(bool byLength) {
  return {GenerationChunk{"Hel"}, GenerationToolCall{}, GenerationChunk{"lo"},
          GenerationInfo{5, 2, 0.5, byLength}};
}

platform::CancellationToken freshToken() { return platform::CancellationToken(); }

// Generating before any load throws ServiceError. A second load of the same directory with other
// EOS tokens does not call the loader again, so loads stays 1. A failed load of /m/b still leaves
// the /m/a model answering.
TEST(Engine, LoadsOnceAndKeepsTheModelWhenALaterLoadFails) {
  auto loader = std::make_shared<FakeLoader>();
  auto model = std::make_shared<FakeContainer>();
  loader->containers["/m/a"] = model;
  Engine engine(loader);
  EXPECT_THROW(engine.generate("", "x", 4, {}, freshToken()), ServiceError);
  engine.load("/m/a", {});
  engine.load("/m/a", {"<eos>"});
  EXPECT_EQ(loader->loads.load(), 1);
  EXPECT_THROW(engine.load("/m/b", {}), ServiceError);
  model->add(helloEvents(false));
  EXPECT_EQ(engine.generate("", "x", 4, {}, freshToken()).text, "Hello");
}

TEST(Engine, StreamsTheWholeTextAndFillsTheAnswer) {
  auto loader = std::make_shared<FakeLoader>();
  auto model = std::make_shared<FakeContainer>();
  loader->containers["/m"] = model;
  Engine engine(loader);
  engine.load("/m", {});
  // The loop runs once with each truncation flag. The callback receives the accumulated text after
  // each chunk, not the chunk alone.
  for (bool byLength : {true, false}) {
    model->add(helloEvents(byLength));
    std::vector<std::string> texts;
    ModelAnswer answer = engine.generate("sys", "user", 7, [&](const std::string& t) { texts.push_back(t); },
                                         freshToken());
    EXPECT_EQ(texts, (std::vector<std::string>{"Hel", "Hello"}));
    EXPECT_EQ(answer, (ModelAnswer{"Hello", 5, 2, 0.5, byLength}));
  }
  // A stream that ends without an info record gives zero counts, zero seconds and false for
  // truncation.
  model->add({GenerationChunk{"cut"}});  // no completion record
  EXPECT_EQ(engine.generate("", "", 1, {}, freshToken()), (ModelAnswer{"cut", 0, 0, 0, false}));
  // requests[0] is the first generate of the loop, so it carries the system text "sys" and a
  // maxTokens of 7.
  EXPECT_EQ(std::get<0>(model->requests[0]), "sys");
  EXPECT_EQ(std::get<2>(model->requests[0]), 7);
}

TEST(Engine, CancellationIsSeenAtTheNextEvent) {
  auto loader = std::make_shared<FakeLoader>();
  auto model = std::make_shared<FakeContainer>();
  loader->containers["/m"] = model;
  Engine engine(loader);
  engine.load("/m", {});
  model->add(helloEvents(false));
  platform::CancellationToken token;
  int calls = 0;
  // The token is cancelled inside the first chunk's callback. generate must throw
  // CancellationError instead of calling back a second time, so calls stays at 1.
  EXPECT_THROW(engine.generate("", "", 4, [&](const std::string&) { token.cancel(), ++calls; }, token),
               CancellationError);
  EXPECT_EQ(calls, 1);
}

class RecordingClient final : public ModelServiceClient {
 public:
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> texts;
  // The test reads texts under the same mutex it locks here.
  void produced(std::string text, std::string request) override {
    std::lock_guard lock(mutex);
    texts.emplace_back(std::move(text), std::move(request));
  }
};

struct Reply {
  std::optional<std::string> data, error;
};

// A reply block that hands its one call to a future.
std::pair<DataReply, std::future<Reply>> dataReply() {
  // The promise sits behind a shared_ptr so the lambda stays copyable, since std::promise is
  // move-only. A second call would make set_value throw std::future_error.
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  return {[promise](std::optional<std::string> data, std::optional<std::string> error) {
            promise->set_value({std::move(data), std::move(error)});
          },
          std::move(future)};
}

struct HostFixture : ::testing::Test {
  std::shared_ptr<FakeLoader> loader = std::make_shared<FakeLoader>();
  std::shared_ptr<FakeContainer> model = std::make_shared<FakeContainer>();
  std::shared_ptr<RecordingClient> client = std::make_shared<RecordingClient>();

  // Registers the model under /m and builds a host with the given client, which may be null. It
  // then blocks until the load callback reports no error, so the host is ready when returned.
  std::shared_ptr<ModelHost> loadedHost(std::shared_ptr<ModelServiceClient> withClient) {
    loader->containers["/m"] = model;
    auto host = std::make_shared<ModelHost>(std::move(withClient), loader);
    std::promise<std::optional<std::string>> loaded;
    host->load("/m", {}, [&](std::optional<std::string> error) { loaded.set_value(error); });
    EXPECT_EQ(loaded.get_future().get(), std::nullopt);
    return host;
  }
};

TEST_F(HostFixture, GenerateRepliesWithTheRecordAndStreamsToTheClient) {
  // The same model serves a host with a client and a host with none. Only the first run reaches
  // the RecordingClient, which is why texts holds exactly one pair per chunk of the first run.
  for (bool withClient : {true, false}) {
    auto host = loadedHost(withClient ? client : nullptr);
    model->add(helloEvents(true));
    auto [reply, answer] = dataReply();
    host->generate("r1", "", "hi", 4, reply);
    Reply r = answer.get();
    ASSERT_TRUE(r.data);
    EXPECT_FALSE(r.error);
    EXPECT_EQ(decodeModelAnswer(*r.data), (ModelAnswer{"Hello", 5, 2, 0.5, true}));
  }
  std::lock_guard lock(client->mutex);
  EXPECT_EQ(client->texts,
            (std::vector<std::pair<std::string, std::string>>{{"Hel", "r1"}, {"Hello", "r1"}}));
}

TEST_F(HostFixture, CancelRepliesWithNeitherDataNorError) {
  auto host = loadedHost(client);
  // In gated mode each event needs a release. The single release lets only the "Hel" chunk out
  // before cancel, and release(10) then lets the stream run to its end.
  auto script = model->add(helloEvents(false), /*gated=*/true);
  auto [reply, answer] = dataReply();
  host->generate("r", "", "hi", 4, reply);
  script->release();  // first chunk
  host->cancel("r");
  host->cancel("unknown");
  script->release(10);
  Reply r = answer.get();
  EXPECT_FALSE(r.data);
  EXPECT_FALSE(r.error);
}

// Both requests share the id "same" but have different user texts, so each gets its own script.
// The cancel comes only after the first request has replied.
TEST_F(HostFixture, AReusedIdStaysCancellableWhenTheEarlierRequestFinishesFirst) {
  auto host = loadedHost(client);
  auto first = model->add(helloEvents(false), /*gated=*/true, "one");
  auto second = model->add(helloEvents(false), /*gated=*/true, "two");
  auto [reply1, answer1] = dataReply();
  auto [reply2, answer2] = dataReply();
  host->generate("same", "", "one", 4, reply1);
  host->generate("same", "", "two", 4, reply2);
  first->release(10);  // the first request ends and must not remove the second's entry
  Reply r1 = answer1.get();
  EXPECT_TRUE(r1.data);
  host->cancel("same");
  second->release(10);
  Reply r2 = answer2.get();
  EXPECT_FALSE(r2.data) << "the second request was not cancelled";
  EXPECT_FALSE(r2.error);
}

// Without a load, generate replies with an error text. A load of an unregistered directory reports
// the loader's ServiceError message as its error.
TEST_F(HostFixture, ErrorsReachTheReplyAsText) {
  auto host = std::make_shared<ModelHost>(client, loader);
  auto [reply, answer] = dataReply();
  host->generate("r", "", "hi", 4, reply);
  Reply r = answer.get();
  EXPECT_FALSE(r.data);
  EXPECT_EQ(r.error, "The model is not loaded.");
  std::promise<std::optional<std::string>> loaded;
  host->load("/nowhere", {}, [&](std::optional<std::string> error) { loaded.set_value(error); });
  EXPECT_EQ(loaded.get_future().get(), "cannot load /nowhere");
}

// A speech backend whose model allocates memory on load.
class FakeSpeech final : public SpeechBackend {
 public:
  class Model final : public SpeechModel {
   public:
    // 32 << 20 is 33,554,432 bytes, each set to 1, so every loaded model holds that much written
    // memory.
    explicit Model(bool failing) : failing_(failing), weights_(32 << 20, 1) {}
    std::string synthesize(const std::string& text, const std::string&, float speed) override {
      if (failing_) throw ServiceError("synthesis failed");
      // The fake writes ten samples per text byte, each equal to the speed. For "hello" that is 50
      // samples, or 200 bytes at 4 bytes a sample.
      std::vector<float> samples(text.size() * 10, speed);
      return encodeSpeechSamples(samples.data(), samples.size());
    }
    int sampleRate() const override { return 24000; }

   private:
    bool failing_;
    std::vector<char> weights_;
  };

  std::atomic<int> loads{0};
  void preparePhonemizer(const std::string&) override {}
  // Each call counts as a load. "/missing" throws, and "/failing" yields a model whose synthesize
  // always throws.
  std::shared_ptr<SpeechModel> loadModel(const std::string& directory, const std::string&) override {
    ++loads;
    if (directory == "/missing") throw ServiceError("no model at /missing");
    return std::make_shared<Model>(directory == "/failing");
  }
};

TEST(Speaker, LoadsOnceMeasuresOnceAndUnloadsWhenIdle) {
  FakeSpeech backend;
  // By this test's timing, 300ms is the idle time before an unload and 20ms is the delay before
  // memory is measured.
  Speaker speaker(backend, 300ms, 20ms);
  std::string audio = speaker.speak("hello", "af", 2.0, "/a", "/cache");
  // 5 characters × 10 samples × 4 bytes gives 200.
  ASSERT_EQ(audio.size(), 5 * 10 * 4u);  // 4 bytes per sample
  EXPECT_EQ(decodeSpeechSamples(audio).front(), 2.0f);
  EXPECT_EQ(speaker.memory(), 0u);  // measured only after the settle delay
  std::this_thread::sleep_for(100ms);
  std::uint64_t measured = speaker.memory();
  EXPECT_GT(measured, 0u);
  speaker.speak("again", "af", 1.0, "/a", "/cache");
  EXPECT_EQ(backend.loads.load(), 1);
  // A different directory loads a second model, so loads becomes 2, yet the memory figure keeps
  // the first measurement.
  speaker.speak("other", "af", 1.0, "/b", "/cache");  // replaced, not measured again
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(backend.loads.load(), 2);
  EXPECT_EQ(speaker.memory(), measured);
  // The sleep of 500ms with no speak outlasts the 300ms idle time, so the model is unloaded and
  // the next speak on /b loads again.
  std::this_thread::sleep_for(500ms);  // idle past the unload
  EXPECT_EQ(speaker.memory(), 0u);
  speaker.speak("back", "af", 1.0, "/b", "/cache");
  EXPECT_EQ(backend.loads.load(), 3);
  EXPECT_THROW(speaker.speak("x", "af", 1.0, "/missing", "/cache"), ServiceError);
}

TEST(Speaker, AFailedSynthesisKeepsTheModelPastTheIdleTime) {
  FakeSpeech backend;
  // The 300ms sleep below is twice the 150ms idle time, which an armed unload would have used up.
  Speaker speaker(backend, 150ms, 10ms);
  EXPECT_THROW(speaker.speak("x", "af", 1.0, "/failing", "/cache"), ServiceError);
  std::this_thread::sleep_for(300ms);
  EXPECT_THROW(speaker.speak("x", "af", 1.0, "/failing", "/cache"), ServiceError);
  EXPECT_EQ(backend.loads.load(), 1);  // still loaded: no idle unload was armed
}

}  // namespace

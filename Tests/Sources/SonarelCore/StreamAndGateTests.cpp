/*
 * Tests the speech stream layer, GenerationGate and TTSGenerationCache. ScriptedModel overrides
 * generate and generateStream with a fixed event script run through startStreamTask. The base
 * class's derived streams (sample chunks, PCM buffers, the interval variant) can then be checked
 * for conversion, error passing and cancellation reaching the producer. The gate test checks
 * first-come order and removal of cancelled waiters; the cache test checks that bodies are
 * serialised, the cache is made once and bound to one model, and reset clears it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Platform/Array/ops.h"
#include "Platform/Concurrency/Task.h"
#include "Sources/SonarelCore/Cancellation.h"
#include "Sources/SonarelCore/SpeechGenerationModel.h"
#include "Sources/SonarelCore/TTSGenerationCache.h"

using namespace sonarel;
using namespace std::chrono_literals;

namespace {

// Emits token, audio(0..n), info, progress, audio for each chunk, then ends,
// fails, or waits for cancellation.
class ScriptedModel : public SpeechGenerationModel {
 public:
  enum class Ending { normal, failure, waitForCancel };
  Ending ending = Ending::normal;
  std::atomic<bool> taskCancelled{false};
  // The temperature is stored as a rounded integer times 100, so the atomic holds it and 0.33
  // compares exactly as 33.
  std::atomic<int> lastTemperatureTimes100{-1};
  using SpeechGenerationModel::generate;
  using SpeechGenerationModel::generateStream;

  std::int64_t sampleRate() const override { return 24000; }
  GenerateParameters defaultGenerationParameters() const override {
    GenerateParameters p;
    p.temperature = 0.33f;
    return p;
  }
  mx::array generate(const std::string&, const std::optional<std::string>&, std::optional<mx::array>,
                     const std::optional<std::string>&, const std::optional<std::string>&,
                     const GenerateParameters& p) override {
    lastTemperatureTimes100 = static_cast<int>(std::lround(p.temperature * 100));
    return mx::zeros({4}, mx::float32);
  }
  Stream<AudioGeneration> generateStream(const std::string&, const std::optional<std::string>&,
                                         std::optional<mx::array>, const std::optional<std::string>&,
                                         const std::optional<std::string>&, const GenerateParameters&) override {
    // The task holds only a weak pointer, so it doesn't keep the model alive, and it flags
    // taskCancelled only while the model still exists.
    auto weak = std::weak_ptr<ScriptedModel>(std::static_pointer_cast<ScriptedModel>(shared_from_this()));
    // The ending is copied when the stream starts, so later changes to ending don't affect a
    // running task.
    Ending e = ending;
    return startStreamTask<AudioGeneration>([weak, e](platform::Channel<AudioGeneration>& out,
                                                      const platform::CancellationToken& token) {
      out.yield(AudioGeneration::token(7));
      out.yield(AudioGeneration::audio(mx::array({0.5f, 0.25f})));
      out.yield(AudioGeneration::info(AudioGenerationInfo{}));
      out.yield(AudioGeneration::progress(0.5));
      out.yield(AudioGeneration::audio(mx::array({1.0f, 2.0f, 3.0f})));
      if (e == Ending::failure) throw AudioGenerationError::generationFailed("boom");
      if (e == Ending::waitForCancel) {
        while (!token.isCancelled()) std::this_thread::sleep_for(1ms);
        if (auto m = weak.lock()) m->taskCancelled = true;
        throw CancellationError();
      }
    });
  }
};

// Pulls until next() returns empty; an error raised by the producer escapes from next() and out of
// drain.
template <class T>
std::vector<T> drain(const Stream<T>& s) {
  std::vector<T> out;
  while (auto v = s->next()) out.push_back(std::move(*v));
  return out;
}

}  // namespace

TEST(SpeechStreams, DefaultsSamplesAndBuffers) {
  auto model = std::make_shared<ScriptedModel>();
  // Called with text only, generate uses defaultGenerationParameters, so it sees temperature 0.33.
  model->generate("hi");
  EXPECT_EQ(model->lastTemperatureTimes100, 33);

  auto chunks = drain(model->generateSamplesStream("hi"));
  // Only the two audio events become sample chunks; the token, info and progress events are
  // dropped.
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], (std::vector<float>{0.5f, 0.25f}));
  EXPECT_EQ(chunks[1], (std::vector<float>{1.0f, 2.0f, 3.0f}));

  auto buffers = drain(model->generatePCMBufferStream("hi"));
  ASSERT_EQ(buffers.size(), 2u);
  EXPECT_EQ(buffers[1].frameLength(), 3u);
  // Each buffer is mono at the model's 24000 Hz, with frame length and capacity equal to the
  // chunk's 3 samples.
  EXPECT_EQ(buffers[1].frameCapacity(), 3u);
  EXPECT_EQ(buffers[1].format(), AudioFormat::standard(24000, 1));
  EXPECT_FLOAT_EQ(buffers[1].floatChannelData(0)[2], 3.0f);

  // The interval variant gives the plain stream's events.
  auto events = drain(model->generateStream("hi", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                            model->defaultGenerationParameters(), 0.1));
  // All five scripted events arrive in order: the token first (tag 0) and the progress event
  // fourth (tag 3).
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].tag(), 0u);
  EXPECT_EQ(events[3].tag(), 3u);
}

TEST(SpeechStreams, ErrorsPassAndConsumersCancel) {
  auto model = std::make_shared<ScriptedModel>();
  model->ending = ScriptedModel::Ending::failure;
  auto samples = model->generateSamplesStream("hi");
  try {
    drain(samples);
    FAIL();
  } catch (const AudioGenerationError& e) {
    EXPECT_STREQ(e.what(), "Generation failed: boom");
  }
  EXPECT_THROW(drain(model->generatePCMBufferStream("hi")), AudioGenerationError);

  // For each derived stream, one element is read and then the stream is cancelled; the loop waits
  // up to about 2 seconds for the producer to notice.
  for (int kind = 0; kind < 2; ++kind) {
    model->ending = ScriptedModel::Ending::waitForCancel;
    model->taskCancelled = false;
    if (kind == 0) {
      auto s = model->generateSamplesStream("hi");
      ASSERT_TRUE(s->next());
      s->cancel();
    } else {
      auto s = model->generatePCMBufferStream("hi");
      ASSERT_TRUE(s->next());
      s->cancel();  // the buffer stream also stops its upstream
    }
    for (int i = 0; i < 2000 && !model->taskCancelled; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(model->taskCancelled) << kind;
  }
}

TEST(GenerationGate, ServesInOrderAndCancelsWaiters) {
  GenerationGate gate;
  // The test holds the gate first, so all three threads must queue.
  gate.acquire({});
  std::vector<int> order;
  std::mutex m;
  platform::CancellationToken middle;
  std::vector<std::thread> threads;
  std::atomic<int> cancelled{0};
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      try {
        gate.acquire(i == 1 ? middle : platform::CancellationToken());
        {
          std::lock_guard lock(m);
          order.push_back(i);
        }
        gate.release();
      } catch (const CancellationError&) {
        cancelled++;
      }
    });
    while (gate.waiterCount() < static_cast<std::size_t>(i + 1)) std::this_thread::sleep_for(1ms);
  }
  middle.cancel();
  while (gate.waiterCount() != 2) std::this_thread::sleep_for(1ms);
  gate.release();
  for (auto& t : threads) t.join();
  // Thread 0 and then thread 2 run, each releasing in turn; thread 1 only counts a
  // CancellationError.
  EXPECT_EQ(order, (std::vector<int>{0, 2}));
  EXPECT_EQ(cancelled, 1);
  EXPECT_FALSE(gate.isLocked());

  platform::CancellationToken already;
  already.cancel();
  // An already-cancelled token throws at once and leaves the gate unlocked.
  EXPECT_THROW(gate.acquire(already), CancellationError);
  EXPECT_FALSE(gate.isLocked());
}

TEST(TTSGenerationCache, SerialisesBindsModelAndResets) {
  TTSGenerationCache cache;
  auto modelA = std::make_shared<int>(1);
  auto modelB = std::make_shared<int>(2);
  std::atomic<int> factoryCalls{0}, inside{0}, overlap{0};
  auto factory = [&] {
    factoryCalls++;
    return KVCacheList{};
  };
  auto body = [&](KVCacheList&) {
    // inside++ returns the earlier count, so a nonzero value means another body was running at the
    // same time.
    if (inside++ > 0) overlap++;
    std::this_thread::sleep_for(20ms);
    inside--;
    return 1;
  };
  std::thread t1([&] { cache.withCache<int>(modelA, factory, body); });
  std::thread t2([&] { cache.withCache<int>(modelA, factory, body); });
  t1.join();
  t2.join();
  EXPECT_EQ(overlap, 0);
  // Two calls for modelA never overlap, and the factory runs only for the first.
  EXPECT_EQ(factoryCalls, 1);

  bool ran = false;
  // The cache is bound to modelA, so modelB throws CacheError before the factory or the body runs.
  EXPECT_THROW(cache.withCache<void>(modelB, factory, [&](KVCacheList&) { ran = true; }), TTSGenerationCache::CacheError);
  EXPECT_FALSE(ran);
  EXPECT_EQ(factoryCalls, 1);

  cache.reset();
  cache.withCache<int>(modelA, factory, body);
  // reset clears the cache, so the next call makes a new one; modelB is still refused afterwards.
  EXPECT_EQ(factoryCalls, 2);
  EXPECT_THROW(cache.withCache<void>(modelB, factory, [](KVCacheList&) {}), TTSGenerationCache::CacheError);

  // A failing body still releases the gate.
  EXPECT_THROW(cache.withCache<void>(modelA, factory, [](KVCacheList&) { throw std::runtime_error("x"); }),
               std::runtime_error);
  // After the body threw, the gate is unlocked again.
  EXPECT_FALSE(cache.gate().isLocked());
}

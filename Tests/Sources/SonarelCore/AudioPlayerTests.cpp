/*
 * Drives AudioPlayer through a recording test sink instead of a sound device. The sink copies
 * every written sample into a shared Recording and can be held back, so a test can observe the
 * player mid-playback and then release it to drain. Tests cover file playback with seeking,
 * streamed chunks with fade-in and crossfade, a finish callback that fires once, buffer streams
 * converted to the sink's preferred format, a failing stream, and the WAV file and null sinks.
 * Every wait is bounded, so a hang fails the test instead of blocking it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "Platform/Audio/AudioSink.h"
#include "Sources/SonarelCore/AudioPlayer.h"
#include "Sources/SonarelCore/AudioUtils.h"

namespace fs = std::filesystem;
using namespace sonarel;
using namespace std::chrono_literals;

namespace {

// What a test sink received; writes wait while `blocked`.
struct Recording {
  // Guards every field below; the player's writing thread and the test thread both use them.
  std::mutex m;
  // Notified on unblock, on each write and on stop, so both blocked writers and waitForSamples
  // wake.
  std::condition_variable cv;
  bool blocked = false;
  std::vector<float> samples;
  platform::SinkFormat format;
  int starts = 0;

  // Sets the flag under the lock, then notifies, so a write blocked in wait rechecks it.
  void setBlocked(bool b) {
    {
      std::lock_guard lock(m);
      blocked = b;
    }
    cv.notify_all();
  }
  std::size_t count() {
    std::lock_guard lock(m);
    return samples.size();
  }
  // Waits up to five seconds for at least n samples; returns false on timeout so ASSERT_TRUE
  // fails.
  bool waitForSamples(std::size_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 5s, [&] { return samples.size() >= n; });
  }
};

// Its output goes to the shared Recording, so the test keeps access to what was played after the
// player owns the sink.
class TestSink final : public platform::AudioSink {
 public:
  TestSink(std::shared_ptr<Recording> r, platform::SinkFormat preferred) : r_(std::move(r)), preferred_(preferred) {}
  platform::SinkFormat preferredFormat() const override { return preferred_; }
  // Stores the format the player actually requested, which may differ from preferredFormat, and
  // counts starts.
  void start(const platform::SinkFormat& f) override {
    std::lock_guard lock(r_->m);
    r_->format = f;
    r_->starts++;
    running_ = true;
  }
  void write(const float* data, std::size_t frames) override {
    std::unique_lock lock(r_->m);
    // Blocks while the recording is held back, but stop releases a waiting write so the player's
    // thread cannot hang; once stopped, the data is dropped.
    r_->cv.wait(lock, [&] { return !r_->blocked || !running_; });
    if (!running_) return;
    // Frames times channels: for stereo, each frame adds two samples.
    r_->samples.insert(r_->samples.end(), data, data + frames * r_->format.channels);
    played_ += frames;
    r_->cv.notify_all();
  }
  void stop() override {
    {
      std::lock_guard lock(r_->m);
      running_ = false;
    }
    r_->cv.notify_all();
  }
  bool isRunning() const override { return running_; }
  std::uint64_t framesPlayed() const override { return played_; }

 private:
  std::shared_ptr<Recording> r_;
  platform::SinkFormat preferred_;
  std::atomic<bool> running_{false};
  std::atomic<std::uint64_t> played_{0};
};

// The factory captures the Recording by shared pointer; the default preferred format is 48 kHz
// stereo.
AudioPlayer::SinkFactory factory(const std::shared_ptr<Recording>& r, platform::SinkFormat preferred = {48000, 2}) {
  return [r, preferred] { return std::make_unique<TestSink>(r, preferred); };
}

// Polls p every millisecond for about five seconds and returns true as soon as it holds.
template <class P>
bool eventually(P p) {
  for (int i = 0; i < 5000; ++i) {
    if (p()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

}  // namespace

TEST(AudioPlayer, FileModeBeforeAndAfterLoading) {
  auto rec = std::make_shared<Recording>();
  // Held back so the first play cannot write anything before the checks below.
  rec->setBlocked(true);
  AudioPlayer player(factory(rec));
  // With nothing loaded, play, seek and pause have no effect, and time and duration stay zero.
  player.play();
  player.seek(3);
  player.pause();
  EXPECT_FALSE(player.isPlaying());
  EXPECT_EQ(player.currentTime(), 0);
  EXPECT_EQ(player.duration(), 0);

  fs::path file = fs::temp_directory_path() / ("burnix-player-" + std::to_string(::getpid()) + ".wav");
  // 80000 samples at 8000 Hz give a 10 s file.
  AudioUtils::writeWavFile(std::vector<float>(80000, 0.1f), std::int64_t(8000), file);
  player.loadAudio(file);
  EXPECT_EQ(player.duration(), 10.0);
  EXPECT_EQ(player.currentAudioURL(), file);
  // Seek clamps to [0, duration]: -3 gives 0 and 42 gives 10.
  player.seek(-3);
  EXPECT_EQ(player.currentTime(), 0);
  player.seek(42);
  EXPECT_EQ(player.currentTime(), 10);
  player.seek(2);
  std::vector<bool> speaking;
  player.setOnSpeakingStateChanged([&](bool v) { speaking.push_back(v); });
  player.play();
  EXPECT_TRUE(player.isPlaying());
  rec->setBlocked(false);
  EXPECT_TRUE(eventually([&] { return !player.isPlaying(); }));  // played to the end
  // (10 - 2) s x 8000 samples per second = 64000 samples from the seek point to the end.
  EXPECT_EQ(rec->count(), 64000u);                                 // from 2 s on
  player.waitUntilIdle();
  // Speaking turns on at play and off at the end, once each, and the time resets to 0 after
  // finishing.
  EXPECT_EQ(speaking, (std::vector<bool>{true, false}));
  EXPECT_EQ(player.currentTime(), 0);

  fs::remove(file);
  // Loading a missing file clears the URL and the duration instead of throwing.
  player.loadAudio(file);
  EXPECT_FALSE(player.currentAudioURL());
  EXPECT_EQ(player.duration(), 0);
}

TEST(AudioPlayer, StreamingFadesAndOutsideStreamingMode) {
  auto rec = std::make_shared<Recording>();
  AudioPlayer player(factory(rec));
  // Outside streaming mode a chunk is dropped and the sink is never started.
  player.scheduleAudioChunk(std::vector<float>(100, 1.0f), false);
  EXPECT_EQ(rec->starts, 0);
  EXPECT_FALSE(player.isStreamingMode());

  player.startStreaming(24000);
  EXPECT_TRUE(player.isStreamingMode());
  // Streaming starts the sink in mono at the requested rate, not at its preferred 48 kHz stereo.
  EXPECT_EQ(rec->format, (platform::SinkFormat{24000, 1}));
  // The flag asks for a crossfade. The first chunk ramps from 0 over 240 samples, so sample 120 is
  // 0.5. The flagged second chunk ramps over 480 samples from index 1000, giving 0.5 at 1240 and
  // 1.0 at 1480. The unflagged third chunk starts at full level at 2000.
  player.scheduleAudioChunk(std::vector<float>(1000, 1.0f), false);
  player.scheduleAudioChunk(std::vector<float>(1000, 1.0f), true);
  player.scheduleAudioChunk(std::vector<float>(1000, 1.0f), false);
  ASSERT_TRUE(rec->waitForSamples(3000));
  {
    std::lock_guard lock(rec->m);
    const auto& s = rec->samples;
    EXPECT_FLOAT_EQ(s[0], 0.0f);
    EXPECT_FLOAT_EQ(s[120], 0.5f);
    EXPECT_FLOAT_EQ(s[240], 1.0f);   // 10 ms at 24 kHz
    EXPECT_FLOAT_EQ(s[1240], 0.5f);  // 20 ms crossfade
    EXPECT_FLOAT_EQ(s[1480], 1.0f);
    EXPECT_FLOAT_EQ(s[2000], 1.0f);  // no fade
  }
  // 3000 samples at 24 kHz are 0.125 s, so duration counts the streamed samples.
  EXPECT_NEAR(player.duration(), 0.125, 1e-12);

  // Restarting streaming starts a new fade-in. This 100-sample chunk is shorter than the
  // 240-sample ramp, so it reaches 0.5 at its 50th sample, index 3000 + 50.
  player.startStreaming(24000);
  player.scheduleAudioChunk(std::vector<float>(100, 1.0f), false);
  ASSERT_TRUE(rec->waitForSamples(3100));
  {
    std::lock_guard lock(rec->m);
    EXPECT_FLOAT_EQ(rec->samples[3050], 0.5f);  // a short first chunk fades over all of it
  }
  player.stopStreaming();
  // After stopStreaming, chunks are ignored again.
  player.scheduleAudioChunk(std::vector<float>(10, 1.0f), false);
  EXPECT_FALSE(player.isStreamingMode());
}

TEST(AudioPlayer, FinishesOnceWhenTheLastBufferIsConsumed) {
  auto rec = std::make_shared<Recording>();
  AudioPlayer player(factory(rec));
  std::atomic<int> finished{0};
  std::vector<bool> speaking;
  player.setOnDidFinishStreaming([&] { finished++; });
  player.setOnSpeakingStateChanged([&](bool v) { speaking.push_back(v); });
  player.startStreaming(16000);
  // Holding the sink keeps all three chunks queued, so the finish callback cannot fire before
  // finishStreamingInput.
  rec->setBlocked(true);
  for (int i = 0; i < 3; ++i) player.scheduleAudioChunk(std::vector<float>(800, 0.5f), true);
  // Marks the end of input; the callback waits until the last buffer has been played instead of
  // firing here.
  player.finishStreamingInput();
  EXPECT_EQ(finished, 0);
  EXPECT_TRUE(player.isSpeaking());
  rec->setBlocked(false);
  // The callback fires exactly once, after draining.
  EXPECT_TRUE(eventually([&] { return finished.load() == 1; }));
  player.waitUntilIdle();
  EXPECT_FALSE(player.isSpeaking());
  EXPECT_FALSE(player.isPlaying());
  EXPECT_TRUE(player.isStreamingMode());  // drained, the engine still runs
  EXPECT_EQ(speaking, (std::vector<bool>{true, false}));
  EXPECT_EQ(finished, 1);
}

TEST(AudioPlayer, PlaysABufferStreamThroughTheConverter) {
  auto rec = std::make_shared<Recording>();
  AudioPlayer player(factory(rec, {48000, 2}));
  std::atomic<int> finished{0};
  player.setOnDidFinishStreaming([&] { finished++; });
  // A channel of PCM buffers, fed by the test thread and read by the player; finish() closes it,
  // optionally with an exception.
  auto stream = std::make_shared<platform::Channel<PCMBuffer>>();
  std::vector<float> chunk(2400, 0.25f);
  player.play(stream);
  // Each chunk is 2400 mono samples at 24 kHz, which is 0.1 s.
  stream->yield(makeMonoBuffer(24000, chunk.data(), chunk.size()));
  stream->yield(makeMonoBuffer(24000, chunk.data(), chunk.size()));
  stream->finish();
  EXPECT_TRUE(eventually([&] { return finished.load() == 1; }));
  EXPECT_EQ(rec->format, (platform::SinkFormat{48000, 2}));
  EXPECT_EQ(rec->count(), 2u * 9600u);  // 4800 frames at 24 kHz -> 9600 at 48 kHz, two channels

  // A failing stream stops streaming mode.
  auto failing = std::make_shared<platform::Channel<PCMBuffer>>();
  player.play(failing);
  // Playing a stream enters streaming mode at once, before any buffer arrives.
  EXPECT_TRUE(player.isStreamingMode());
  // Ending the channel with an exception makes the player leave streaming mode; this is checked by
  // polling.
  failing->finish(std::make_exception_ptr(std::runtime_error("decoder gone")));
  EXPECT_TRUE(eventually([&] { return !player.isStreamingMode(); }));
}

TEST(AudioSinks, WavFileSinkWritesAReadableFile) {
  fs::path file = fs::temp_directory_path() / ("burnix-sink-" + std::to_string(::getpid()) + ".wav");
  {
    // The inner scope destroys the sink before the file is read back.
    platform::WavFileSink sink(file);
    sink.start({16000, 1});
    std::vector<float> data(1600, 0.5f);
    sink.write(data.data(), data.size());
    EXPECT_EQ(sink.framesPlayed(), 1600u);
  }
  auto [rate, samples] = loadAudioArray(file);
  EXPECT_EQ(rate, 16000);
  EXPECT_EQ(samples.size(), 1600u);
  fs::remove(file);
  platform::NullSink null;
  // NullSink refuses a zero sample rate with AudioSinkError.
  EXPECT_THROW(null.start({0, 1}), platform::AudioSinkError);
  EXPECT_NE(platform::makeDefaultSink(), nullptr);
}

/*
 * Drives audio output in two modes: playing one decoded file held in memory, and playing buffers
 * as they arrive during streaming. Every public AudioPlayer call runs synchronously on one serial
 * executor and forwards to Impl. Worker threads (the file playback thread, the stream engine's
 * loop, the refresh timer and the stream reader task) report back by posting closures that hold
 * Impl only weakly, so those closures do nothing once Impl is gone. File mode uses FilePlayback
 * and streaming mode uses StreamEngine; an engine generation counter turns callbacks from a
 * replaced engine into no-ops.
 */
#include "Sources/SonarelCore/AudioPlayer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "Platform/Audio/AudioSink.h"
#include "Platform/Concurrency/SerialExecutor.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Log/Log.h"
#include "Sources/SonarelCore/AudioUtils.h"
#include "Sources/SonarelCore/Cancellation.h"
#include "Sources/SonarelCore/PCMStreamConverter.h"

namespace sonarel {

namespace fs = std::filesystem;

namespace {

const platform::Logger& log() {
  static const platform::Logger logger("sonarel", "AudioPlayer");
  return logger;
}

// Frames per sink write; both players write in slices of at most this many frames, so pause, stop
// and seek take effect between slices.
constexpr std::size_t kWriteFrames = 1024;

// Calls `tick` every `interval` on its own thread until destroyed.
class RepeatingTimer {
 public:
  // The wait returns true only when stop was requested, so the loop ends without a final tick; the
  // lock is released around tick so the destructor can set stopped_ while a tick runs. thread_ is
  // declared after mutex_, cv_ and stopped_, so they exist before the thread uses them.
  RepeatingTimer(std::chrono::milliseconds interval, std::function<void()> tick)
      : thread_([this, interval, tick = std::move(tick)] {
          std::unique_lock lock(mutex_);
          while (!stopped_) {
            if (cv_.wait_for(lock, interval, [&] { return stopped_; })) break;
            lock.unlock();
            tick();
            lock.lock();
          }
        }) {}
  // The flag is set under the lock before notifying, so the wakeup cannot be missed; the join
  // means destroying the timer waits for any tick in progress.
  ~RepeatingTimer() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread thread_;
};

// Plays scheduled interleaved buffers to a sink, in order, on its own thread,
// and reports each one once its data has been consumed.
class StreamEngine {
 public:
  // With no format given, the sink's preferred format is used; sink_ is declared before format_,
  // so it is already set when preferredFormat() is called.
  StreamEngine(std::unique_ptr<platform::AudioSink> sink, std::optional<platform::SinkFormat> connection)
      : sink_(std::move(sink)), format_(connection.value_or(sink_->preferredFormat())) {}
  ~StreamEngine() { stop(); }

  const platform::SinkFormat& format() const { return format_; }

  // If the sink's start throws, the exception reaches the caller and running_ keeps its old value;
  // the loop thread is created only if none is joinable, so a restart after an output failure
  // reuses the waiting thread.
  void start() {
    sink_->start(format_);
    {
      std::lock_guard lock(mutex_);
      running_ = true;
      if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    }
    cv_.notify_all();
  }

  void play() {
    {
      std::lock_guard lock(mutex_);
      // The start frame is reset only when going from paused to playing, so sampleTime counts from
      // this play; after 48000 rendered frames it restarts at 0, and a repeated play changes
      // nothing.
      if (!playing_) startFrame_ = rendered_;
      playing_ = true;
    }
    cv_.notify_all();
  }

  void pause() {
    std::lock_guard lock(mutex_);
    playing_ = false;
  }

  // Pending items are cleared without calling their consumed callbacks. Waking the loop makes it
  // return at its next check, and the join waits for any write in progress, so the sink is stopped
  // only after the last write.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      queue_.clear();
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    sink_->stop();
    std::lock_guard lock(mutex_);
    running_ = false;
  }

  bool isRunning() const {
    std::lock_guard lock(mutex_);
    return running_;
  }

  void setOnFailure(std::function<void()> f) { onFailure_ = std::move(f); }

  // `frames` counts frames, not floats; `interleaved` must hold frames × the format's channel
  // count, because the loop reads that many.
  void schedule(std::vector<float> interleaved, std::size_t frames, std::function<void()> consumed) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back({std::move(interleaved), frames, std::move(consumed)});
    }
    cv_.notify_all();
  }

  // Frames the node has rendered since it last started playing.
  std::uint64_t sampleTime() const {
    std::lock_guard lock(mutex_);
    return rendered_ - startFrame_;
  }

 private:
  struct Item {
    std::vector<float> data;
    std::size_t frames;
    std::function<void()> consumed;
  };

  // Waits for an item while output is playing and running, then writes the item in slices with the
  // lock released, so pause, stop and schedule never wait on the sink. Paused mid-item, it waits
  // and resumes at the same frame. On a write failure it marks the engine not running, calls
  // onFailure_ and drops the rest of the item, but it still calls the item's consumed callback, so
  // the player's queued count still goes down.
  void loop() {
    std::unique_lock lock(mutex_);
    while (true) {
      cv_.wait(lock, [&] { return stopping_ || (playing_ && running_ && !queue_.empty()); });
      if (stopping_) return;
      Item item = std::move(queue_.front());
      queue_.pop_front();
      std::size_t done = 0;
      while (done < item.frames) {
        if (stopping_) return;
        if (!playing_ || !running_) {
          cv_.wait(lock, [&] { return stopping_ || (playing_ && running_); });
          continue;
        }
        std::size_t n = std::min(kWriteFrames, item.frames - done);
        lock.unlock();
        bool failed = false;
        try {
          // The frame offset times the channel count gives the float index, so in stereo after
          // 1024 frames the write starts at index 2048.
          sink_->write(item.data.data() + done * format_.channels, n);
        } catch (const std::exception& e) {
          failed = true;
          log().error(std::string("Audio output failed: ") + e.what());
        }
        lock.lock();
        if (failed) {
          running_ = false;
          if (onFailure_) {
            lock.unlock();
            onFailure_();
            lock.lock();
          }
          break;
        }
        done += n;
        rendered_ += n;
      }
      // The callback runs with the lock released, so it can call back into the engine without
      // deadlocking on mutex_.
      auto consumed = std::move(item.consumed);
      lock.unlock();
      if (consumed) consumed();
      lock.lock();
    }
  }

  std::unique_ptr<platform::AudioSink> sink_;
  platform::SinkFormat format_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  bool playing_ = false, running_ = false, stopping_ = false;
  std::uint64_t rendered_ = 0, startFrame_ = 0;
  std::function<void()> onFailure_;
  std::thread thread_;
};

// Plays one decoded file to a sink; reports the end or an output failure.
class FilePlayback {
 public:
  FilePlayback(std::vector<float> samples, double rate, std::unique_ptr<platform::AudioSink> sink,
               std::function<void(std::optional<std::string>)> onEnd)
      : samples_(std::move(samples)), rate_(rate), sink_(std::move(sink)), onEnd_(std::move(onEnd)) {}
  // pause joins the playback thread first, so no write is in flight when the sink stops.
  ~FilePlayback() {
    pause();
    if (sink_->isRunning()) sink_->stop();
  }

  double duration() const { return static_cast<double>(samples_.size()) / rate_; }
  double currentTime() const { return static_cast<double>(position_.load()) / rate_; }
  // Converts seconds to a frame clamped to the file, so at 24000 Hz 1.5 s becomes frame 36000;
  // being atomic, the playback thread picks it up at its next slice.
  void setCurrentTime(double seconds) {
    auto frame = static_cast<std::size_t>(std::clamp(seconds, 0.0, duration()) * rate_);
    position_ = std::min(frame, samples_.size());
  }

  // Does nothing while already playing; otherwise it joins a thread that ended on its own before
  // starting a new one. A sink start failure is reported through onEnd_ with its message rather
  // than thrown.
  void play() {
    if (playing_) return;
    if (thread_.joinable()) thread_.join();
    if (!sink_->isRunning()) {
      try {
        sink_->start({rate_, 1});
      } catch (const std::exception& e) {
        onEnd_(std::string(e.what()));
        return;
      }
    }
    playing_ = true;
    thread_ = std::thread([this] {
      // Each pass writes one slice from the current position. Reaching the end rewinds to 0 and
      // reports a normal end (nullopt); a write error reports its message. onEnd_ runs on this
      // thread.
      while (playing_) {
        std::size_t at = position_;
        if (at >= samples_.size()) {
          playing_ = false;
          position_ = 0;
          onEnd_(std::nullopt);
          return;
        }
        // The last slice may be shorter: 2500 samples are written as 1024, 1024 and 452.
        std::size_t n = std::min(kWriteFrames, samples_.size() - at);
        try {
          sink_->write(samples_.data() + at, n);
        } catch (const std::exception& e) {
          playing_ = false;
          onEnd_(std::string(e.what()));
          return;
        }
        position_.compare_exchange_strong(at, at + n);  // a seek meanwhile wins
      }
    });
  }

  // Clears the flag and waits for the current slice to finish; the position is kept, so the next
  // play resumes there.
  void pause() {
    playing_ = false;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::vector<float> samples_;
  double rate_;
  std::unique_ptr<platform::AudioSink> sink_;
  std::function<void(std::optional<std::string>)> onEnd_;
  std::atomic<bool> playing_{false};
  std::atomic<std::size_t> position_{0};
  std::thread thread_;
};

// The buffer's frames, interleaved with `channels` channels (a mono buffer
// fills every channel).
std::vector<float> interleave(const PCMBuffer& buffer, std::uint32_t channels) {
  // A mono buffer widened to 2 channels copies sample f to out[2f] and out[2f+1]; a 2-channel
  // buffer widened to 4 channels fills channels 0 and 1 and leaves 2 and 3 at zero.
  std::uint32_t frames = buffer.frameLength(), have = buffer.format().channelCount;
  std::vector<float> out(std::size_t(frames) * channels, 0.0f);
  for (std::uint32_t f = 0; f < frames; ++f)
    for (std::uint32_t c = 0; c < channels; ++c) {
      std::uint32_t source = have == 1 ? 0 : c;
      if (source < have) out[std::size_t(f) * channels + c] = buffer.sample(source, f);
    }
  return out;
}

}  // namespace

// The player's state, changed on the executor by the AudioPlayer wrappers and by callbacks posted
// from worker threads.
struct AudioPlayer::Impl {
  // Set by the constructor to the owning shared_ptr; callbacks capture it weakly, so they become
  // no-ops after the destructor releases Impl.
  std::weak_ptr<Impl> self;
  std::shared_ptr<platform::SerialExecutor> executor;
  SinkFactory makeSink;

  bool isPlaying = false;
  bool isSpeaking = false;
  double currentTime = 0;
  double duration = 0;
  std::optional<fs::path> currentAudioURL;
  std::function<void(bool)> onSpeakingStateChanged;
  std::function<void()> onDidFinishStreaming;
  std::function<void()> onStateChanged;

  std::unique_ptr<FilePlayback> player;
  std::unique_ptr<RepeatingTimer> timer;
  std::unique_ptr<StreamEngine> engine;
  std::optional<AudioFormat> streamingFormat;
  bool isStreaming = false;
  // Frames scheduled on the current engine; duration is derived from this count.
  std::int64_t scheduledFrames = 0;
  // Buffers handed to the engine and not yet consumed; the stream finishes only when this is 0
  // after streamFinished is set.
  std::int64_t queuedBuffers = 0;
  bool streamFinished = false;
  // Bumped for each new engine and by stopStreaming; callbacks carry the value current when they
  // were made and ignore themselves if it has changed.
  std::uint64_t engineGeneration = 0;
  struct StreamingTask {
    platform::CancellationToken token;
    Stream<PCMBuffer> stream;
  };
  std::optional<StreamingTask> streamingTask;

  void published() {
    if (onStateChanged) onStateChanged();
  }

  // Notifies only on a real change, so repeated calls with the same value stay silent.
  void setSpeaking(bool value) {
    if (value == isSpeaking) return;
    isSpeaking = value;
    published();
    if (onSpeakingStateChanged) onSpeakingStateChanged(value);
  }

  // Runs `f` on the executor with the player, if it still exists.
  template <class F>
  void post(F f) {
    // Holding only a weak pointer keeps queued work from extending Impl's lifetime.
    std::weak_ptr<Impl> weak = self;
    executor->submit([weak, f = std::move(f)]() mutable {
      if (auto impl = weak.lock()) f(*impl);
    });
  }

  void stopTimer() { timer.reset(); }

  // Every 100 ms the timer posts a refresh of currentTime to the executor instead of reading state
  // on its own thread. Streaming derives the time from the engine's frame count, so 72000 frames
  // at 24000 Hz gives 3.0 s. Replacing the timer destroys the old one, which joins its thread.
  void startTimer(bool streaming) {
    stopTimer();
    timer = std::make_unique<RepeatingTimer>(std::chrono::milliseconds(100), [this, streaming] {
      post([streaming](Impl& impl) {
        if (streaming && impl.engine)
          impl.currentTime = static_cast<double>(impl.engine->sampleTime()) / impl.engine->format().sampleRate;
        else if (!streaming && impl.player)
          impl.currentTime = impl.player->currentTime();
        impl.published();
      });
    });
  }

  std::unique_ptr<platform::AudioSink> newSink() {
    // Uses the injected factory when one was given, otherwise the platform's default sink.
    return makeSink ? makeSink() : platform::makeDefaultSink();
  }

  // File mode.
  void loadAudio(const fs::path& url) {
    // Stops any current playback first; if loading fails, any previous player is kept, but the
    // URL, duration and time are cleared.
    stop();
    try {
      auto [rate, samples] = loadAudioArray(url);
      const float* data = samples.data<float>();
      std::vector<float> v(data, data + samples.size());
      // The old player is destroyed (joining its thread and stopping its sink) before newSink() is
      // called for the new one.
      player.reset();
      player = std::make_unique<FilePlayback>(std::move(v), static_cast<double>(rate), newSink(),
                                              [this](std::optional<std::string> error) {
                                                post([error](Impl& impl) { impl.fileEnded(error); });
                                              });
      currentAudioURL = url;
      duration = player->duration();
      currentTime = 0;
    } catch (const std::exception& e) {
      log().notice(std::string("Failed to load audio: ") + e.what());
      currentAudioURL.reset();
      duration = 0;
      currentTime = 0;
    }
    published();
  }

  // A normal end sets the shown time back to 0; after an error it stays where playback stopped.
  void fileEnded(const std::optional<std::string>& error) {
    if (error) log().notice("Audio decode error: " + (error->empty() ? std::string("unknown") : *error));
    isPlaying = false;
    setSpeaking(false);
    stopTimer();
    if (!error) currentTime = 0;
    if (player) player->pause();  // joins the finished thread
    published();
  }

  // If the sink fails to start, FilePlayback reports it through onEnd, and the posted fileEnded
  // later undoes the playing state set here.
  void play() {
    if (!player) return;
    player->play();
    isPlaying = true;
    setSpeaking(true);
    startTimer(false);
    published();
  }

  void pause() {
    if (isStreaming && engine) engine->pause();
    else if (player) player->pause();
    isPlaying = false;
    setSpeaking(false);
    stopTimer();
    published();
  }

  // When resuming a stream, the player reports speaking only while buffers are still queued; after
  // the last buffer has played, it resumes silently.
  void togglePlayPause() {
    if (isPlaying) {
      pause();
    } else if (!isStreaming) {
      play();
    } else if (engine) {
      engine->play();
      isPlaying = true;
      setSpeaking(queuedBuffers > 0);
      startTimer(true);
      published();
    }
  }

  // In streaming mode stop tears the stream down completely; in file mode it pauses and sets the
  // shown time to 0.
  void stop() {
    if (isStreaming) {
      stopStreaming();
      return;
    }
    if (player) player->pause();
    isPlaying = false;
    setSpeaking(false);
    stopTimer();
    currentTime = 0;
    published();
  }

  void unloadAudio() {
    stop();
    player.reset();
    currentAudioURL.reset();
    duration = 0;
    currentTime = 0;
    published();
  }

  // Seeking past the end lands at the end, so seeking to 12 s in a 10 s file gives 10 s.
  void seek(double seconds) {
    if (!player) return;
    player->setCurrentTime(std::max(std::min(duration, seconds), 0.0));
    currentTime = player->currentTime();
    published();
  }

  // Streaming mode.
  void startStreamingEngine(std::optional<platform::SinkFormat> connection) {
    auto fresh = std::make_unique<StreamEngine>(newSink(), connection);
    fresh->start();  // throws
    std::uint64_t generation = ++engineGeneration;
    fresh->setOnFailure([this, generation] {
      post([generation](Impl& impl) { impl.configurationChanged(generation); });
    });
    engine = std::move(fresh);
    engine->play();
    isStreaming = true;
    isPlaying = true;
    setSpeaking(false);
    scheduledFrames = 0;
    queuedBuffers = 0;
    streamFinished = false;
    currentTime = 0;
    duration = 0;
    startTimer(true);
    published();
  }

  // The output went away: restart it and go on playing if we were.
  void configurationChanged(std::uint64_t generation) {
    // Ignores stale generations, a stopped stream and an engine that is already running again; the
    // restart reuses the same engine and its queue.
    if (generation != engineGeneration || !isStreaming || !engine || engine->isRunning()) return;
    try {
      engine->start();
      // Resumes output only if the player was playing, so a user's pause survives the restart.
      if (isPlaying) engine->play();
    } catch (const std::exception& e) {
      log().notice(std::string("Failed to restart audio engine after configuration change: ") + e.what());
    }
  }

  void startStreaming(double sampleRate) {
    stop();
    // Written as a negated comparison so that NaN, which fails every comparison, is rejected along
    // with rates below 1.
    if (!(sampleRate >= 1)) {
      log().notice("Failed to start audio engine: invalid sample rate");
      return;
    }
    streamingFormat = AudioFormat::standard(sampleRate, 1);
    scheduledFrames = 0;
    queuedBuffers = 0;
    streamFinished = false;
    duration = 0;
    try {
      startStreamingEngine(platform::SinkFormat{sampleRate, 1});
    } catch (const std::exception& e) {
      log().notice(std::string("Failed to start audio engine: ") + e.what());
      streamingFormat.reset();
      engine.reset();
    }
  }

  // The first chunk of a stream fades in over 10 ms, and later chunks fade over 20 ms when
  // withCrossfade is set. The ramp is linear from 0, so at 24000 Hz the first 240 samples are
  // scaled by i/240. A chunk shorter than the fade ramps over its whole length.
  void scheduleAudioChunk(const std::vector<float>& samples, bool withCrossfade) {
    if (!isStreaming || !streamingFormat) return;
    double rate = streamingFormat->sampleRate;
    std::vector<float> chunk = samples;
    std::size_t fade = 0;
    if (scheduledFrames == 0) fade = std::min(chunk.size(), static_cast<std::size_t>(rate * 0.01));
    else if (withCrossfade) fade = std::min(chunk.size(), static_cast<std::size_t>(rate * 0.02));
    for (std::size_t i = 0; i < fade; ++i) chunk[i] *= static_cast<float>(i) / static_cast<float>(fade);
    // Chunks longer than 0xFFFFFFFF samples are dropped without being scheduled.
    if (chunk.size() > 0xFFFFFFFFu) return;
    scheduleStreamingBuffer(makeMonoBuffer(rate, chunk.data(), chunk.size()));
  }

  // Counts the buffer and extends the duration before scheduling it, so three 12000-frame buffers
  // at 24000 Hz give a duration of 1.5 s. The consumed callback checks the generation, so buffers
  // from a torn-down engine don't decrement the new engine's count.
  void scheduleStreamingBuffer(const PCMBuffer& buffer) {
    if (!engine) return;
    queuedBuffers++;
    scheduledFrames += buffer.frameLength();
    duration = static_cast<double>(scheduledFrames) / buffer.format().sampleRate;
    std::uint64_t generation = engineGeneration;
    engine->schedule(interleave(buffer, engine->format().channels), buffer.frameLength(), [this, generation] {
      post([generation](Impl& impl) {
        if (generation != impl.engineGeneration) return;
        impl.queuedBuffers = std::max<std::int64_t>(0, impl.queuedBuffers - 1);
        impl.finishStreamIfDrained();
      });
    });
    setSpeaking(true);
    published();
  }

  // The finish fires at once if nothing is queued; otherwise it fires when the last buffer is
  // consumed.
  void finishStreamingInput() {
    streamFinished = true;
    finishStreamIfDrained();
  }

  // Needs both the end of input and an empty queue; it leaves isStreaming and the engine in place,
  // so stopStreaming is still needed to tear them down.
  void finishStreamIfDrained() {
    if (!streamFinished || queuedBuffers != 0) return;
    isPlaying = false;
    setSpeaking(false);
    stopTimer();
    published();
    if (onDidFinishStreaming) onDidFinishStreaming();
  }

  // Cancels the reader task and its stream first. Stopping the engine drops queued buffers without
  // their callbacks, which is why the counters are reset here and the generation is bumped.
  void stopStreaming() {
    if (streamingTask) {
      streamingTask->token.cancel();
      streamingTask->stream->cancel();
      streamingTask.reset();
    }
    if (engine) engine->stop();
    engine.reset();
    engineGeneration++;
    streamingFormat.reset();
    isStreaming = false;
    isPlaying = false;
    setSpeaking(false);
    scheduledFrames = 0;
    queuedBuffers = 0;
    streamFinished = false;
    currentTime = 0;
    duration = 0;
    stopTimer();
    published();
  }

  // Starts an engine in the sink's preferred format and converts each incoming buffer to it. A
  // detached task reads the stream and runs conversion and scheduling synchronously on the
  // executor through perform, so the reader waits for each buffer to be scheduled before reading
  // the next.
  void play(Stream<PCMBuffer> stream) {
    stop();
    try {
      startStreamingEngine(std::nullopt);
    } catch (const std::exception& e) {
      log().notice(std::string("Failed to start audio engine: ") + e.what());
      engine.reset();
      return;
    }
    const platform::SinkFormat& out = engine->format();
    auto converter = std::make_shared<PCMStreamConverter>(AudioFormat::standard(out.sampleRate, out.channels));
    platform::CancellationToken token;
    // Kept so stopStreaming can cancel both the token and the stream.
    streamingTask = StreamingTask{token, stream};
    std::weak_ptr<Impl> weak = self;
    std::shared_ptr<platform::SerialExecutor> exec = executor;
    auto reader = platform::Task<void>::run(
        [weak, exec, stream, converter, token] {
          // Capturing by reference works because perform blocks until the closure has run; the
          // work is skipped once the player is gone or the token is cancelled.
          auto onPlayer = [&](auto f) {
            exec->perform([&] {
              auto impl = weak.lock();
              if (impl && !token.isCancelled()) f(*impl);
            });
          };
          try {
            while (auto buffer = stream->next()) {
              if (token.isCancelled()) return;
              onPlayer([&](Impl& impl) {
                for (const auto& b : converter->push(*buffer)) impl.scheduleStreamingBuffer(b);
              });
            }
            // At the end of input, the converter's remaining frames are flushed before the stream
            // is marked finished.
            onPlayer([&](Impl& impl) {
              for (const auto& b : converter->finish()) impl.scheduleStreamingBuffer(b);
              impl.streamFinished = true;
              impl.finishStreamIfDrained();
            });
          } catch (const CancellationError&) {
          } catch (const std::exception& e) {
            // Any other error tears the stream down through stopStreaming, which also cancels this
            // task's token.
            std::string message = e.what();
            onPlayer([&](Impl& impl) {
              log().notice("Streaming playback failed: " + message);
              impl.stopStreaming();
            });
          }
        },
        token);
    // Detached, so nothing waits for it; it reaches the player only through the weak pointer.
    reader.detach();
  }
};

// Impl is owned by a shared_ptr so that callbacks can hold weak references to it through self.
AudioPlayer::AudioPlayer(SinkFactory makeSink)
    : executor_(std::make_shared<platform::SerialExecutor>("audio-player")), impl_(std::make_shared<Impl>()) {
  impl_->self = impl_;
  impl_->executor = executor_;
  impl_->makeSink = std::move(makeSink);
}

// Tears everything down on the executor, then releases Impl there too, so posted callbacks that
// run later find the weak pointer expired.
AudioPlayer::~AudioPlayer() {
  executor_->perform([this] {
    impl_->stop();
    impl_->stopStreaming();
    impl_->player.reset();
    impl_->stopTimer();
  });
  executor_->perform([this] { impl_.reset(); });
}

// The getters read state on the executor, so each one sees the result of every call that returned
// before it.
bool AudioPlayer::isPlaying() const { return executor_->perform([this] { return impl_->isPlaying; }); }
bool AudioPlayer::isSpeaking() const { return executor_->perform([this] { return impl_->isSpeaking; }); }
double AudioPlayer::currentTime() const { return executor_->perform([this] { return impl_->currentTime; }); }
double AudioPlayer::duration() const { return executor_->perform([this] { return impl_->duration; }); }
std::optional<fs::path> AudioPlayer::currentAudioURL() const {
  return executor_->perform([this] { return impl_->currentAudioURL; });
}
bool AudioPlayer::isStreamingMode() const { return executor_->perform([this] { return impl_->isStreaming; }); }

void AudioPlayer::setOnSpeakingStateChanged(std::function<void(bool)> callback) {
  // Capturing the callback by reference is fine because perform returns only after the closure has
  // run.
  executor_->perform([&] { impl_->onSpeakingStateChanged = std::move(callback); });
}
void AudioPlayer::setOnDidFinishStreaming(std::function<void()> callback) {
  executor_->perform([&] { impl_->onDidFinishStreaming = std::move(callback); });
}
void AudioPlayer::setOnStateChanged(std::function<void()> callback) {
  executor_->perform([&] { impl_->onStateChanged = std::move(callback); });
}

void AudioPlayer::loadAudio(const fs::path& url) { executor_->perform([&] { impl_->loadAudio(url); }); }
void AudioPlayer::play() { executor_->perform([&] { impl_->play(); }); }
void AudioPlayer::pause() { executor_->perform([&] { impl_->pause(); }); }
void AudioPlayer::togglePlayPause() { executor_->perform([&] { impl_->togglePlayPause(); }); }
void AudioPlayer::stop() { executor_->perform([&] { impl_->stop(); }); }
void AudioPlayer::unloadAudio() { executor_->perform([&] { impl_->unloadAudio(); }); }
void AudioPlayer::seek(double seconds) { executor_->perform([&] { impl_->seek(seconds); }); }
void AudioPlayer::startStreaming(double sampleRate) { executor_->perform([&] { impl_->startStreaming(sampleRate); }); }
void AudioPlayer::play(Stream<PCMBuffer> stream) { executor_->perform([&] { impl_->play(std::move(stream)); }); }
void AudioPlayer::finishStreamingInput() { executor_->perform([&] { impl_->finishStreamingInput(); }); }
void AudioPlayer::scheduleAudioChunk(const std::vector<float>& samples, bool withCrossfade) {
  executor_->perform([&] { impl_->scheduleAudioChunk(samples, withCrossfade); });
}
void AudioPlayer::stopStreaming() { executor_->perform([&] { impl_->stopStreaming(); }); }
// Running an empty closure synchronously returns once the work queued ahead of it, such as posted
// callbacks, has run.
void AudioPlayer::waitUntilIdle() const { executor_->perform([] {}); }

// One process-wide instance, created on first use; initialising a function-local static is
// thread-safe in C++.
AudioSessionManager& AudioSessionManager::shared() {
  static AudioSessionManager manager;
  return manager;
}

}  // namespace sonarel

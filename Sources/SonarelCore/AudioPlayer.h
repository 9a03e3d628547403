#pragma once
// Plays audio for a user interface: a whole file, or a live stream of speech
// chunk by chunk, on an audio sink (the ALSA device when present). All state
// lives on the player's own serial executor; the public operations run there
// and wait for it, and the callbacks are called there. Failures are logged,
// never thrown.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Sources/SonarelCore/PCMBuffer.h"
#include "Sources/SonarelCore/SpeechGenerationModel.h"

namespace platform {
class AudioSink;
class SerialExecutor;
}

namespace sonarel {

class AudioPlayer {
 public:
  using SinkFactory = std::function<std::unique_ptr<platform::AudioSink>()>;

  // Each file playback and each streaming engine gets a sink from the factory
  // (default: the ALSA device, else a sink that discards).
  explicit AudioPlayer(SinkFactory makeSink = {});
  ~AudioPlayer();
  AudioPlayer(const AudioPlayer&) = delete;
  AudioPlayer& operator=(const AudioPlayer&) = delete;

  // Published state.
  bool isPlaying() const;
  bool isSpeaking() const;
  double currentTime() const;
  double duration() const;
  std::optional<std::filesystem::path> currentAudioURL() const;
  bool isStreamingMode() const;

  // Called on the player's executor: with the new value on every change of isSpeaking.
  void setOnSpeakingStateChanged(std::function<void(bool)> callback);
  // When a finished stream has played out.
  void setOnDidFinishStreaming(std::function<void()> callback);
  // After every change of a published property.
  void setOnStateChanged(std::function<void()> callback);

  // File mode.
  void loadAudio(const std::filesystem::path& url);
  void play();
  void pause();
  void togglePlayPause();
  void stop();
  void unloadAudio();
  void seek(double seconds);

  // Streaming mode.
  void startStreaming(double sampleRate);
  void play(Stream<PCMBuffer> stream);
  void finishStreamingInput();
  void scheduleAudioChunk(const std::vector<float>& samples, bool withCrossfade);
  void stopStreaming();

  // Waits until the executor has run everything queued so far.
  void waitUntilIdle() const;

 private:
  struct Impl;
  std::shared_ptr<platform::SerialExecutor> executor_;
  std::shared_ptr<Impl> impl_;
};

// The audio session of mobile platforms; every operation does nothing here.
class AudioSessionManager {
 public:
  static AudioSessionManager& shared();
  void setupAudioSession() {}
  void resetAudioSession() {}
  void registerForMemoryWarnings(void* /*target*/, void* /*selector*/) {}
  void deactivateAudioSession() {}
};

}  // namespace sonarel

#pragma once
// Audio output: a sink takes interleaved 32-bit float frames in order and
// reports how many it has played (its render clock). Sinks: a WAV file, a
// null sink that discards, and the ALSA device, loaded at run time
// (libasound.so.2) so that neither the build nor the tests need it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace platform {

struct SinkFormat {
  double sampleRate = 48000;
  std::uint32_t channels = 2;
  friend bool operator==(const SinkFormat&, const SinkFormat&) = default;
};

class AudioSinkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class AudioSink {
 public:
  virtual ~AudioSink() = default;
  // The format the device renders natively.
  virtual SinkFormat preferredFormat() const = 0;
  // Opens the output in `format`; throws AudioSinkError.
  virtual void start(const SinkFormat& format) = 0;
  // Blocks until the frames are accepted; throws AudioSinkError.
  virtual void write(const float* interleaved, std::size_t frames) = 0;
  // Stops rendering and drops what the device still holds.
  virtual void stop() = 0;
  virtual bool isRunning() const = 0;
  // Frames rendered since start().
  virtual std::uint64_t framesPlayed() const = 0;
};

// Discards every frame; its clock counts the frames written.
class NullSink final : public AudioSink {
 public:
  explicit NullSink(SinkFormat preferred = {}) : preferred_(preferred) {}
  SinkFormat preferredFormat() const override { return preferred_; }
  void start(const SinkFormat& format) override;
  void write(const float* interleaved, std::size_t frames) override;
  void stop() override { running_ = false; }
  bool isRunning() const override { return running_; }
  std::uint64_t framesPlayed() const override { return played_; }

 private:
  SinkFormat preferred_;
  bool running_ = false;
  std::uint64_t played_ = 0;
};

// Writes a 32-bit float WAV file; the header is completed on stop() and on
// destruction. Its clock counts the frames written.
class WavFileSink final : public AudioSink {
 public:
  WavFileSink(std::filesystem::path path, SinkFormat preferred = {});
  ~WavFileSink() override;
  SinkFormat preferredFormat() const override { return preferred_; }
  void start(const SinkFormat& format) override;
  void write(const float* interleaved, std::size_t frames) override;
  void stop() override;
  bool isRunning() const override { return file_ != nullptr; }
  std::uint64_t framesPlayed() const override { return played_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  void completeHeader();
  std::filesystem::path path_;
  SinkFormat preferred_;
  SinkFormat format_;
  std::FILE* file_ = nullptr;
  std::uint64_t played_ = 0;
};

// The ALSA device; nullptr when libasound or the device is not available.
std::unique_ptr<AudioSink> makeAlsaSink(const std::string& device = "default");
// The ALSA device when present, else a NullSink.
std::unique_ptr<AudioSink> makeDefaultSink();

}  // namespace platform

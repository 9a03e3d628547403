/*
 * Plays interleaved float samples through ALSA, loaded at run time with dlopen so the program
 * neither links against libasound nor fails without it. makeAlsaSink returns null when the
 * library, any needed symbol or the device is missing, leaving the caller to pick another sink. A
 * sink opens the device in start, pushes frames in write and releases it in stop. A mutex guards
 * the handle and the written count, so another thread can query progress or stop the sink while
 * write blocks in the library.
 */
#include <dlfcn.h>

#include <cerrno>
#include <mutex>

#include "Platform/Audio/AudioSink.h"

namespace platform {

namespace {

// The few libasound entry points used, resolved once with dlopen.
struct Alsa {
  using Open = int (*)(void**, const char*, int, int);
  using Close = int (*)(void*);
  using SetParams = int (*)(void*, int, int, unsigned, unsigned, int, unsigned);
  using Writei = long (*)(void*, const void*, unsigned long);
  using Recover = int (*)(void*, int, int);
  using Drop = int (*)(void*);
  using Delay = int (*)(void*, long*);
  using ErrorHandler = void (*)(const char*, int, const char*, int, const char*, ...);
  using SetErrorHandler = int (*)(ErrorHandler);

  Open open = nullptr;
  Close close = nullptr;
  SetParams setParams = nullptr;
  Writei writei = nullptr;
  Recover recover = nullptr;
  Drop drop = nullptr;
  Delay delay = nullptr;
  bool loaded = false;

  static void ignore(const char*, int, const char*, int, const char*, ...) {}

  // The lambda runs once, thread-safely, on first use; the library handle stays open so the
  // resolved pointers remain valid for the life of the process.
  static const Alsa& get() {
    static const Alsa alsa = [] {
      Alsa a;
      void* lib = ::dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
      if (!lib) return a;
      a.open = reinterpret_cast<Open>(::dlsym(lib, "snd_pcm_open"));
      a.close = reinterpret_cast<Close>(::dlsym(lib, "snd_pcm_close"));
      a.setParams = reinterpret_cast<SetParams>(::dlsym(lib, "snd_pcm_set_params"));
      a.writei = reinterpret_cast<Writei>(::dlsym(lib, "snd_pcm_writei"));
      a.recover = reinterpret_cast<Recover>(::dlsym(lib, "snd_pcm_recover"));
      a.drop = reinterpret_cast<Drop>(::dlsym(lib, "snd_pcm_drop"));
      a.delay = reinterpret_cast<Delay>(::dlsym(lib, "snd_pcm_delay"));
      // The library's own messages go to stderr; failures are reported by the sink instead.
      if (auto quiet = reinterpret_cast<SetErrorHandler>(::dlsym(lib, "snd_lib_error_set_handler")))
        quiet(&Alsa::ignore);
      // Every entry point the sink calls must resolve; the error-handler hook is optional.
      a.loaded = a.open && a.close && a.setParams && a.writei && a.recover && a.drop && a.delay;
      return a;
    }();
    return alsa;
  }
};

// snd_pcm_stream_t playback, snd_pcm_format_t FLOAT_LE, access RW_INTERLEAVED.
constexpr int kPlayback = 0;
constexpr int kFloatLE = 14;
constexpr int kInterleaved = 3;

class AlsaSink final : public AudioSink {
 public:
  // alsa_ refers to the static from Alsa::get, which outlives every sink.
  AlsaSink(const Alsa& alsa, std::string device) : alsa_(alsa), device_(std::move(device)) {}
  ~AlsaSink() override { stop(); }

  SinkFormat preferredFormat() const override { return {48000, 2}; }

  void start(const SinkFormat& format) override {
    // Restarting first closes any device already open.
    stop();
    void* pcm = nullptr;
    if (alsa_.open(&pcm, device_.c_str(), kPlayback, 0) < 0 || !pcm)
      throw AudioSinkError("Cannot open the audio device " + device_ + ".");
    auto rate = static_cast<unsigned>(format.sampleRate + 0.5);
    // The last two arguments let ALSA resample and request 100000 microseconds (0.1 s) of latency.
    // On failure the handle is closed here because it was never stored in pcm_.
    if (alsa_.setParams(pcm, kFloatLE, kInterleaved, format.channels, rate, 1, 100000) < 0) {
      alsa_.close(pcm);
      throw AudioSinkError("The audio device does not accept the output format.");
    }
    std::lock_guard lock(mutex_);
    pcm_ = pcm;
    channels_ = format.channels;
    written_ = 0;
  }

  void write(const float* interleaved, std::size_t frames) override {
    void* pcm;
    {
      std::lock_guard lock(mutex_);
      pcm = pcm_;
    }
    if (!pcm) throw AudioSinkError("The audio output is not running.");
    // writei may accept fewer frames than offered, so the loop advances by what it took: n frames
    // are n * channels floats.
    while (frames > 0) {
      long n = alsa_.writei(pcm, interleaved, frames);
      if (n < 0) {
        // A negative result, such as an underrun, is passed to recover silently and the same
        // frames are offered again; only a failed recovery throws.
        if (alsa_.recover(pcm, static_cast<int>(n), 1) < 0) throw AudioSinkError("Audio device write failed.");
        continue;
      }
      frames -= static_cast<std::size_t>(n);
      interleaved += static_cast<std::size_t>(n) * channels_;
      std::lock_guard lock(mutex_);
      written_ += static_cast<std::uint64_t>(n);
    }
  }

  void stop() override {
    std::lock_guard lock(mutex_);
    if (!pcm_) return;
    // drop discards queued frames at once instead of playing them out; written_ keeps its value.
    alsa_.drop(pcm_);
    alsa_.close(pcm_);
    pcm_ = nullptr;
  }

  bool isRunning() const override {
    std::lock_guard lock(mutex_);
    return pcm_ != nullptr;
  }

  // Frames still queued in the device are subtracted from those written: 48000 written with a
  // delay of 4800 gives 43200. After stop, the queued frames count as played.
  std::uint64_t framesPlayed() const override {
    std::lock_guard lock(mutex_);
    if (!pcm_) return written_;
    long delay = 0;
    if (alsa_.delay(pcm_, &delay) < 0 || delay < 0) delay = 0;
    return written_ > static_cast<std::uint64_t>(delay) ? written_ - static_cast<std::uint64_t>(delay) : 0;
  }

 private:
  const Alsa& alsa_;
  std::string device_;
  mutable std::mutex mutex_;
  void* pcm_ = nullptr;
  std::uint32_t channels_ = 2;
  std::uint64_t written_ = 0;
};

}  // namespace

std::unique_ptr<AudioSink> makeAlsaSink(const std::string& device) {
  const Alsa& alsa = Alsa::get();
  if (!alsa.loaded) return nullptr;
  // Probe the device once so that a machine without one falls back at once.
  void* pcm = nullptr;
  // The probe opens non-blocking, so a device held by another program fails at once instead of
  // waiting.
  if (alsa.open(&pcm, device.c_str(), kPlayback, 1 /* SND_PCM_NONBLOCK */) < 0 || !pcm) return nullptr;
  alsa.close(pcm);
  return std::make_unique<AlsaSink>(alsa, device);
}

}  // namespace platform

#pragma once
// The contract every speech model serves, its shared streaming adapters, the
// text front-end contract and the stream type of speech requests.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Array/array.h"
#include "Platform/Concurrency/Channel.h"
#include "Sources/SonarelCore/AudioGeneration.h"
#include "Sources/SonarelCore/GenerateParameters.h"
#include "Sources/SonarelCore/PCMBuffer.h"
#include "Sources/SonarelCore/TextProcessor.h"

namespace platform {
class CancellationToken;
}

namespace sonarel {

// An unbounded stream; the consumer cancels it to stop the producer.
template <class T>
using Stream = std::shared_ptr<platform::Channel<T>>;

// Models are shared objects: streams hold them weakly. A conformer brings the
// overloads it does not override into scope with `using SpeechGenerationModel::generate;`
// and `using SpeechGenerationModel::generateStream;`.
class SpeechGenerationModel : public std::enable_shared_from_this<SpeechGenerationModel> {
 public:
  virtual ~SpeechGenerationModel() = default;

  virtual std::int64_t sampleRate() const = 0;
  virtual GenerateParameters defaultGenerationParameters() const = 0;

  // The whole waveform.
  virtual mx::array generate(const std::string& text, const std::optional<std::string>& voice,
                             std::optional<mx::array> refAudio, const std::optional<std::string>& refText,
                             const std::optional<std::string>& language,
                             const GenerateParameters& generationParameters) = 0;

  // Returns at once; the work runs in a task of its own.
  virtual Stream<AudioGeneration> generateStream(const std::string& text, const std::optional<std::string>& voice,
                                                 std::optional<mx::array> refAudio,
                                                 const std::optional<std::string>& refText,
                                                 const std::optional<std::string>& language,
                                                 const GenerateParameters& generationParameters) = 0;

  // Default: the plain stream; the interval (seconds per chunk, a hint) is dropped.
  virtual Stream<AudioGeneration> generateStream(const std::string& text, const std::optional<std::string>& voice,
                                                 std::optional<mx::array> refAudio,
                                                 const std::optional<std::string>& refText,
                                                 const std::optional<std::string>& language,
                                                 const GenerateParameters& generationParameters,
                                                 double streamingInterval);

  // Absent parameters are the model's defaults.
  mx::array generate(const std::string& text, const std::optional<std::string>& voice = std::nullopt,
                     std::optional<mx::array> refAudio = std::nullopt,
                     const std::optional<std::string>& refText = std::nullopt,
                     const std::optional<std::string>& language = std::nullopt,
                     const std::optional<GenerateParameters>& generationParameters = std::nullopt);

  // The audio chunks of the interval stream as float samples. Stopping to
  // read it cancels the model's task.
  Stream<std::vector<float>> generateSamplesStream(const std::string& text,
                                                   const std::optional<std::string>& voice = std::nullopt,
                                                   std::optional<mx::array> refAudio = std::nullopt,
                                                   const std::optional<std::string>& refText = std::nullopt,
                                                   const std::optional<std::string>& language = std::nullopt,
                                                   const std::optional<GenerateParameters>& generationParameters = std::nullopt,
                                                   double streamingInterval = 2.0);

  // The same chunks as mono float buffers at the model's rate. Stopping to
  // read it cancels the task and, through it, the model's task.
  Stream<PCMBuffer> generatePCMBufferStream(const std::string& text,
                                            const std::optional<std::string>& voice = std::nullopt,
                                            std::optional<mx::array> refAudio = std::nullopt,
                                            const std::optional<std::string>& refText = std::nullopt,
                                            const std::optional<std::string>& language = std::nullopt,
                                            const std::optional<GenerateParameters>& generationParameters = std::nullopt,
                                            double streamingInterval = 2.0);
};

// Starts `body` in a detached task that feeds a new stream and returns the
// stream at once. The stream's termination cancels the task; the body's
// CancellationError ends the stream with a new CancellationError, any other
// exception with itself; a normal return finishes it.
template <class T>
Stream<T> startStreamTask(std::function<void(platform::Channel<T>&, const platform::CancellationToken&)> body);

extern template Stream<AudioGeneration> startStreamTask(
    std::function<void(platform::Channel<AudioGeneration>&, const platform::CancellationToken&)>);
extern template Stream<std::vector<float>> startStreamTask(
    std::function<void(platform::Channel<std::vector<float>>&, const platform::CancellationToken&)>);
extern template Stream<PCMBuffer> startStreamTask(
    std::function<void(platform::Channel<PCMBuffer>&, const platform::CancellationToken&)>);

}  // namespace sonarel

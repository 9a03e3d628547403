/*
 * Wraps the model's generation into asynchronous streams. startStreamTask runs a producer body on
 * a detached task that writes into a shared channel. It ends the channel normally, as cancelled or
 * with the thrown error, and turns consumer cancellation into task cancellation. proxyAudioStream
 * chains one stream into another, and the sample and PCM-buffer streams are built on it.
 * Cancelling the outermost stream therefore cancels each task and its upstream in turn. The
 * non-streaming overloads fill in default generation parameters and forward.
 */
#include "Sources/SonarelCore/SpeechGenerationModel.h"

#include "Platform/Array/ops.h"
#include "Platform/Concurrency/Task.h"
#include "Sources/SonarelCore/Cancellation.h"
#include "Sources/SonarelCore/SendingBox.h"

namespace sonarel {

template <class T>
Stream<T> startStreamTask(std::function<void(platform::Channel<T>&, const platform::CancellationToken&)> body) {
  // The channel is shared between the returned stream and the task's lambda, which keeps it alive
  // after the task is detached.
  auto out = std::make_shared<platform::Channel<T>>();
  platform::CancellationToken token;
  // The task holds the channel weakly through nothing: it owns a reference,
  // and the consumer's cancel() ends its yields.
  auto task = platform::Task<void>::run(
      [out, body = std::move(body)](const platform::CancellationToken& t) {
        try {
          body(*out, t);
          out->finish();
        } catch (const CancellationError&) {
          // A cancellation is reported as a fresh CancellationError; any other exception is passed
          // to the consumer as thrown.
          out->finish(std::make_exception_ptr(CancellationError()));
        } catch (...) {
          out->finish(std::current_exception());
        }
      },
      token);
  // Only a consumer-side cancel sets the token; other kinds of termination leave the task to run
  // on.
  out->onTermination([token](platform::Termination kind) {
    if (kind == platform::Termination::cancelled) token.cancel();
  });
  task.detach();
  return out;
}

// The template is defined only in this file, so these three element types are the ones other files
// can use.
template Stream<AudioGeneration> startStreamTask(
    std::function<void(platform::Channel<AudioGeneration>&, const platform::CancellationToken&)>);
template Stream<std::vector<float>> startStreamTask(
    std::function<void(platform::Channel<std::vector<float>>&, const platform::CancellationToken&)>);
template Stream<PCMBuffer> startStreamTask(
    std::function<void(platform::Channel<PCMBuffer>&, const platform::CancellationToken&)>);

namespace {

// Iterates `upstream` in a task, yielding what `extract` keeps. Cancelling
// the result cancels the task, which cancels the upstream.
template <class E, class O>
Stream<O> proxyAudioStream(Stream<E> upstream, std::function<std::optional<O>(const E&)> extract) {
  // The upstream stream goes into a one-shot box so the task's lambda can be copied while the
  // stream is moved out exactly once, inside the task.
  auto box = std::make_shared<SendingBox<Stream<E>>>(std::move(upstream));
  return startStreamTask<O>([box, extract = std::move(extract)](platform::Channel<O>& out,
                                                                 const platform::CancellationToken& token) {
    Stream<E> source = box->take();
    // Cancelling this task cancels the source, which ends the blocking next() loop below.
    auto stop = token.onCancel([source] { source->cancel(); });
    while (auto element = source->next()) {
      if (auto value = extract(*element)) out.yield(std::move(*value));
    }
    // Rethrowing on cancellation makes the channel finish as cancelled rather than as a normal end
    // of stream.
    if (token.isCancelled()) throw CancellationError();
  });
}

}  // namespace

Stream<AudioGeneration> SpeechGenerationModel::generateStream(const std::string& text,
                                                              const std::optional<std::string>& voice,
                                                              std::optional<mx::array> refAudio,
                                                              const std::optional<std::string>& refText,
                                                              const std::optional<std::string>& language,
                                                              const GenerateParameters& generationParameters,
                                                              double /*streamingInterval*/) {
  // The streaming interval is not used; the call forwards to the overload without it.
  return generateStream(text, voice, std::move(refAudio), refText, language, generationParameters);
}

mx::array SpeechGenerationModel::generate(const std::string& text, const std::optional<std::string>& voice,
                                          std::optional<mx::array> refAudio,
                                          const std::optional<std::string>& refText,
                                          const std::optional<std::string>& language,
                                          const std::optional<GenerateParameters>& generationParameters) {
  GenerateParameters p = generationParameters ? *generationParameters : defaultGenerationParameters();
  return generate(text, voice, std::move(refAudio), refText, language, p);
}

Stream<std::vector<float>> SpeechGenerationModel::generateSamplesStream(
    const std::string& text, const std::optional<std::string>& voice, std::optional<mx::array> refAudio,
    const std::optional<std::string>& refText, const std::optional<std::string>& language,
    const std::optional<GenerateParameters>& generationParameters, double streamingInterval) {
  GenerateParameters p = generationParameters ? *generationParameters : defaultGenerationParameters();
  auto upstream = generateStream(text, voice, std::move(refAudio), refText, language, p, streamingInterval);
  return proxyAudioStream<AudioGeneration, std::vector<float>>(
      std::move(upstream), [](const AudioGeneration& event) -> std::optional<std::vector<float>> {
        // Events other than audio are dropped from the sample stream.
        const auto* audio = event.asAudio();
        if (!audio) return std::nullopt;
        // Samples of any dtype and shape are flattened and converted to float32 before being
        // copied into a plain vector.
        mx::array samples = mx::flatten(mx::astype(audio->samples, mx::float32));
        const float* data = samples.data<float>();
        return std::vector<float>(data, data + samples.size());
      });
}

Stream<PCMBuffer> SpeechGenerationModel::generatePCMBufferStream(
    const std::string& text, const std::optional<std::string>& voice, std::optional<mx::array> refAudio,
    const std::optional<std::string>& refText, const std::optional<std::string>& language,
    const std::optional<GenerateParameters>& generationParameters, double streamingInterval) {
  auto samples = generateSamplesStream(text, voice, std::move(refAudio), refText, language, generationParameters,
                                       streamingInterval);
  double rate = static_cast<double>(sampleRate());
  return startStreamTask<PCMBuffer>([samples, rate](platform::Channel<PCMBuffer>& out,
                                                    const platform::CancellationToken& token) {
    // Cancelling the buffer stream cancels the sample stream, which in turn cancels the model's
    // upstream.
    auto stop = token.onCancel([samples] { samples->cancel(); });
    while (auto chunk = samples->next()) {
      // A chunk whose length does not fit in 32 bits, or a rate that is not positive (NaN
      // included), fails the whole stream with an error.
      if (chunk->size() > 0xFFFFFFFFu || !(rate > 0))
        throw AudioGenerationError::audioDecodingFailed("Failed to create AVAudioPCMBuffer");
      out.yield(makeMonoBuffer(rate, chunk->data(), chunk->size()));
    }
    if (token.isCancelled()) throw CancellationError();
  });
}

}  // namespace sonarel

// burnix: the command-line client of the BurnixModel service. Each run starts a
// service of its own (beside this program, or $BURNIX_MODEL_EXECUTABLE), which
// ends when the run does.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <rapidjson/document.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Burnix/Engine/ModelService.h"
#include "Burnix/Engine/ModelServiceConnection.h"
#include "Burnix/Engine/ServiceLauncher.h"
#include "Tools/burnix/Check.h"
#include "Tools/burnix/WavFile.h"

namespace {

using burnix::ModelServiceConnection;
using burnix::ServiceError;

// 130 is returned both for a cancelled request and for the immediate exit on a second Ctrl-C.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitCancelled = 130;
constexpr std::int64_t kDefaultMaxTokens = 256;
constexpr int kDefaultSampleRate = 24000;

// Kept apart from other errors so main prints usage and returns 2 for it.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void printUsage(std::FILE* out) {
  std::fprintf(out,
               "usage: burnix load DIR [--eos TOKEN]...\n"
               "       burnix generate --model DIR [--system TEXT] [--max-tokens N] [--eos TOKEN]... TEXT\n"
               "       burnix speak --model DIR --cache DIR --voice NAME [--speed X] --out FILE.wav TEXT\n"
               "       burnix prepare-speech --cache DIR\n"
               "       burnix memory\n"
               "       burnix check DIR\n"
               "\n"
               "Each command starts BurnixModel (found beside burnix, or at $BURNIX_MODEL_EXECUTABLE).\n"
               "The service logs to %s.\n"
               "check reads a model folder without its weights and starts no service: what the\n"
               "service would load, or why it cannot.\n"
               "generate streams the text as it grows and prints the answer record at the end;\n"
               "Ctrl-C cancels the request. --max-tokens defaults to 256, --speed to 1.\n"
               "speak writes 16-bit mono PCM at the model's \"sample_rate\" (24000 when absent).\n",
               burnix::modelServiceLogPath().c_str());
}

// Options of one command: "--name value" pairs (repeatable) and positionals.
struct Arguments {
  // Kept in command-line order, so option() returns the last occurrence and all() returns every
  // value in order.
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> positionals;

  // The last value wins: "--system a --system b" gives "b".
  std::optional<std::string> option(const std::string& name) const {
    std::optional<std::string> value;
    for (const auto& [key, v] : options)
      if (key == name) value = v;
    return value;
  }
  std::vector<std::string> all(const std::string& name) const {
    std::vector<std::string> values;
    for (const auto& [key, v] : options)
      if (key == name) values.push_back(v);
    return values;
  }
  // An empty value counts as missing: "--model ''" fails like no --model.
  std::string required(const std::string& name) const {
    auto value = option(name);
    if (!value || value->empty()) throw UsageError("missing --" + name);
    return *value;
  }
};

// A bare "--" ends option parsing, once; later words, even "--x", are positional. A known option
// always takes the next word as its value, so "--eos --model" sets eos to "--model". Words of two
// characters or fewer, such as "-" or "-h", are positional.
Arguments parseArguments(int argc, char** argv, int first, const std::vector<std::string>& known) {
  Arguments args;
  bool optionsEnded = false;
  for (int i = first; i < argc; ++i) {
    std::string word = argv[i];
    if (!optionsEnded && word == "--") {
      optionsEnded = true;
    } else if (!optionsEnded && word.size() > 2 && word.compare(0, 2, "--") == 0) {
      std::string name = word.substr(2);
      bool isKnown = false;
      for (const std::string& k : known) isKnown |= k == name;
      if (!isKnown) throw UsageError("unknown option " + word);
      if (i + 1 >= argc) throw UsageError(word + " needs a value");
      args.options.emplace_back(name, argv[++i]);
    } else {
      args.positionals.push_back(std::move(word));
    }
  }
  return args;
}

// Zero positionals give "expected one text"; more than one adds ", got more".
std::string onePositional(const Arguments& args, const char* what) {
  if (args.positionals.size() != 1)
    throw UsageError(std::string("expected one ") + what + (args.positionals.empty() ? "" : ", got more"));
  return args.positionals.front();
}

// The whole string must parse and be positive, so "12abc", "0", "-3" and "+5" (from_chars accepts
// no plus sign) are refused.
std::int64_t parseMaxTokens(const std::string& text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0)
    throw UsageError("--max-tokens needs a positive whole number, not '" + text + "'");
  return value;
}

// errno is cleared so ERANGE can be seen. isfinite refuses "inf" and "nan", while strtod's
// skipping of leading whitespace lets " 1.5" through.
double parseSpeed(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(value) || value <= 0)
    throw UsageError("--speed needs a positive number, not '" + text + "'");
  return value;
}

// The sample rate a speech model directory declares ("sample_rate"), else 24000.
int modelSampleRate(const std::string& directory) {
  std::ifstream file(directory + "/config.json", std::ios::binary);
  if (!file) return kDefaultSampleRate;
  std::stringstream buffer;
  buffer << file.rdbuf();
  std::string text = buffer.str();
  rapidjson::Document document;
  document.Parse(text.data(), text.size());
  if (document.HasParseError() || !document.IsObject()) return kDefaultSampleRate;
  auto it = document.FindMember("sample_rate");
  if (it == document.MemberEnd() || !it->value.IsInt() || it->value.GetInt() <= 0) return kDefaultSampleRate;
  return it->value.GetInt();
}

// Starts the service, loads the folder with any extra --eos tokens and exits 0; errors reach
// main's handlers.
int runLoad(int argc, char** argv) {
  Arguments args = parseArguments(argc, argv, 2, {"eos"});
  std::string directory = onePositional(args, "model directory");
  auto service = ModelServiceConnection::launch();
  service->load(directory, args.all("eos"));
  std::printf("Loaded %s\n", directory.c_str());
  return 0;
}

// Streams "produced:request:" texts: prints what extends the text already shown.
class TextPrinter {
 public:
  void show(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (text.compare(0, shown_.size(), shown_) == 0) {
      std::fwrite(text.data() + shown_.size(), 1, text.size() - shown_.size(), stdout);
    } else {
      std::fputs("\n", stdout);
      std::fwrite(text.data(), 1, text.size(), stdout);
    }
    std::fflush(stdout);
    shown_ = text;
  }
  bool printedAny() {
    std::lock_guard lock(mutex_);
    return !shown_.empty();
  }

 private:
  std::mutex mutex_;
  std::string shown_;
};

// One line on standard error: load time, prompt and generation speed, memory.
// The prompt's time runs from the request to the first text (prefill and the
// first token); the generation's is the token loop's own.
void printGenerationFigures(const burnix::ModelAnswer& answer, double loadSeconds, double promptSeconds,
                            const burnix::MemoryFigures& memory) {
  // stdout is flushed first so the figures line comes after the streamed text. rate gives 0 for a
  // zero time, for example when no text ever arrived.
  std::fflush(stdout);
  auto rate = [](double count, double seconds) { return seconds > 0 ? count / seconds : 0.0; };
  std::fprintf(stderr,
               "burnix: load %.2f s; prompt %lld tokens, %.1f tokens/s; generation %lld tokens, %.1f tokens/s; "
               "memory %.0f MB (peak %.0f MB)\n",
               loadSeconds, static_cast<long long>(answer.promptTokens),
               rate(double(answer.promptTokens), promptSeconds), static_cast<long long>(answer.generatedTokens),
               rate(double(answer.generatedTokens), answer.seconds), double(memory.footprint) / 1e6,
               double(memory.peak) / 1e6);
}

int runGenerate(int argc, char** argv) {
  Arguments args = parseArguments(argc, argv, 2, {"model", "system", "max-tokens", "eos"});
  std::string directory = args.required("model");
  std::string user = onePositional(args, "text");
  std::string system = args.option("system").value_or("");
  std::int64_t maxTokens = args.option("max-tokens") ? parseMaxTokens(*args.option("max-tokens")) : kDefaultMaxTokens;
  // The request id comes from the process id; the callback ignores texts tagged with any other id.
  const std::string request = "burnix-" + std::to_string(getpid());

  // Ctrl-C is taken by a thread of its own: the first cancels the request, a
  // second ends the client at once.
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  sigaddset(&interrupt, SIGTERM);
  // Blocked before any thread is started here, so threads created afterwards inherit the mask, and
  // the two signals reach only the watcher's sigwait.
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);

  TextPrinter printer;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point launched = Clock::now();
  // Atomic because the callback writes firstText from whichever thread calls it; 0 means no text
  // yet.
  std::atomic<double> generateStart{0}, firstText{0};  // seconds after launch
  auto sinceLaunch = [launched] { return std::chrono::duration<double>(Clock::now() - launched).count(); };
  auto service = ModelServiceConnection::launch(
      [&](const std::string& text, const std::string& id) {
        if (id != request) return;
        double none = 0;
        // Succeeds only while the value is still 0, so the time of the first text is kept.
        firstText.compare_exchange_strong(none, sinceLaunch());
        printer.show(text);
      });
  service->load(directory, args.all("eos"));
  const double loadSeconds = sinceLaunch();
  generateStart.store(loadSeconds);

  std::atomic<bool> cancelled{false};
  std::atomic<bool> finished{false};
  // The first signal marks the request cancelled and asks the service to cancel it; a ServiceError
  // from that is ignored. On a second signal, exchange returns true and _exit ends the process at
  // once, without destructors.
  std::thread watcher([&] {
    int signal = 0;
    while (sigwait(&interrupt, &signal) == 0) {
      // Checked first, so the SIGTERM sent after generation ends this thread instead of
      // cancelling.
      if (finished.load()) break;
      if (cancelled.exchange(true)) _exit(kExitCancelled);
      try {
        service->cancel(request);
      } catch (const ServiceError&) {
      }
    }
  });
  std::optional<burnix::ModelAnswer> answer;
  std::exception_ptr failure;
  try {
    // The exception is held so the watcher can be stopped and joined first; destroying a joinable
    // std::thread would call std::terminate.
    answer = service->generate(request, system, user, maxTokens);
  } catch (...) {
    failure = std::current_exception();
  }
  finished.store(true);
  // SIGTERM is still blocked, so it reaches the watcher's sigwait and wakes it.
  pthread_kill(watcher.native_handle(), SIGTERM);
  watcher.join();
  if (printer.printedAny()) std::fputs("\n", stdout);
  if (failure) std::rethrow_exception(failure);
  // An empty answer with no exception is treated as a cancelled request.
  if (!answer) {
    std::fprintf(stderr, "burnix: the request was cancelled\n");
    return kExitCancelled;
  }
  std::printf("%s\n", burnix::encodeModelAnswer(*answer).c_str());
  // The prompt time runs from the end of loading to the first text, so loading ending at 2.0 s and
  // the first text at 2.5 s gives 0.5 s; with no text it is 0.
  const double promptSeconds = firstText.load() > 0 ? firstText.load() - generateStart.load() : 0.0;
  printGenerationFigures(*answer, loadSeconds, promptSeconds, service->memory());
  return 0;
}

// The timing covers launch, load and synthesis. The sample rate is read from the folder's
// config.json by this client, and a write error is rethrown as a ServiceError with a prefix.
int runSpeak(int argc, char** argv) {
  Arguments args = parseArguments(argc, argv, 2, {"model", "cache", "voice", "speed", "out"});
  std::string directory = args.required("model");
  std::string cache = args.required("cache");
  std::string voice = args.required("voice");
  std::string out = args.required("out");
  double speed = args.option("speed") ? parseSpeed(*args.option("speed")) : 1.0;
  std::string text = onePositional(args, "text");
  const auto started = std::chrono::steady_clock::now();
  auto service = ModelServiceConnection::launch();
  std::string audio = service->speak(directory, cache, text, voice, speed);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::vector<float> samples = burnix::decodeSpeechSamples(audio);
  int rate = modelSampleRate(directory);
  try {
    burnix::tool::writeWav(out, samples.data(), samples.size(), rate);
  } catch (const std::runtime_error& error) {
    throw ServiceError(std::string("could not write the audio: ") + error.what());
  }
  std::printf("Wrote %zu samples at %d Hz to %s\n", samples.size(), rate, out.c_str());
  // The real-time factor: time taken per second of audio.
  const double audioSeconds = double(samples.size()) / rate;
  std::fflush(stdout);
  std::fprintf(stderr, "burnix: %.2f s of audio in %.2f s (service start and model load included); "
               "real-time factor %.3f\n", audioSeconds, seconds, audioSeconds > 0 ? seconds / audioSeconds : 0.0);
  return 0;
}

int runPrepareSpeech(int argc, char** argv) {
  Arguments args = parseArguments(argc, argv, 2, {"cache"});
  // Takes no positional arguments; only --cache.
  if (!args.positionals.empty()) throw UsageError("unexpected argument " + args.positionals.front());
  std::string cache = args.required("cache");
  auto service = ModelServiceConnection::launch();
  service->prepareSpeech(cache);
  std::printf("The phonemizer's files are ready in %s\n", cache.c_str());
  return 0;
}

int runMemory(int argc, char** argv) {
  Arguments args = parseArguments(argc, argv, 2, {});
  if (!args.positionals.empty()) throw UsageError("unexpected argument " + args.positionals.front());
  auto service = ModelServiceConnection::launch();
  burnix::MemoryFigures figures = service->memory();
  std::printf("footprint %llu\npeak %llu\n", static_cast<unsigned long long>(figures.footprint),
              static_cast<unsigned long long>(figures.peak));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a closed pipe or socket then fails with an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    printUsage(stderr);
    return kExitUsage;
  }
  std::string command = argv[1];
  // Each command parses its own arguments from index 2 onward.
  try {
    if (command == "load") return runLoad(argc, argv);
    if (command == "generate") return runGenerate(argc, argv);
    if (command == "speak") return runSpeak(argc, argv);
    if (command == "prepare-speech") return runPrepareSpeech(argc, argv);
    if (command == "memory") return runMemory(argc, argv);
    if (command == "check") return burnix::runCheck(argc, argv, 2);
    if (command == "help" || command == "--help" || command == "-h") {
      printUsage(stdout);
      return 0;
    }
    throw UsageError("unknown command '" + command + "'");
  } catch (const UsageError& error) {
    std::fprintf(stderr, "burnix: %s\n", error.what());
    printUsage(stderr);
    return kExitUsage;
  } catch (const burnix::ServiceConnectionError& error) {
    std::fprintf(stderr, "burnix: %s\nburnix: the service's log is %s\n", error.what(),
                 burnix::modelServiceLogPath().c_str());
    return kExitFailure;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "burnix: %s\n", error.what());
    return kExitFailure;
  }
}

#include "BurnixModel/Engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <rapidjson/document.h>

#include <cerrno>

#include "Platform/Concurrency/Task.h"

namespace burnix {

namespace {

// The file system's own words for a file that cannot be read.
std::string unreadableFileText(const std::string& fileName, int error) {
  std::string base = "The file \u201c" + fileName + "\u201d couldn\u2019t be opened";
  switch (error) {
    case ENOENT:
    case ENOTDIR: return base + " because there is no such file.";
    case EACCES:
    case EPERM: return base + " because you don\u2019t have permission to view it.";
    default: return base + ".";
  }
}

constexpr off_t kMaxConfigurationSize = off_t{16} << 20;

// Reads a whole file; on failure returns false with errno's value in `error`.
bool readFile(const std::string& path, std::string& out, int& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return false;
  }
  struct stat info{};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxConfigurationSize) {
    error = S_ISDIR(info.st_mode) ? EISDIR : EFBIG;
    ::close(fd);
    return false;
  }
  out.resize(static_cast<size_t>(info.st_size));
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return true;
}

// The loader of a build without the language-model runtime: it reads the
// directory's config.json as the runtime's factory does, and then finds no
// architecture registered for its model type.
class UnavailableLanguageModelLoader final : public LanguageModelLoader {
 public:
  std::shared_ptr<LanguageModelContainer> load(const std::string& directory,
                                               const std::set<std::string>&) override {
    std::string name = directoryModelName(directory);
    std::string bytes;
    int error = 0;
    if (!readFile(directory + "/config.json", bytes, error))
      throw ServiceError("Error reading 'config.json' for model '" + name + "': " +
                         unreadableFileText("config.json", error));
    auto fail = [&](const std::string& detail) -> ServiceError {
      return ServiceError("Failed to parse config.json for model '" + name + "': " + detail);
    };
    rapidjson::Document document;
    document.Parse(bytes.data(), bytes.size());
    if (document.HasParseError()) throw fail("Invalid JSON");
    if (!document.IsObject()) throw fail("Type mismatch at ''");
    auto type = document.FindMember("model_type");
    if (type == document.MemberEnd()) throw fail("Missing field 'model_type'");
    if (type->value.IsNull()) throw fail("Missing value at 'model_type'");
    if (!type->value.IsString()) throw fail("Type mismatch at 'model_type'");
    throw ServiceError("Unsupported model type: " +
                       std::string(type->value.GetString(), type->value.GetStringLength()));
  }
};

}  // namespace

std::shared_ptr<LanguageModelLoader> defaultLanguageModelLoader() {
  static const auto loader = std::make_shared<UnavailableLanguageModelLoader>();
  return loader;
}

std::string directoryModelName(const std::string& directory) {
  std::string path = directory;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string parent = slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
  size_t parentSlash = parent.rfind('/');
  std::string parentName = parentSlash == std::string::npos ? parent : parent.substr(parentSlash + 1);
  if (parentName.empty()) parentName = "/";
  return parentName + "/" + last;
}

Engine::Engine(std::shared_ptr<LanguageModelLoader> loader) : loader_(std::move(loader)) {}

void Engine::load(const std::string& directory, const std::set<std::string>& extraEOSTokens) {
  {
    std::lock_guard lock(state_);
    if (container_ && directory_ == directory) return;
  }
  // The state is free while the model loads: the load that finishes last stays.
  auto container = loader_->load(directory, extraEOSTokens);
  std::lock_guard lock(state_);
  container_ = std::move(container);
  directory_ = directory;
}

ModelAnswer Engine::generate(const std::string& system, const std::string& user, std::int64_t maxTokens,
                             const std::function<void(const std::string&)>& onText,
                             const platform::CancellationToken& token) {
  std::shared_ptr<LanguageModelContainer> container;
  {
    std::lock_guard lock(state_);
    container = container_;
  }
  if (!container) throw ServiceError("The model is not loaded.");
  std::unique_ptr<GenerationStream> stream = container->generate(system, user, maxTokens);

  ModelAnswer answer;
  while (auto event = stream->next()) {
    std::lock_guard lock(events_);
    if (token.isCancelled()) throw CancellationError();
    if (auto* chunk = std::get_if<GenerationChunk>(&*event)) {
      answer.text += chunk->text;
      if (onText) onText(answer.text);
    } else if (auto* info = std::get_if<GenerationInfo>(&*event)) {
      answer.promptTokens = info->promptTokenCount;
      answer.generatedTokens = info->generationTokenCount;
      answer.seconds = info->generateTime;
      answer.truncated = info->stoppedByLength;
    }
  }
  return answer;
}

}  // namespace burnix

/*
 * Loads a model's configuration files from a folder, given directly or fetched as a hub snapshot
 * of five named files, and serves them through accessors. Each constructor hands a loader to
 * startLoading, which runs it on a detached thread and keeps only a shared future; every accessor
 * blocks on that future and rethrows the loader's exception. tokenizerConfig then applies the
 * tokenizer-class rules, using compiled-in fallbacks chosen by model type.
 */
#include "Sources/Tokenizers/LanguageModelConfigurationFromHub.h"

#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/JSON/Parser.h"
#include "Platform/Text/Unicode.h"
#include "Sources/Hub/HubClientError.h"
#include "Sources/Tokenizers/JsonReader.h"

namespace tokenizers {

namespace fs = std::filesystem;
using hub::HubClientError;
using Configurations = LanguageModelConfigurationFromHub::Configurations;

namespace {

// Built-in fallback tokenizer configurations, one per model type, compiled
// into the binary so that they can never be missing at run time.
struct FallbackResource {
  std::string_view modelType;
  std::string_view json;
};
// Looked up by exact model type in fallbackTokenizerConfig; a text that does not parse to a JSON
// object counts as missing.
constexpr FallbackResource kFallbacks[] = {
    {"bert", R"({"tokenizer_class": "BertTokenizer", "do_lower_case": true, "unk_token": "[UNK]",
                 "sep_token": "[SEP]", "pad_token": "[PAD]", "cls_token": "[CLS]", "mask_token": "[MASK]"})"},
    {"gpt2", R"({"tokenizer_class": "GPT2Tokenizer", "bos_token": "<|endoftext|>", "eos_token": "<|endoftext|>",
                 "unk_token": "<|endoftext|>", "add_prefix_space": false})"},
    {"t5", R"({"tokenizer_class": "T5Tokenizer", "eos_token": "</s>", "unk_token": "<unk>", "pad_token": "<pad>"})"},
};

// "file://" form of a path, as printed in messages.
std::string fileURL(const fs::path& path) {
  // The path is made absolute with generic separators, so the URL uses forward slashes. Every byte
  // outside letters, digits and / - _ . ~ is percent-encoded in upper-case hex: a space (0x20)
  // becomes %20, and each byte of a multibyte UTF-8 character is encoded separately.
  std::string p = fs::absolute(path).lexically_normal().generic_string();
  std::string out = "file://";
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : p) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                 c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

bool isFile(const fs::path& p) {
  std::error_code ec;
  // Status errors are reported through the error code, not thrown, so a path whose status cannot
  // be read counts as no file.
  return fs::exists(p, ec) && !fs::is_directory(p, ec);
}

// Reads and parses one JSON file of the folder.
Config readJSON(const fs::path& path) {
  // Reading and parsing are caught separately, so each failure becomes its own HubClientError
  // kind: fileSystemError with the system message, or jsonSerialization naming the file URL.
  std::optional<platform::json::FileBytes> bytes;
  try {
    bytes.emplace(path.string());
  } catch (const std::system_error& e) {
    throw HubClientError::fileSystemError("The file “" + path.filename().string() + "” couldn’t be read: " +
                                          e.code().message());
  }
  try {
    return YYJSONParser::parseToConfig(bytes->bytes());
  } catch (const YYJSONParser::ParseError& e) {
    std::string url = fileURL(path);
    throw HubClientError::jsonSerialization(url, "JSON parsing failed for " + url + ": " + e.errorDescription() +
                                                     ". If this is a private model, verify that HF_TOKEN is set.");
  }
}

std::optional<std::string> readUtf8Text(const fs::path& path) {
  try {
    std::string text = platform::json::readFile(path.string());
    if (!platform::isValidUtf8(text)) return std::nullopt;
    return text;
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

// The separate chat template: chat_template.jinja wins over chat_template.json.
std::optional<std::string> separateChatTemplate(const fs::path& folder) {
  fs::path jinja = folder / "chat_template.jinja";
  // When the .jinja file exists, its result is final even if reading it fails or it is not valid
  // UTF-8; the .json file is then not consulted.
  if (isFile(jinja)) return readUtf8Text(jinja);
  fs::path json = folder / "chat_template.json";
  if (!isFile(json)) return std::nullopt;
  // Any exception while reading or parsing yields no template instead of failing the whole load.
  try {
    platform::json::FileBytes bytes(json.string());
    return YYJSONParser::parseToConfig(bytes.bytes())["chatTemplate"].string();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A dictionary's entries with `key` set to `value` (replaced in place or appended).
Config withEntry(const std::optional<Config>& base, std::string_view key, const Config& value) {
  // Key order is kept: a matching key is replaced at its original position, otherwise the key is
  // appended last. A missing or non-dictionary base gives a one-entry dictionary.
  std::vector<std::pair<BinaryDistinctString, Config>> entries;
  bool replaced = false;
  if (base) {
    if (auto d = base->dictionary()) {
      entries.reserve(d->size() + 1);
      for (auto [k, v] : *d) {
        if (k == key) {
          entries.emplace_back(BinaryDistinctString(k), value);
          replaced = true;
        } else {
          entries.emplace_back(BinaryDistinctString(k), std::move(v));
        }
      }
    }
  }
  if (!replaced) entries.emplace_back(BinaryDistinctString(key), value);
  return Config(entries);
}

bool validModelType(std::string_view type) {
  if (type.empty()) return false;
  // Walks Unicode scalars rather than bytes, so each character must be a letter, digit, underscore
  // or hyphen. For example "gpt-2" passes, while "" and "a b" fail.
  for (std::size_t i = 0; i < type.size();) {
    char32_t c = platform::nextScalar(type, i);
    if (c != U'_' && c != U'-' && !platform::isAlphanumeric(c)) return false;
  }
  return true;
}

}  // namespace

Configurations LanguageModelConfigurationFromHub::loadConfig(const fs::path& folder, const hub::HubApi&) {
  try {
    Configurations out;
    // config.json and tokenizer_config.json are optional; only a missing tokenizer.json throws
    // configurationMissing.
    if (fs::path p = folder / "config.json"; isFile(p)) out.modelConfig = readJSON(p);
    fs::path tokenizerJSON = folder / "tokenizer.json";
    if (!isFile(tokenizerJSON)) throw HubClientError::configurationMissing("tokenizer.json");
    out.tokenizerData = readJSON(tokenizerJSON);
    if (fs::path p = folder / "tokenizer_config.json"; isFile(p)) out.tokenizerConfig = readJSON(p);
    // The separate chat template overrides any chat_template inside tokenizer_config.json, and
    // creates a one-entry configuration when that file is absent.
    if (auto chatTemplate = separateChatTemplate(folder))
      out.tokenizerConfig = withEntry(out.tokenizerConfig, "chat_template", Config(*chatTemplate));
    return out;
  } catch (const HubClientError&) {
    throw;
  } catch (const std::exception& e) {
    throw HubClientError::fileSystemError(e.what());
  }
}

Configurations LanguageModelConfigurationFromHub::loadConfig(const std::string& modelName,
                                                             const std::string& revision,
                                                             const hub::HubApi& hubApi) {
  static const std::vector<std::string> patterns{"config.json", "tokenizer_config.json", "chat_template.jinja",
                                                 "chat_template.json", "tokenizer.json"};
  fs::path folder = hubApi.snapshot(hub::Repo{modelName, hub::RepoType::models}, revision, patterns);
  return loadConfig(folder, hubApi);
}

namespace {

template <class Load>
std::shared_future<Configurations> startLoading(Load load) {
  std::promise<Configurations> promise;
  std::shared_future<Configurations> future = promise.get_future().share();
  // The loading thread owns everything it reads; dropping the object does not stop it.
  std::thread([promise = std::move(promise), load = std::move(load)]() mutable {
    // An exception from load() is stored in the promise, so it reaches every caller of get()
    // instead of escaping the thread.
    try {
      promise.set_value(load());
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  }).detach();
  return future;
}

}  // namespace

LanguageModelConfigurationFromHub::LanguageModelConfigurationFromHub(std::string modelName, std::string revision,
                                                                     const hub::HubApi& hubApi)
    : configPromise_(startLoading([modelName = std::move(modelName), revision = std::move(revision), hubApi] {
        return loadConfig(modelName, revision, hubApi);
      })) {}

LanguageModelConfigurationFromHub::LanguageModelConfigurationFromHub(const fs::path& modelFolder,
                                                                     const hub::HubApi& hubApi)
    : configPromise_(startLoading([modelFolder, hubApi] { return loadConfig(modelFolder, hubApi); })) {}

// Blocks until loading finishes; the shared future gives every call the same stored result, or
// rethrows the stored exception each time.
const Configurations& LanguageModelConfigurationFromHub::configurations() const { return configPromise_.get(); }

std::optional<Config> LanguageModelConfigurationFromHub::modelConfig() const { return configurations().modelConfig; }

Config LanguageModelConfigurationFromHub::tokenizerData() const { return configurations().tokenizerData; }

std::optional<std::string> LanguageModelConfigurationFromHub::modelType() const {
  const auto& c = configurations();
  if (!c.modelConfig) return std::nullopt;
  return (*c.modelConfig)["modelType"].string();
}

// Rules in order: with no file, the fallback for the model type, if any, is used. A file naming a
// tokenizer class, or any file when there is no model type, is returned as is. Otherwise the file
// is merged with a known fallback, or gets a class made from the capitalised model type plus
// "Tokenizer".
std::optional<Config> LanguageModelConfigurationFromHub::tokenizerConfig() const {
  const auto& c = configurations();
  auto type = modelType();
  if (!c.tokenizerConfig) {
    if (!type) return std::nullopt;
    return fallbackTokenizerConfig(*type);
  }
  if ((*c.tokenizerConfig)["tokenizerClass"].string()) return c.tokenizerConfig;
  if (!type) return c.tokenizerConfig;
  if (auto fallback = fallbackTokenizerConfig(*type)) {
    // Fallback entries win; the file adds the keys the fallback lacks.
    std::vector<std::pair<BinaryDistinctString, Config>> entries;
    // Fallback keys come first in their own order, then the file's other keys in theirs; a file
    // key the fallback also has is dropped. Example: fallback {a:1,b:2} and file {b:9,c:3} give
    // {a:1,b:2,c:3}.
    auto fd = fallback->dictionary();
    for (auto [k, v] : *fd) entries.emplace_back(BinaryDistinctString(k), std::move(v));
    if (auto d = c.tokenizerConfig->dictionary())
      for (auto [k, v] : *d)
        if (!fd->contains(k)) entries.emplace_back(BinaryDistinctString(k), std::move(v));
    return Config(entries);
  }
  // A non-dictionary file configuration is discarded, so the result holds only the derived class
  // entry.
  std::optional<Config> base = c.tokenizerConfig->dictionary() ? c.tokenizerConfig : std::nullopt;
  return withEntry(base, "tokenizer_class", Config(platform::capitalized(*type) + "Tokenizer"));
}

std::optional<Config> LanguageModelConfigurationFromHub::fallbackTokenizerConfigFromResource(std::string_view text) {
  try {
    Config value(platform::json::parse(text));
    // A value that is not a JSON object goes through the same catch as a parse failure, so each
    // failure prints one line and returns absent.
    if (!value.dictionary()) throw HubClientError::parseError("Failed to parse fallback tokenizer config");
    return value;
  } catch (const std::exception& e) {
    std::printf("Error loading fallback tokenizer config: %s\n", e.what());
    std::fflush(stdout);
    return std::nullopt;
  }
}

std::optional<Config> LanguageModelConfigurationFromHub::fallbackTokenizerConfig(std::string_view modelType) {
  // Type names are checked before the table lookup; an unknown but valid type also gives absent.
  if (!validModelType(modelType)) return std::nullopt;
  for (const auto& r : kFallbacks)
    if (r.modelType == modelType) return fallbackTokenizerConfigFromResource(r.json);
  return std::nullopt;
}

}  // namespace tokenizers

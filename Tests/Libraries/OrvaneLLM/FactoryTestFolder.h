/*
 * Builds the on-disk inputs and runtime adapters the factory tests share. writeTinyCheckpoint and
 * writeTinyTokenizer fill one directory, with the checkpoint written through the family harness's
 * writeCheckpoint and the tokenizer as tokenizer.json plus tokenizer_config.json. Tests then pass
 * a CountingTokenizerLoader to the factory; its load wraps the library's AutoTokenizer in a
 * LibraryTokenizer, which forwards each call. kFactoryLlamaConfig ties the checkpoint shapes to
 * the tokenizer's ids and to the tests' expected end tokens.
 */
#pragma once
// A tiny model folder for the factory and `burnix check` tests: a random
// two-layer Llama checkpoint (float or affine 4-bit), a character-level BPE
// tokenizer with a chat template, and a tokenizer loader over the tokenizer
// library that counts its calls.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "Libraries/OrvaneCommon/Downloader.h"
#include "Libraries/OrvaneCommon/Tokenizer.h"
#include "Libraries/OrvaneLLM/Models/Llama.h"
#include "Sources/Tokenizers/AutoTokenizer.h"
#include "Sources/Tokenizers/PreTrainedTokenizer.h"
#include "Sources/Tokenizers/TokenizerError.h"
#include "Tests/Libraries/OrvaneLLM/FamilyHarness.h"

namespace orvane::testing {

// Hidden 64 so that 64-wide quantization groups fit; vocabulary 128 holds the
// tokenizer below.
inline const std::string kFactoryLlamaConfig =
    R"({"model_type": "llama", "hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 128,
        "num_attention_heads": 4, "num_key_value_heads": 2, "rms_norm_eps": 1e-5, "vocab_size": 128,
        "tie_word_embeddings": true, "eos_token_id": [1, 2]})";

inline void writeText(const std::filesystem::path& path, const std::string& text) {
  // Binary mode writes the text byte for byte and replaces any existing file.
  std::ofstream(path, std::ios::binary) << text;
}

// Ids: 0 "<s>", 1 "</s>", 2 "<|im_start|>", 3 "<|im_end|>", then printable
// ASCII from 4. The template renders "<|im_start|>role\ncontent<|im_end|>\n".
inline void writeTinyTokenizer(const std::filesystem::path& dir, bool withTemplate = true) {
  std::string vocab = R"("<s>": 0, "</s>": 1, "<|im_start|>": 2, "<|im_end|>": 3)";
  // Characters 32 to 126 get ids 4 to 98, e.g. space is 4 and 'A' (65) is 37. All of them fit
  // below the vocabulary size of 128.
  for (int c = 32, id = 4; c < 127; ++c, ++id) {
    std::string key(1, static_cast<char>(c));
    // A quote or backslash must be escaped to stay a valid JSON key.
    if (key == "\"" || key == "\\") key = "\\" + key;
    vocab += ", \"" + key + "\": " + std::to_string(id);
  }
  // Inside the raw string "\n" is the JSON escape for a newline, so the newline character is token
  // 99.
  vocab += R"(, "\n": 99)";
  // With no merges each character is its own token. The added_tokens list marks the four specials
  // so they match whole, not letter by letter.
  writeText(dir / "tokenizer.json",
            R"({"model": {"type": "BPE", "vocab": {)" + vocab + R"(}, "merges": []},
                "added_tokens": [{"id": 0, "content": "<s>", "special": true},
                                 {"id": 1, "content": "</s>", "special": true},
                                 {"id": 2, "content": "<|im_start|>", "special": true},
                                 {"id": 3, "content": "<|im_end|>", "special": true}]})");
  std::string config = R"({"tokenizer_class": "GPT2Tokenizer", "bos_token": "<s>", "eos_token": "</s>")";
  // Without the template the folder has no chat template at all, which the check tool reports as
  // joining messages by blank lines.
  if (withTemplate)
    config +=
        R"(, "chat_template": "{% for m in messages %}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endfor %}{% if add_generation_prompt %}<|im_start|>assistant\n{% endif %}")";
  writeText(dir / "tokenizer_config.json", config + "}");
}

// A random checkpoint of `configJSON` (4-bit affine, group 64, when `bits`).
inline void writeTinyCheckpoint(const std::filesystem::path& dir, const std::string& configJSON,
                                std::optional<int> bits = std::nullopt) {
  auto source = std::make_shared<LlamaModel>(LlamaConfiguration::decode(configJSON));
  auto weights = randomWeights(*source);
  // The quantized path writes both a config carrying the quantization settings and quantized
  // weights, both with group size 64.
  if (bits) writeCheckpoint(dir, withQuantization(configJSON, 64, *bits), quantizedWeights(weights, 64, *bits));
  else writeCheckpoint(dir, configJSON, weights);
}

// The runtime's tokenizer over the tokenizer library's.
class LibraryTokenizer : public Tokenizer {
 public:
  explicit LibraryTokenizer(std::shared_ptr<tokenizers::Tokenizer> upstream) : upstream_(std::move(upstream)) {}
  std::vector<std::int64_t> encode(std::string_view text, bool addSpecialTokens) const override {
    return upstream_->encode(text, addSpecialTokens);
  }
  std::string decode(std::span<const std::int64_t> ids, bool skipSpecialTokens) const override {
    return upstream_->decode(ids, skipSpecialTokens);
  }
  std::optional<std::int64_t> convertTokenToId(std::string_view token) const override {
    return upstream_->convertTokenToId(token);
  }
  std::optional<std::string> convertIdToToken(std::int64_t id) const override {
    return upstream_->convertIdToToken(id);
  }
  std::optional<std::string> bosToken() const override { return upstream_->bosToken(); }
  std::optional<std::string> eosToken() const override { return upstream_->eosToken(); }
  std::optional<std::string> unknownToken() const override { return upstream_->unknownToken(); }
  std::vector<std::int64_t> applyChatTemplate(const std::vector<Message>& messages,
                                              const std::optional<std::vector<ToolSpec>>& tools,
                                              const std::optional<Context>& additionalContext) const override {
    // The context stays nullopt when none is given. Otherwise each member is copied as a key/value
    // pair in the library's form.
    std::optional<tokenizers::ChatContext> context;
    if (additionalContext) {
      context.emplace();
      additionalContext->forEachMember(
          [&](std::string_view key, const platform::json::Value& v) { context->emplace_back(std::string(key), v); });
    }
    try {
      return upstream_->applyChatTemplate(messages, tools, context);
    } catch (const tokenizers::TokenizerError& e) {
      // The library's missing-template error becomes the runtime's own TokenizerError so callers
      // catch one type. Any other error is rethrown unchanged.
      if (e.kind() == tokenizers::TokenizerError::Kind::missingChatTemplate) throw TokenizerError::missingChatTemplate();
      throw;
    }
  }

 private:
  std::shared_ptr<tokenizers::Tokenizer> upstream_;
};

// Loads with the tokenizer library; counts calls and can wait a while first.
class CountingTokenizerLoader : public TokenizerLoader {
 public:
  std::shared_ptr<Tokenizer> load(const std::filesystem::path& directory) override {
    // calls and finished are atomic because the factory may call load on another thread. finished
    // is set after the delay but before the library load, so it is true even when that load then
    // throws.
    ++calls;
    lastDirectory = directory;
    lastThread = std::this_thread::get_id();
    std::this_thread::sleep_for(delay);
    finished = true;
    return std::make_shared<LibraryTokenizer>(tokenizers::AutoTokenizer::from(directory));
  }
  std::atomic<int> calls{0};
  std::atomic<bool> finished{false};
  std::filesystem::path lastDirectory;
  std::thread::id lastThread;
  // The delay is zero by default. Tests raise it to keep a load in progress while the weights
  // fail.
  std::chrono::milliseconds delay{0};
};

// Fails every call, as the service's downloader does.
class RefusingDownloader : public Downloader {
 public:
  std::filesystem::path download(const std::string& id, const std::optional<std::string>&,
                                 const std::vector<std::string>&, bool, const ProgressHandler&) override {
    // Counts the call first, then throws with the requested id in the message.
    ++calls;
    throw std::runtime_error("refused download of " + id);
  }
  int calls = 0;
};

}  // namespace orvane::testing

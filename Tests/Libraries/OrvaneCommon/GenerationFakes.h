#pragma once
// A scripted language model and a word tokenizer for the generation tests:
// every forward pass puts its logit peak on the next id of a script, so the
// greedy token sequence is known in advance.

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Libraries/OrvaneCommon/LanguageModel.h"
#include "Libraries/OrvaneCommon/PrefillParameters.h"
#include "Libraries/OrvaneCommon/Tokenizer.h"
#include "Platform/Array/ops.h"

namespace orvane::fakes {

class ScriptedModel : public LanguageModel {
 public:
  enum class Prefill { leftoverOne, wholePromptLogits };

  ScriptedModel(int vocabulary, std::vector<std::int64_t> script, Prefill mode = Prefill::leftoverOne)
      : vocabulary(vocabulary), script(std::move(script)), mode(mode) {}

  int vocabulary;
  std::vector<std::int64_t> script;  // the peak of pass k is script[k], then the last entry
  Prefill mode;
  std::atomic<int> forwardPasses{0};
  int prepareCalls = 0;
  std::vector<int> passLengths;  // positions fed per forward pass
  std::function<void()> onForward;  // runs inside every pass (tests block or time here)

  PrepareResult prepare(const LMInput& input, const KVCacheList&, const std::optional<LMOutput::State>&,
                        const PrefillParameters&) override {
    ++prepareCalls;
    const int length = input.text.cacheSequenceLength();
    if (mode == Prefill::wholePromptLogits) return PrepareResult::logits(LMOutput(logits(1, length)));
    return PrepareResult::tokens(LMInput::Text(mx::slice(input.text.tokens, {length - 1}, {length})));
  }

  LMOutput operator()(const LMInput::Text& text, const KVCacheList*, const std::optional<LMOutput::State>&) override {
    passLengths.push_back(text.tokens.shape(-1));
    if (onForward) onForward();
    return LMOutput(logits(text.tokens.shape(0), text.tokens.shape(-1)));
  }

  KVCacheList newCache(const std::optional<GenerateParameters>&) override { return {}; }

  // [B, L, V] with the last position peaked at the script's next id.
  mx::array logits(int batch, int positions) {
    const int pass = forwardPasses.fetch_add(1);
    const std::int64_t id = script.empty() ? 0 : script[std::min<std::size_t>(pass, script.size() - 1)];
    std::vector<float> values(std::size_t(batch) * positions * vocabulary, 0.0f);
    for (int b = 0; b < batch; ++b)
      values[(std::size_t(b) * positions + positions - 1) * vocabulary + std::size_t(id)] = 10.0f;
    return mx::array(values.data(), {batch, positions, vocabulary});
  }
};

// Id i decodes to words[i]; "<eos>" and "<unk>" are the special tokens when present.
class WordTokenizer : public Tokenizer {
 public:
  using Tokenizer::decode;
  using Tokenizer::encode;
  explicit WordTokenizer(std::vector<std::string> words) : words(std::move(words)) {}
  std::vector<std::string> words;
  std::optional<std::string> eos = "<eos>";
  std::optional<std::string> unk;

  std::vector<std::int64_t> encode(std::string_view, bool) const override { return {}; }
  std::string decode(std::span<const std::int64_t> ids, bool) const override {
    std::string out;
    for (std::int64_t id : ids) out += id >= 0 && std::size_t(id) < words.size() ? words[std::size_t(id)] : "?";
    return out;
  }
  std::optional<std::int64_t> convertTokenToId(std::string_view token) const override {
    for (std::size_t i = 0; i < words.size(); ++i)
      if (words[i] == token) return std::int64_t(i);
    return std::nullopt;
  }
  std::optional<std::string> convertIdToToken(std::int64_t id) const override {
    if (id < 0 || std::size_t(id) >= words.size()) return std::nullopt;
    return words[std::size_t(id)];
  }
  std::optional<std::string> bosToken() const override { return std::nullopt; }
  std::optional<std::string> eosToken() const override { return eos; }
  std::optional<std::string> unknownToken() const override { return unk; }
  std::vector<std::int64_t> applyChatTemplate(const std::vector<Message>&, const std::optional<std::vector<ToolSpec>>&,
                                              const std::optional<Context>&) const override {
    throw TokenizerError::missingChatTemplate();
  }
};

inline mx::array promptArray(const std::vector<std::int32_t>& ids) {
  return mx::array(ids.data(), {static_cast<int>(ids.size())}, mx::int32);
}

}  // namespace orvane::fakes

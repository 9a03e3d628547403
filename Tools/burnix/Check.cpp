/*
 * Checks a model folder without loading its weights, by printing a line-per-item report and
 * turning each finding into a usable-or-not verdict. checkModelFolder lists the expected files and
 * finds the weight files, then loads the tokenizer. It then asks the model factory to describe the
 * configuration, prints the tokenizer's end token and renders the chat template. Every stage
 * catches its own exceptions and prints them, so one failure does not stop the rest of the report.
 * The weight files, the model description, the tokenizer and the template rendering each can clear
 * the shared `usable` flag, which becomes exit code 0 or 1. runCheck only validates the command
 * line before calling it.
 */
#include "Tools/burnix/Check.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "Libraries/OrvaneCommon/Downloader.h"
#include "Libraries/OrvaneCommon/ReasoningConfig.h"
#include "Libraries/OrvaneCommon/Tool/ToolCallFormat.h"
#include "Libraries/OrvaneCommon/WeightFiles.h"
#include "Libraries/OrvaneLLM/LLMModelFactory.h"
#include "Platform/JSON/Value.h"
#include "Sources/Tokenizers/AutoTokenizer.h"
#include "Sources/Tokenizers/PreTrainedTokenizer.h"

namespace burnix {

namespace {

namespace fs = std::filesystem;
using platform::json::Value;

// The preview limit counts bytes, not characters.
constexpr std::size_t kPreviewBytes = 240;

// Line feeds and other control characters shown as escapes; cut to a preview.
std::string preview(const std::string& text) {
  std::string out;
  // Bytes 0x80 and above pass through unchanged. Other bytes below 0x20 become '?', so "a\rb"
  // shows as "a?b".
  for (char c : text.substr(0, kPreviewBytes)) {
    if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (static_cast<unsigned char>(c) < 0x20) out += '?';
    else out += c;
  }
  // "..." is added only when the text was actually cut.
  if (text.size() > kPreviewBytes) out += "...";
  return out;
}

std::string inQuotes(const std::string& text) { return "\"" + preview(text) + "\""; }

void line(std::FILE* out, const char* label, const std::string& value) {
  // An empty label prints an empty, padded head, so continuation lines line up under the previous
  // value in the 17-wide column.
  const std::string head = *label ? std::string(label) + ":" : "";
  std::fprintf(out, "%-17s %s\n", head.c_str(), value.c_str());
}

// The error_code overloads keep an unreadable path from throwing; anything that is not a regular
// file is reported as missing. None of these files affects the verdict.
void reportFile(std::FILE* out, const fs::path& directory, const char* name) {
  std::error_code ec;
  const auto path = directory / name;
  if (fs::is_regular_file(path, ec))
    std::fprintf(out, "  %-24s %ju bytes\n", name, static_cast<std::uintmax_t>(fs::file_size(path, ec)));
  else std::fprintf(out, "  %-24s missing\n", name);
}

// The weight files the loader would read, found without reading them.
bool reportWeights(std::FILE* out, const fs::path& directory) {
  try {
    // Uses the same automatic selection as the loader. An empty list or a thrown error makes the
    // folder unusable.
    const auto urls = orvane::safetensorWeightURLs(directory, orvane::WeightFileSelection::automatic);
    std::uintmax_t bytes = 0;
    std::error_code ec;
    for (const auto& url : urls) bytes += fs::file_size(url, ec);
    if (urls.empty()) {
      std::fprintf(out, "  %-24s missing (no .safetensors file)\n", "weights");
      return false;
    }
    std::fprintf(out, "  %-24s %zu file%s, %ju bytes\n", "weights", urls.size(), urls.size() == 1 ? "" : "s",
                 bytes);
    return true;
  } catch (const std::exception& error) {
    std::fprintf(out, "  %-24s unusable: %s\n", "weights", error.what());
    return false;
  }
}

std::string quantizationText(const orvane::BaseConfiguration& base) {
  const auto q = base.quantization();
  if (!q) return "none (float weights)";
  std::string text = std::string(orvane::quantizationModeName(q->mode())) + ", " + std::to_string(q->bits) +
                     " bits, group size " + std::to_string(q->groupSize);
  if (const auto layers = base.perLayerQuantization()) {
    std::size_t overrides = 0, plain = 0;
    // Each per-layer entry counts once. Skips are unquantized, the rest are overrides; 2 overrides
    // and 3 skips print both clauses, and a zero count omits its clause.
    for (const auto& [path, option] : layers->perLayerQuantization()) (option.isSkip() ? plain : overrides)++;
    if (overrides) text += "; " + std::to_string(overrides) + " layer(s) with their own settings";
    if (plain) text += "; " + std::to_string(plain) + " layer(s) left unquantized";
  }
  return text;
}

std::string reasoningText(const std::optional<orvane::ReasoningConfig>& reasoning) {
  if (!reasoning) return "none";
  std::string text = inQuotes(reasoning->startDelimiter) + " ... " + inQuotes(reasoning->endDelimiter);
  const auto& strategy = reasoning->promptStrategy.value;
  // The switch key and its default are shown only for TemplateFlag; AlwaysOn adds ", always on",
  // and any other strategy adds nothing.
  if (const auto* flag = std::get_if<orvane::ReasoningPromptStrategy::TemplateFlag>(&strategy))
    text += ", switched by \"" + flag->key + "\" (" + (flag->defaultOn ? "on" : "off") + " by default)";
  else if (std::holds_alternative<orvane::ReasoningPromptStrategy::AlwaysOn>(strategy)) text += ", always on";
  if (reasoning->isSpecialToken) text += ", special tokens";
  return text;
}

// The set yields ids in ascending order. Each id gets its token text when a tokenizer was loaded
// and knows the id; with no tokenizer, {7, 1} prints "1, 7".
std::string idsText(const std::set<std::int64_t>& ids, const tokenizers::Tokenizer* tokenizer) {
  if (ids.empty()) return "none";
  std::string text;
  for (auto id : ids) {
    if (!text.empty()) text += ", ";
    text += std::to_string(id);
    if (tokenizer)
      if (auto token = tokenizer->convertIdToToken(id)) text += " " + inQuotes(*token);
  }
  return text;
}

std::string stopsText(const std::set<std::string>& stops) {
  if (stops.empty()) return "none";
  std::string text;
  // The separator is added only once text is non-empty, so there is no leading comma.
  for (const auto& s : stops) text += (text.empty() ? "" : ", ") + inQuotes(s);
  return text;
}

Value message(const char* role, const char* content) {
  return Value::object({{"role", Value(role)}, {"content", Value(content)}});
}

// The service's road: a system and a user message, "enable_thinking" false.
bool reportTemplate(std::FILE* out, const tokenizers::PreTrainedTokenizer& tokenizer) {
  // A folder without a template still counts as usable.
  if (!tokenizer.hasChatTemplate()) {
    line(out, "chat template", "none; the message texts are joined by blank lines instead");
    return true;
  }
  // Renders with "enable_thinking" false. A failed system + user turn is retried with the user
  // turn alone, and success of either counts as rendering; false only when both throw.
  const tokenizers::ChatContext context{{"enable_thinking", Value(false)}};
  try {
    const auto text = tokenizer.renderChatTemplate({message("system", "You are a helpful assistant."),
                                                    message("user", "Hello!")},
                                                   std::nullopt, true, std::nullopt, context);
    line(out, "chat template", "renders a system + user turn: " + inQuotes(text));
    return true;
  } catch (const std::exception& error) {
    line(out, "chat template", std::string("a system + user turn fails: ") + error.what());
  }
  try {
    const auto text = tokenizer.renderChatTemplate({message("user", "Hello!")}, std::nullopt, true, std::nullopt,
                                                   context);
    line(out, "", "a user turn alone renders: " + inQuotes(text));
    return true;
  } catch (const std::exception& error) {
    line(out, "", std::string("a user turn alone fails too: ") + error.what());
    return false;
  }
}

}  // namespace

// A path that is not a folder returns 1 at once, without the report or the verdict.
int checkModelFolder(const fs::path& directory, std::FILE* out) {
  std::error_code ec;
  if (!fs::is_directory(directory, ec)) {
    std::fprintf(out, "%s is not a folder\n", directory.c_str());
    return 1;
  }
  bool usable = true;
  line(out, "folder", directory.string());
  std::fprintf(out, "files:\n");
  for (const char* name :
       {"config.json", "generation_config.json", "tokenizer.json", "tokenizer_config.json", "chat_template.jinja"})
    reportFile(out, directory, name);
  // Of the file checks, only the weights can clear the verdict.
  usable &= reportWeights(out, directory);

  // The tokenizer first, so end-of-sequence ids can be shown with their text.
  std::shared_ptr<tokenizers::Tokenizer> tokenizer;
  std::string tokenizerError;
  try {
    // A load error is kept and printed later in the tokenizer line, after the model lines.
    tokenizer = tokenizers::AutoTokenizer::from(directory);
  } catch (const std::exception& error) {
    tokenizerError = error.what();
  }

  // Built outside the try below, so exceptions from it reach the caller instead of the report.
  const orvane::ResolvedModelConfiguration configuration(directory);
  line(out, "name", configuration.name);
  try {
    // Any error from the factory replaces all the model lines with one "cannot load" line and
    // makes the folder unusable.
    const auto description = orvane::LLMModelFactory::shared()->describe(configuration);
    line(out, "model type", description.baseConfiguration.modelType);
    line(out, "family", description.model->name());
    line(out, "quantization", quantizationText(description.baseConfiguration));
    line(out, "eos ids", idsText(description.eosTokenIds, tokenizer.get()));
    line(out, "stop strings", stopsText(description.stopStrings));
    line(out, "tool-call format",
         description.toolCallFormat ? std::string(orvane::rawValue(*description.toolCallFormat)) : "none");
    line(out, "reasoning", reasoningText(description.reasoningConfig));
  } catch (const std::exception& error) {
    line(out, "model", std::string("cannot load: ") + error.what());
    usable = false;
  }

  if (!tokenizer) {
    line(out, "tokenizer", "cannot load: " + tokenizerError);
    line(out, "chat template", "not checked without a tokenizer");
    usable = false;
  } else {
    const auto eos = tokenizer->eosToken();
    line(out, "tokenizer", "loads; its end token " + (eos ? inQuotes(*eos) : std::string("is not set")));
    // The template is checked only for PreTrainedTokenizer; other tokenizer types leave the
    // verdict unchanged.
    if (const auto* pretrained = dynamic_cast<const tokenizers::PreTrainedTokenizer*>(tokenizer.get()))
      usable &= reportTemplate(out, *pretrained);
  }
  line(out, "verdict", usable ? "the service can load this folder" : "the service cannot load this folder");
  return usable ? 0 : 1;
}

int runCheck(int argc, char** argv, int first) {
  // Exactly one argument must follow "check", and it must not start with "--", so "burnix check
  // --help" prints usage and returns 2.
  if (argc - first != 1 || std::string(argv[first]).starts_with("--")) {
    std::fprintf(stderr, "usage: burnix check DIR\n");
    return 2;
  }
  return checkModelFolder(argv[first], stdout);
}

}  // namespace burnix

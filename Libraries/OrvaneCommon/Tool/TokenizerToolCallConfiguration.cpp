/*
 * Works out which tool-call format a model's tokenizer directory implies. The constructor reads
 * `tokenizer_config.json` for a chat template and a `tool_parser_type`, and falls back to
 * `chat_template.jinja` when the config gives no template. A parser-type name maps straight to a
 * format. Otherwise the template is matched against marker signatures. `resolvedToolCallFormat`
 * weighs these results against the model's own format.
 */
#include "Libraries/OrvaneCommon/Tool/TokenizerToolCallConfiguration.h"

#include <array>
#include <initializer_list>
#include <vector>

#include "Libraries/OrvaneCommon/Tool/Detail/Text.h"
#include "Platform/JSON/Parser.h"

namespace orvane {

namespace {

namespace json = platform::json;

// A signature matches when every marker of at least one group occurs somewhere in the text; an
// empty group list never matches.
struct Signature {
  ToolCallFormat format;
  std::vector<std::vector<std::string_view>> markerGroups;

  bool matches(std::string_view text) const {
    for (const auto& group : markerGroups) {
      bool all = true;
      for (const auto m : group)
        if (text.find(m) == std::string_view::npos) {
          all = false;
          break;
        }
      if (all) return true;
    }
    return false;
  }
};

// Order matters, because the first matching entry wins. For example, a template holding both
// "<tool_call>\n<function=" and "tool_call.name" resolves to xmlFunction, since that entry comes
// before json.
const std::vector<Signature>& signatures() {
  static const std::vector<Signature> table = {
      {ToolCallFormat::minimaxM2, {{"<minimax:tool_call>"}}},
      {ToolCallFormat::gemma4, {{"<|tool_call>", "<tool_call|>"}}},
      {ToolCallFormat::gemma, {{"<start_function_call>"}}},
      {ToolCallFormat::glm4, {{"<arg_key>"}}},
      {ToolCallFormat::lfm2, {{"<|tool_list_start|>"}}},
      // The second group is a template that spells the line feed as an escape.
      {ToolCallFormat::xmlFunction, {{"<tool_call>\n<function="}, {"<tool_call>\\n<function="}}},
      {ToolCallFormat::kimiK2, {{"<|tool_calls_section_begin|>"}}},
      {ToolCallFormat::mistral, {{"[TOOL_CALLS]"}}},
      {ToolCallFormat::json, {{"<tool_call>", "tool_call.name"}}},
  };
  return table;
}

std::string joinPath(const std::string& directory, std::string_view name) {
  // An empty directory gives the bare name; "dir/" gives "dir/name", and "dir" gives "dir/name" as
  // well.
  if (directory.empty() || directory.back() == '/') return directory + std::string(name);
  return directory + "/" + std::string(name);
}

// The template text of "chat_template": a string, or a list of named
// templates ("tool_use" first, then "default"). Absent for null / missing;
// false when the value has the wrong shape (the whole file is then dropped).
bool readTemplate(const json::Value& value, std::optional<std::string>& text) {
  if (value.isNull()) return true;
  if (value.isString()) {
    text = std::string(value.stringValue());
    return true;
  }
  if (!value.isArray()) return false;
  std::optional<std::string> toolUse, fallback;
  bool ok = true;
  // Any non-object entry, or one without string "name" and "template", fails the whole list.
  value.forEachElement([&](const json::Value& entry) {
    if (!ok) return;
    if (!entry.isObject()) {
      ok = false;
      return;
    }
    const auto name = entry.find("name");
    const auto tmpl = entry.find("template");
    if (!name || !name->isString() || !tmpl || !tmpl->isString()) {
      ok = false;
      return;
    }
    // With duplicate names, the first entry of each name wins.
    if (!toolUse && name->stringValue() == "tool_use") toolUse = std::string(tmpl->stringValue());
    if (!fallback && name->stringValue() == "default") fallback = std::string(tmpl->stringValue());
  });
  if (!ok) return false;
  // If neither "tool_use" nor "default" is present, the text is reset to absent.
  text = toolUse ? toolUse : fallback;
  return true;
}

}  // namespace

TokenizerToolCallConfiguration::TokenizerToolCallConfiguration(const std::string& directory) {
  std::optional<std::string> fileTemplate;
  try {
    const json::Value root = json::parse(json::readFile(joinPath(directory, "tokenizer_config.json")));
    if (root.isObject()) {
      std::optional<std::string> tmpl, parser;
      bool ok = true;
      // A malformed template or parser type drops both values, so neither is taken from this file.
      if (auto v = root.find("chat_template")) ok = readTemplate(*v, tmpl);
      if (auto v = root.find("tool_parser_type"); ok && v && !v->isNull()) {
        if (v->isString()) parser = std::string(v->stringValue());
        else ok = false;
      }
      if (ok) {
        fileTemplate = std::move(tmpl);
        toolParserType = std::move(parser);
      }
    }
  } catch (const std::exception&) {
    // Unreadable or not JSON: as if absent.
  }
  // The jinja file is read only when the config supplied no template. A parser type taken from the
  // config is kept either way.
  if (fileTemplate) {
    chatTemplate = std::move(fileTemplate);
    return;
  }
  try {
    // A missing or unreadable jinja file leaves the chat template absent.
    chatTemplate = json::readFile(joinPath(directory, "chat_template.jinja"));
  } catch (const std::exception&) {
  }
}

std::optional<ToolCallFormat> toolCallFormatFromToolParserType(std::string_view parserType) {
  // Matching ignores case, so "Qwen3_XML" maps to xmlFunction; an unknown name yields none.
  const std::string v = detail::lowercased(parserType);
  if (v == "minimax_m2") return ToolCallFormat::minimaxM2;
  if (v == "gemma4") return ToolCallFormat::gemma4;
  if (v == "function_gemma" || v == "gemma") return ToolCallFormat::gemma;
  if (v == "glm4" || v == "glm47") return ToolCallFormat::glm4;
  if (v == "pythonic" || v == "lfm2") return ToolCallFormat::lfm2;
  if (v == "qwen3_coder" || v == "qwen3_xml" || v == "xml_function") return ToolCallFormat::xmlFunction;
  if (v == "kimi_k2") return ToolCallFormat::kimiK2;
  if (v == "mistral") return ToolCallFormat::mistral;
  if (v == "json_tools" || v == "json") return ToolCallFormat::json;
  return std::nullopt;
}

std::optional<ToolCallFormat> inferredToolCallFormat(std::string_view chatTemplate) {
  for (const auto& s : signatures())
    if (s.matches(chatTemplate)) return s.format;
  return std::nullopt;
}

std::optional<ToolCallFormat> resolvedToolCallFormat(const std::string& tokenizerDirectory,
                                                     std::optional<ToolCallFormat> modelFormat) {
  const TokenizerToolCallConfiguration config(tokenizerDirectory);
  // A recognised parser type beats everything else; an unrecognised one falls through to template
  // inference.
  if (config.toolParserType)
    if (auto f = toolCallFormatFromToolParserType(*config.toolParserType)) return f;
  if (!config.chatTemplate) return modelFormat;
  const auto inferred = inferredToolCallFormat(*config.chatTemplate);
  if (!inferred) return modelFormat;
  if (!modelFormat) return inferred;
  // These two formats always keep the model's own format. qwen35 keeps it too when the template
  // only looks like json or xmlFunction.
  if (*modelFormat == ToolCallFormat::gptOSS || *modelFormat == ToolCallFormat::atem) return modelFormat;
  if (*modelFormat == ToolCallFormat::qwen35 &&
      (*inferred == ToolCallFormat::json || *inferred == ToolCallFormat::xmlFunction))
    return modelFormat;
  return inferred;
}

}  // namespace orvane

// render-template TEMPLATE CONTEXT.json: prints what a chat template renders
// for a context, or the error. TEMPLATE is a .jinja file or a
// tokenizer_config.json whose "chat_template" it takes.

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "Platform/Jinja/Template.h"

namespace jinja = platform::jinja;

namespace {

// Caps how deep arrays and objects may nest while converting; each top-level context value starts
// at depth 0, so only conversion recursion is bounded here, while parsing itself runs iteratively.
constexpr int kMaxJsonDepth = 256;

// Recursively maps a parsed JSON value onto a template value; a number that fits in int64 becomes
// an integer and any other number becomes a double, so 3 gives an integer while 3.0 or
// 18446744073709551615 give doubles.
jinja::Value convert(const rapidjson::Value& v, int depth) {
  if (depth > kMaxJsonDepth) throw jinja::ValueConversionError("JSON nested too deeply");
  switch (v.GetType()) {
    case rapidjson::kNullType: return jinja::Value::none();
    case rapidjson::kFalseType: return jinja::Value::boolean(false);
    case rapidjson::kTrueType: return jinja::Value::boolean(true);
    // The string is built with its explicit length so embedded NUL bytes survive.
    case rapidjson::kStringType: return jinja::Value::string(std::string(v.GetString(), v.GetStringLength()));
    case rapidjson::kNumberType:
      return v.IsInt64() ? jinja::Value::integer(v.GetInt64()) : jinja::Value::number(v.GetDouble());
    case rapidjson::kArrayType: {
      jinja::List items;
      items.reserve(v.Size());
      for (const auto& item : v.GetArray()) items.push_back(convert(item, depth + 1));
      return jinja::Value::list(std::move(items));
    }
    case rapidjson::kObjectType: {
      jinja::Dict d;
      // Members are handed to Dict::set in document order.
      for (const auto& m : v.GetObject())
        d.set(std::string(m.name.GetString(), m.name.GetStringLength()), convert(m.value, depth + 1));
      return jinja::Value::dict(std::move(d));
    }
  }
  throw jinja::ValueConversionError("unknown JSON value");
}

// Reads the whole file in binary mode so the bytes reach the parser or template unchanged; returns
// false only when the file cannot be opened.
bool readFile(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

// The iterative flag keeps deeply nested input from recursing in the parser, and full precision
// parses decimals exactly; on failure the byte offset and reason go to stderr and the caller exits
// with 2.
bool parseJson(const std::string& text, const char* path, rapidjson::Document& doc) {
  doc.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
  if (doc.HasParseError()) {
    std::fprintf(stderr, "render-template: %s is not valid JSON at offset %zu: %s\n", path, doc.GetErrorOffset(),
                 rapidjson::GetParseError_En(doc.GetParseError()));
    return false;
  }
  return true;
}

// Returns 2 so a caller can return it directly as the exit status; --help prints it too but exits
// 0.
int usage() {
  std::fprintf(stderr,
               "usage: render-template [--name NAME] [--now EPOCH_SECONDS] TEMPLATE CONTEXT.json\n"
               "  TEMPLATE      a .jinja file, or a tokenizer_config.json whose chat_template is used\n"
               "  CONTEXT.json  an object: messages, tools, add_generation_prompt, bos_token, ... and any\n"
               "                extra keys, each a template variable\n"
               "  --name NAME   the named template to use when chat_template is a list\n"
               "  --now EPOCH   the time strftime_now() formats (UTC), instead of the local time now\n");
  return 2;
}

// The suffix test is case-sensitive, so a path ending in ".JSON" is read as a Jinja template.
bool isJsonPath(const std::string& path) {
  return path.size() >= 5 && path.compare(path.size() - 5, 5, ".json") == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> name;
  jinja::RenderOptions options;
  std::vector<const char*> paths;
  for (int i = 1; i < argc; ++i) {
    // A flag given as the last argument has no value, so it falls through and is counted as a
    // path, which then fails the two-path check.
    if (std::strcmp(argv[i], "--name") == 0 && i + 1 < argc) {
      name = argv[++i];
    } else if (std::strcmp(argv[i], "--now") == 0 && i + 1 < argc) {
      char* end = nullptr;
      long long t = std::strtoll(argv[++i], &end, 10);
      // Trailing characters after the digits make the argument invalid.
      if (!end || *end != '\0') return usage();
      options.now = static_cast<std::time_t>(t);
      // A fixed time is always formatted as UTC so output does not depend on the local zone.
      options.utc = true;
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      usage();
      return 0;
    } else {
      paths.push_back(argv[i]);
    }
  }
  // Exactly two positional arguments are accepted, template first and context second.
  if (paths.size() != 2) return usage();

  // The context is read and checked before the template; input and usage problems exit with 2,
  // template problems with 1.
  std::string contextText;
  if (!readFile(paths[1], contextText)) {
    std::fprintf(stderr, "render-template: cannot read %s\n", paths[1]);
    return 2;
  }
  rapidjson::Document contextDoc;
  if (!parseJson(contextText, paths[1], contextDoc)) return 2;
  if (!contextDoc.IsObject()) {
    std::fprintf(stderr, "render-template: %s must hold a JSON object\n", paths[1]);
    return 2;
  }

  std::string templateText;
  if (!readFile(paths[0], templateText)) {
    std::fprintf(stderr, "render-template: cannot read %s\n", paths[0]);
    return 2;
  }
  jinja::Context context;
  jinja::Context specialTokens;
  try {
    // Every top-level key of the context becomes a template variable; this runs inside the try so
    // a too-deep value exits with 2.
    for (const auto& m : contextDoc.GetObject())
      context.set(std::string(m.name.GetString(), m.name.GetStringLength()), convert(m.value, 0));

    // A template path ending in .json is treated as a tokenizer configuration rather than template
    // text.
    if (isJsonPath(paths[0])) {
      rapidjson::Document config;
      if (!parseJson(templateText, paths[0], config)) return 2;
      if (!config.IsObject() || !config.HasMember("chat_template")) {
        std::fprintf(stderr, "render-template: %s has no chat_template\n", paths[0]);
        return 1;
      }
      const rapidjson::Value& ct = config["chat_template"];
      if (ct.IsString()) {
        templateText.assign(ct.GetString(), ct.GetStringLength());
      } else if (ct.IsArray()) {
        const jinja::Value* tools = context.find("tools");
        // The wanted name is --name if given, otherwise "tool_use" when the context has a
        // non-empty tools list, otherwise "default".
        std::string wanted = name ? *name : (tools && tools->isList() && !tools->asList().empty() ? "tool_use" : "default");
        bool found = false;
        // A second pass runs only when no --name was given and "tool_use" was missing, retrying
        // with "default"; with a non-empty tools list and a list holding only "default", pass 0
        // misses and pass 1 finds it.
        for (int pass = 0; pass < 2 && !found; ++pass) {
          for (const auto& entry : ct.GetArray()) {
            // Entries without string "name" and "template" members are skipped without error.
            if (!entry.IsObject() || !entry.HasMember("name") || !entry.HasMember("template")) continue;
            if (!entry["name"].IsString() || !entry["template"].IsString()) continue;
            if (wanted == entry["name"].GetString()) {
              templateText.assign(entry["template"].GetString(), entry["template"].GetStringLength());
              found = true;
              break;
            }
          }
          if (!found && !name && wanted == "tool_use") wanted = "default";
          else break;
        }
        if (!found) {
          std::fprintf(stderr, "render-template: no chat template named \"%s\" in %s\n", wanted.c_str(), paths[0]);
          return 1;
        }
      } else {
        std::fprintf(stderr, "render-template: chat_template in %s is neither a text nor a list\n", paths[0]);
        return 1;
      }
      // The special tokens of the configuration are written last, as the tokenizer does.
      for (const char* key : {"bos_token", "eos_token", "unk_token", "sep_token", "pad_token", "cls_token",
                              "mask_token", "additional_special_tokens"}) {
        // Missing or null tokens are skipped; a string is kept, an object contributes only its
        // string "content", an array keeps only its string items, and other values are converted
        // as-is, each overwriting any same-named context variable.
        if (!config.HasMember(key) || config[key].IsNull()) continue;
        const rapidjson::Value& v = config[key];
        if (v.IsString()) {
          context.set(key, jinja::Value::string(std::string(v.GetString(), v.GetStringLength())));
        } else if (v.IsObject()) {
          if (v.HasMember("content") && v["content"].IsString())
            context.set(key, jinja::Value::string(v["content"].GetString()));
        } else if (v.IsArray()) {
          jinja::List strings;
          for (const auto& item : v.GetArray())
            if (item.IsString()) strings.push_back(jinja::Value::string(item.GetString()));
          context.set(key, jinja::Value::list(std::move(strings)));
        } else {
          context.set(key, convert(v, 0));
        }
      }
    }
    // Compile and render both report through TemplateError, which exits with 1.
    std::string out = jinja::Template::compile(templateText).render(context, options);
    // Written with its exact length, so embedded NULs are kept and no newline is appended.
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  } catch (const jinja::TemplateError& e) {
    std::fprintf(stderr, "render-template: %s\n", e.what());
    return 1;
  } catch (const jinja::ValueConversionError& e) {
    std::fprintf(stderr, "render-template: %s\n", e.what());
    return 2;
  }
}

// toolcall-parse --format F [--tools FILE] [--first | --stream N]: prints the
// tool calls that format F's parser finds in standard input, as a JSON array.
// With --tools, FILE holds the tool specs (a JSON array, or one spec) whose
// schemas type the arguments; --first reads one call as a streamed frame
// would; --stream N feeds the input to the streaming tool-call processor in
// pieces of N bytes and prints its ordered outputs (response text, calls,
// rejections) instead.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "Libraries/OrvaneCommon/Tool/ToolCallFormat.h"
#include "Libraries/OrvaneCommon/Tool/ToolCallParser.h"
#include "Libraries/OrvaneCommon/Tool/ToolCallProcessor.h"
#include "Platform/JSON/Parser.h"
#include "Platform/JSON/Writer.h"

namespace {

// Lists every format's raw value, comma-separated, and returns 2 for use as the exit status.
int usage() {
  std::string names;
  for (auto f : orvane::allToolCallFormats) names += (names.empty() ? "" : ", ") + std::string(orvane::rawValue(f));
  std::fprintf(stderr,
               "usage: toolcall-parse --format FORMAT [--tools FILE] [--first | --stream BYTES] < text\nformats: %s\n",
               names.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<orvane::ToolCallFormat> format;
  const char* toolsPath = nullptr;
  bool first = false;
  long stream = 0;
  // Any unrecognised argument, or a flag lacking its value, ends in usage.
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--format") && i + 1 < argc) {
      format = orvane::toolCallFormatFromRawValue(argv[++i]);
      if (!format) {
        std::fprintf(stderr, "toolcall-parse: unknown format '%s'\n", argv[i]);
        return usage();
      }
    } else if (!std::strcmp(argv[i], "--tools") && i + 1 < argc) {
      toolsPath = argv[++i];
    } else if (!std::strcmp(argv[i], "--first")) {
      first = true;
    } else if (!std::strcmp(argv[i], "--stream") && i + 1 < argc) {
      char* end = nullptr;
      stream = std::strtol(argv[++i], &end, 10);
      // Rejects trailing characters, zero or negative sizes, and sizes above 1 << 20, which is
      // 1048576 bytes.
      if (*end || stream <= 0 || stream > (1 << 20)) {
        std::fprintf(stderr, "toolcall-parse: --stream wants a piece size from 1 to 1048576 bytes\n");
        return usage();
      }
    } else {
      return usage();
    }
  }
  if (!format) return usage();

  std::vector<platform::json::Value> tools;
  if (toolsPath) {
    try {
      // A top-level array supplies one spec per element; any other JSON value is taken as a single
      // spec, and a read or parse failure exits with 1.
      const platform::json::Value specs = platform::json::parse(platform::json::readFile(toolsPath));
      if (specs.isArray()) specs.forEachElement([&](const platform::json::Value& s) { tools.push_back(s); });
      else tools.push_back(specs);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "toolcall-parse: cannot read tool specs from %s: %s\n", toolsPath, e.what());
      return 1;
    }
  }
  // Without --tools the parser gets nullopt and no schemas; with --tools it gets specs built from
  // the file, even if that holds no tools.
  const orvane::ToolSpecs specs =
      toolsPath ? orvane::ToolSpecs(std::span<const platform::json::Value>(tools)) : std::nullopt;

  // All of standard input is read before any parsing starts.
  const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  platform::json::WriteOptions options;
  options.indent = 2;
  options.keySeparator = ": ";

  // --stream takes precedence over --first when both are given.
  if (stream > 0) {
    orvane::ToolCallProcessor processor(*format, toolsPath ? std::optional(tools) : std::nullopt);
    std::vector<platform::json::Value> out;
    // Each output becomes a one-key object naming its kind, kept in the order the processor
    // produced them.
    auto add = [&](const std::vector<orvane::ToolCallProcessor::Output>& outputs) {
      for (const auto& o : outputs) {
        if (auto* r = std::get_if<orvane::ToolCallProcessor::Output::Response>(&o.value))
          out.push_back(platform::json::Value::object({{"response", platform::json::Value(r->text)}}));
        else if (auto* c = std::get_if<orvane::ToolCall>(&o.value))
          out.push_back(platform::json::Value::object({{"toolCall", c->toJSON()}}));
        else
          out.push_back(platform::json::Value::object({{"rejected", std::get<orvane::RejectedToolCall>(o.value).toJSON()}}));
      }
    };
    // Pieces are fixed-size with a shorter last one, so a 10-byte input with --stream 4 is fed as
    // 4, 4 and 2 bytes before the end-of-stream flush.
    for (std::size_t at = 0; at < input.size(); at += static_cast<std::size_t>(stream))
      add(processor.processChunkOutputs(std::string_view(input).substr(at, static_cast<std::size_t>(stream))));
    add(processor.processEOSOutputs());
    std::printf("%s\n", platform::json::write(platform::json::Value::array(out), options).c_str());
    return 0;
  }

  const auto parser = orvane::createParser(*format);
  std::vector<orvane::ToolCall> calls;
  // --first keeps at most the one call that parse returns; otherwise parseEOS returns every call
  // it finds.
  if (first) {
    if (auto c = parser->parse(input, specs)) calls.push_back(std::move(*c));
  } else {
    calls = parser->parseEOS(input, specs);
  }
  std::vector<platform::json::Value> out;
  out.reserve(calls.size());
  for (const auto& c : calls) out.push_back(c.toJSON());
  // Prints an indented JSON array, which is empty when no call was found.
  std::printf("%s\n", platform::json::write(platform::json::Value::array(out), options).c_str());
  return 0;
}

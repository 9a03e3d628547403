// Render time of the Qwen3 chat template for a 20-message conversation with
// tools; the reference is a plain loop printing the same messages.

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "Platform/Jinja/Template.h"

namespace jinja = platform::jinja;

namespace {

// Reads the chat template from the Qwen3 tokenizer config under BURNIX_TEST_DATA, or else under
// the cache directory in HOME. It returns an empty string when the file is missing, is not a JSON
// object, or lacks a string chat_template, and both Qwen3 benchmarks treat empty as an absent
// fixture.
std::string qwen3Template() {
  // With neither variable set, root stays empty and the path becomes
  // "/tokenizers/qwen3/tokenizer_config.json" from the filesystem root.
  std::string root;
  if (const char* env = std::getenv("BURNIX_TEST_DATA"))
    root = env;
  else if (const char* home = std::getenv("HOME"))
    root = std::string(home) + "/.cache/burnix/test-data";
  std::ifstream in(root + "/tokenizers/qwen3/tokenizer_config.json", std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  rapidjson::Document doc;
  doc.Parse(text.data(), text.size());
  if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("chat_template") || !doc["chat_template"].IsString())
    return {};
  return doc["chat_template"].GetString();
}

jinja::Value text(const std::string& s) { return jinja::Value::string(s); }

// Builds one tool entry: a function with a single required string argument, city. Only the name
// differs between the three tools put in the context.
jinja::Value tool(const std::string& name) {
  jinja::Dict city, properties, parameters, function, spec;
  city.set("type", text("string"));
  city.set("description", text("The city, e.g. Zürich"));
  properties.set("city", jinja::Value::dict(city));
  parameters.set("type", text("object"));
  parameters.set("properties", jinja::Value::dict(properties));
  parameters.set("required", jinja::Value::list({text("city")}));
  function.set("name", text(name));
  function.set("description", text("Looks something up for a city."));
  function.set("parameters", jinja::Value::dict(parameters));
  spec.set("type", text("function"));
  spec.set("function", jinja::Value::dict(function));
  return jinja::Value::dict(spec);
}

// System, then user/assistant turns with a tool call and its result among them.
jinja::Context conversation() {
  jinja::List messages;
  // Returns the message dict without appending it, so the tool-call turn can add tool_calls before
  // pushing it.
  auto add = [&](const char* role, std::string content) {
    jinja::Dict m;
    m.set("role", text(role));
    m.set("content", text(content));
    return m;
  };
  messages.push_back(jinja::Value::dict(add("system", "You are a helpful assistant. Answer briefly.")));
  // Stops after the first turn that brings the count to 20 or more. Each turn adds two messages,
  // or four when i % 3 == 1, so the count runs 1, 3, 7, 9, 11, 15, 17, 19, 23 and ends at 23.
  for (int i = 0; messages.size() < 20; ++i) {
    messages.push_back(jinja::Value::dict(add("user", "Question number " + std::to_string(i) + ": what is the weather like in the city today, and should I bring an umbrella?")));
    if (i % 3 == 1) {
      jinja::Dict call, function, args;
      args.set("city", text("Zürich"));
      function.set("name", text("get_weather"));
      function.set("arguments", jinja::Value::dict(args));
      call.set("type", text("function"));
      call.set("function", jinja::Value::dict(function));
      jinja::Dict m = add("assistant", "");
      m.set("tool_calls", jinja::Value::list({jinja::Value::dict(call)}));
      messages.push_back(jinja::Value::dict(m));
      messages.push_back(jinja::Value::dict(add("tool", "{\"temperature\": 21, \"rain\": false}")));
    }
    messages.push_back(jinja::Value::dict(add("assistant", "<think>\nThe user asks about weather.\n</think>\n\nIt is sunny and 21 °C; no umbrella needed.")));
  }
  jinja::Context context;
  context.set("messages", jinja::Value::list(std::move(messages)));
  context.set("tools", jinja::Value::list({tool("get_weather"), tool("get_time"), tool("get_news")}));
  context.set("add_generation_prompt", jinja::Value::boolean(true));
  // Both flags are read only by the Qwen3 template. The plain loop ignores them and always ends
  // with the assistant header.
  context.set("enable_thinking", jinja::Value::boolean(false));
  return context;
}

const char* kPlainLoop =
    "{% for m in messages %}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endfor %}<|im_start|>assistant\n";

// Returns the mean seconds per render over 2000 timed renders, after 100 untimed ones. The Qwen3
// render time is divided by this figure.
double secondsPerRender(const jinja::Template& t, const jinja::Context& c) {
  constexpr int kRuns = 2000;
  for (int i = 0; i < 100; ++i) benchmark::DoNotOptimize(t.render(c));
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRuns; ++i) benchmark::DoNotOptimize(t.render(c));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kRuns;
}

void BM_PlainLoopRender(benchmark::State& state) {
  jinja::Template t = jinja::Template::compile(kPlainLoop);
  jinja::Context c = conversation();
  for (auto _ : state) benchmark::DoNotOptimize(t.render(c));
}
BENCHMARK(BM_PlainLoopRender)->Unit(benchmark::kMicrosecond);

void BM_Qwen3Render20MessagesWithTools(benchmark::State& state) {
  std::string source = qwen3Template();
  if (source.empty()) {
    state.SkipWithError("qwen3 tokenizer fixture absent; run scripts/fetch-test-data");
    return;
  }
  jinja::Template t = jinja::Template::compile(source);
  jinja::Context c = conversation();
  jinja::Template plain = jinja::Template::compile(kPlainLoop);
  // Measured once before the timed loop, so its cost is not counted in the loop's time.
  double reference = secondsPerRender(plain, c);
  std::size_t bytes = 0;
  // Wall time over the whole loop; divided by the iteration count it gives seconds per render,
  // e.g. 0.3 s over 1000 iterations is 300 µs.
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::string out = t.render(c);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  double perRender = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                     static_cast<double>(state.iterations());
  // The template's time per render over the plain loop's, e.g. 300 µs against 20 µs gives 15;
  // prompt_bytes is the size of the last render.
  state.counters["x_plain_loop"] = perRender / reference;
  state.counters["prompt_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Qwen3Render20MessagesWithTools)->Unit(benchmark::kMicrosecond);

// Times compile alone on the same source, skipping the same way as the render benchmark when the
// fixture is absent.
void BM_Qwen3Compile(benchmark::State& state) {
  std::string source = qwen3Template();
  if (source.empty()) {
    state.SkipWithError("qwen3 tokenizer fixture absent; run scripts/fetch-test-data");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(jinja::Template::compile(source));
}
BENCHMARK(BM_Qwen3Compile)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

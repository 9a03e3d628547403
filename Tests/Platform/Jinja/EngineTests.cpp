/*
 * Unit tests for the template engine and its Value and Dict types. They cover Python-style
 * printing and truthiness, ordered dicts, rendering chat contexts, compile options, host callables
 * and the clock, and the line and cause reported by syntax, render and raised errors. They also
 * check resource limits on runaway or deeply nested templates, handles that outlive their scope,
 * invalid UTF-8, and rendering one compiled Template from several threads.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "Platform/Jinja/Template.h"

namespace platform::jinja {
namespace {

// Compiles on every call, so each check starts from a fresh Template.
std::string render(std::string_view source, const Context& context = {}, const RenderOptions& options = {}) {
  return Template::compile(source).render(context, options);
}

// Builds one chat message as an ordered dict holding role and content.
Value message(const char* role, const char* content) {
  Dict d;
  d.set("role", Value::string(role));
  d.set("content", Value::string(content));
  return Value::dict(std::move(d));
}

TEST(JinjaValue, PrintsAsPython) {
  List items{Value::string("a"), Value::string("it's"), Value::boolean(true), Value::none(), Value::integer(-3),
             Value::number(2.0), Value::tuple({Value::integer(1)})};
  // Strings are single-quoted unless they contain a single quote, a one-element tuple keeps its
  // comma, and 2.0 keeps ".0".
  EXPECT_EQ(Value::list(items).str(), "['a', \"it's\", True, None, -3, 2.0, (1,)]");
  Dict d;
  d.set("z", Value::integer(1));
  d.set("a", Value::list({}));
  EXPECT_EQ(Value::dict(d).str(), "{'z': 1, 'a': []}");
  EXPECT_EQ(Value::undefined().str(), "");
  EXPECT_EQ(Value::string("x").repr(), "'x'");
  EXPECT_FALSE(Value::list({}).truthy());
  // Any nonempty string is truthy, including "0".
  EXPECT_TRUE(Value::string("0").truthy());
}

TEST(JinjaValue, DictKeepsOrderAndReplacesInPlace) {
  Dict d;
  for (int i = 0; i < 40; ++i) d.set("k" + std::to_string(i), Value::integer(i));  // past the index threshold
  d.set("k3", Value::string("three"));
  // Replacing k3 keeps the size at 40 and leaves the entry at position 3.
  ASSERT_EQ(d.size(), 40u);
  EXPECT_EQ(d.entries()[3].first, "k3");
  EXPECT_EQ(d.find("k3")->asString(), "three");
  EXPECT_EQ(d.find("k39")->asInt(), 39);
  EXPECT_EQ(d.find("k40"), nullptr);
  Dict copy = d;
  // Copies are independent: the new key stays out of the original.
  copy.set("new", Value::none());
  EXPECT_EQ(copy.find("k17")->asInt(), 17);
  EXPECT_EQ(d.find("new"), nullptr);
  Dict moved = std::move(copy);
  EXPECT_EQ(moved.find("new")->kind(), Value::Kind::None);
}

TEST(JinjaTemplate, RendersChatContext) {
  Context context;
  context.set("messages", Value::list({message("user", "Hi")}));
  context.set("add_generation_prompt", Value::boolean(false));
  context.set("add_generation_prompt", Value::boolean(true));  // a later write replaces
  Template t = Template::compile(
      "{% for m in messages %}<{{ m.role }}>{{ m.content }}\n{% endfor %}{% if add_generation_prompt %}<assistant>{% endif %}");
  EXPECT_EQ(t.render(context), "<user>Hi\n<assistant>");
  EXPECT_EQ(t.render(context), "<user>Hi\n<assistant>");  // a compiled template renders again and again
}

TEST(JinjaTemplate, CompileOptionsCanTurnOffBlockTrimming) {
  CompileOptions plain;
  plain.trimBlocks = false;
  plain.lstripBlocks = false;
  plain.keepTrailingNewline = true;
  // With the options off, the spaces before the tag and the newlines after both tags remain: "  "
  // + "\nx\n" + "\n". The defaults strip all three and drop the final newline, which leaves "x\n".
  EXPECT_EQ(Template::compile("  {% if true %}\nx\n{% endif %}\n", plain).render({}), "  \nx\n\n");
  EXPECT_EQ(render("  {% if true %}\nx\n{% endif %}\n"), "x\n");
}

TEST(JinjaTemplate, GenerationBlockRendersItsBody) {
  EXPECT_EQ(render("a{% generation %}b{{ 1 }}{% endgeneration %}c"), "ab1c");
}

class Greeter final : public Callable {
 public:
  std::string_view name() const override { return "greet"; }
  Value call(const Arguments& args, CallContext&) const override {
    // Takes either positional argument 0 or the keyword "who". str() prints the integer 1 as "1",
    // and a missing argument gives "nobody".
    const Value* who = args.get(0, "who");
    return Value::string("hello " + (who ? who->str() : std::string("nobody")));
  }
};

TEST(JinjaTemplate, CallsHostFunctions) {
  Context context;
  context.set("greet", Value::callable(std::make_shared<Greeter>()));
  EXPECT_EQ(render("{{ greet('you') }}|{{ greet(who=1) }}|{{ greet() }}", context),
            "hello you|hello 1|hello nobody");
}

TEST(JinjaTemplate, StrftimeNowUsesTheClock) {
  RenderOptions fixed;
  fixed.now = 0;
  fixed.utc = true;
  // With now = 0 in UTC, the clock reads the epoch.
  EXPECT_EQ(render("{{ strftime_now('%Y-%m-%d %H') }}", {}, fixed), "1970-01-01 00");
  // Without a fixed time, the real clock is used.
  EXPECT_EQ(render("{{ strftime_now('%Y')|int > 2000 }}"), "True");
}

TEST(JinjaErrors, SyntaxErrorsNameTheLine) {
  struct Case {
    const char* source;
    int line;
  } cases[] = {
      {"a\nb\n{% if x %}\nc", 4},
      {"{{ 1 +\n }}", 2},
      {"line1\n{{ x | nosuchfilter }}", 2},
      {"\n\n{% foo %}", 3},
      {"{{ 'unterminated }}", 1},
      {"{% for x in y %}\n{% endif %}", 2},
      {"{% break %}", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    try {
      Template::compile(c.source);
      ADD_FAILURE() << "compiled";
    } catch (const TemplateSyntaxError& e) {
      EXPECT_EQ(e.line(), c.line);
      // The line number must also appear in the text of what().
      EXPECT_NE(std::string(e.what()).find("line " + std::to_string(c.line)), std::string::npos) << e.what();
    }
  }
}

TEST(JinjaErrors, RenderErrorsNameTheLineAndCause) {
  struct Case {
    const char* source;
    int line;
    const char* words;
  } cases[] = {
      {"ok\n{{ missing.attr }}", 2, "'missing' is undefined"},
      {"\n\n{{ 1 + 'a' }}", 3, "unsupported operand"},
      {"{% set d = {} %}\n{{ d.x.y }}", 2, "has no attribute 'x'"},
      {"{{ 1 // 0 }}", 1, "by zero"},
      {"\n{{ 2 ** 64 }}", 2, "integer overflow"},
      {"{% for a, b in [[1]] %}{% endfor %}", 1, "not enough values to unpack"},
      {"{{ [1, 2]|tojson }}{{ ns|tojson }}", 1, "'ns' is undefined"},
      {"{% set d = {} %}{% set d.x = 1 %}", 1, "non-namespace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    try {
      render(c.source);
      ADD_FAILURE() << "rendered";
    } catch (const TemplateRenderError& e) {
      EXPECT_EQ(e.line(), c.line);
      EXPECT_NE(e.message().find(c.words), std::string::npos) << e.message();
    }
  }
}

TEST(JinjaErrors, RaiseExceptionCarriesItsMessage) {
  try {
    render("\n{{ raise_exception('Roles must alternate') }}");
    FAIL() << "rendered";
  } catch (const TemplateRaisedError& e) {
    // what() holds just the template's message, and the line is kept separately.
    EXPECT_STREQ(e.what(), "Roles must alternate");
    EXPECT_EQ(e.line(), 2);
  }
}

// Templates are outside input: every runaway ends with an error.
TEST(JinjaLimits, RunawayTemplatesEndWithErrors) {
  RenderOptions small;
  // 1 MiB of output, 100000 loop iterations and 8 MiB of work.
  small.limits.maxOutputBytes = 1 << 20;
  small.limits.maxLoopIterations = 100000;
  small.limits.maxWorkBytes = 8 << 20;
  // Each source exceeds at least one limit. The nested loops need 10^10 iterations, the 99999
  // repeats of 48 bytes give about 4.8 MB of output, sixty-four doublings grow past any budget,
  // and the recursive macros never end.
  const char* runaways[] = {
      "{% for i in range(100000) %}{% for j in range(100000) %}{% endfor %}{% endfor %}",
      "{% macro f() %}{{ f() }}{% endmacro %}{{ f() }}",
      "{% macro f(n) %}{% for i in [1] %}{{ f(n + 1) }}{% endfor %}{% endmacro %}{{ f(0) }}",
      "{% for i in range(99999) %}xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx{% endfor %}",
      "{% set ns = namespace(s='ab') %}{% for i in range(64) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}",
      "{% set ns = namespace(s='ab') %}{% for i in range(64) %}{% set ns.s = ns.s + ns.s %}{% endfor %}",
      "{% set ns = namespace(l=[1]) %}{% for i in range(64) %}{% set ns.l = ns.l + ns.l %}{% endfor %}",
      "{{ 'a' * 1000000000000 }}",
      "{{ [1, 2] * 1000000000000 }}",
      "{{ range(1000000000000000)|length }}",
      "{% set ns = namespace(s='x' * 500000) %}{% for i in range(99999) %}{% set t = ns.s|upper %}{% endfor %}",
      "{{ ('x\\n' * 1000)|indent(100000) }}",
      // Reading big values over and over is work too.
      "{% set big = 'x' * 1000000 %}{% for i in range(90000) %}{% if 'zz' in big %}{% endif %}{% endfor %}",
      "{% set big = 'x' * 1000000 %}{% for i in range(90000) %}{% if big.startswith('y') %}{% endif %}{% endfor %}",
      "{% set a = range(50000)|list %}{% set b = range(50000)|list %}{% for i in range(90000) %}{% if a == b %}{% endif %}{% endfor %}",
      "{% set a = range(50000)|list %}{% for i in range(90000) %}{% set u = a|map('string')|unique|list %}{% endfor %}",
  };
  for (const char* source : runaways) {
    SCOPED_TRACE(source);
    EXPECT_THROW(render(source, {}, small), TemplateLimitError);
  }
}

TEST(JinjaLimits, DeepNestingIsRefusedAtCompileTime) {
  // Each form nests thousands deep, far past what compiling should accept.
  std::string parens = std::string(5000, '(') + "1" + std::string(5000, ')');
  std::string chain = "1";
  for (int i = 0; i < 5000; ++i) chain += " + 1";
  std::string nots;
  for (int i = 0; i < 5000; ++i) nots += "not ";
  std::string ifs;
  for (int i = 0; i < 2000; ++i) ifs += "{% if true %}";
  std::string lists = std::string(5000, '[') + std::string(5000, ']');
  std::string filters = "x";
  for (int i = 0; i < 5000; ++i) filters += "|trim";
  for (const std::string& source : {"{{ " + parens + " }}", "{{ " + chain + " }}", "{{ " + nots + "x }}", ifs,
                                    "{{ " + lists + " }}", "{{ " + filters + " }}"}) {
    SCOPED_TRACE(source.substr(0, 40));
    EXPECT_THROW(Template::compile(source), TemplateSyntaxError);
  }
  // Ordinary depth is fine.
  EXPECT_EQ(render("{{ ((((1 + 2)))) * -(-(3)) }}"), "9");
}

TEST(JinjaLimits, EscapedHandlesAreSafe) {
  // A caller kept past its call block fails cleanly; a loop kept past its loop still reads.
  EXPECT_THROW(render("{% set ns = namespace() %}{% macro m() %}{% set ns.c = caller %}{% endmacro %}"
                      "{% call m() %}x{% endcall %}{{ ns.c() }}"),
               TemplateRenderError);
  // The saved loop keeps its final state: index 2 and last True.
  EXPECT_EQ(render("{% set ns = namespace() %}{% for x in [1, 2] %}{% set ns.l = loop %}{% endfor %}"
                   "{{ ns.l.index }}{{ ns.l.last }}"),
            "2True");
  // A namespace from the host is read-only to the template.
  Context context;
  context.set("ns", Value::makeNamespace(std::make_shared<Namespace>()));
  EXPECT_THROW(render("{% set ns.x = 1 %}", context), TemplateRenderError);
}

TEST(JinjaText, InvalidUtf8NeverBreaksRendering) {
  // Holds four bytes that do not form valid UTF-8 sequences.
  std::string bad = "a\xff\xc3(b\xe2\x82";
  Context context;
  context.set("s", Value::string(bad));
  // Plain output passes the bytes through unchanged.
  EXPECT_EQ(render("{{ s }}", context), bad);
  EXPECT_NO_THROW(render("{{ s|upper }}{{ s[::-1] }}{{ s|length }}{{ s.strip() }}{{ s|tojson }}{{ [s] }}{{ s|title }}",
                         context));
  // tojson replaces each of the four stray bytes with the same three-byte sequence.
  EXPECT_EQ(render("{{ s|tojson }}", context), "\"a\xEF\xBF\xBD\xEF\xBF\xBD(b\xEF\xBF\xBD\xEF\xBF\xBD\"");
  EXPECT_NO_THROW(Template::compile(std::string("{{ '\xff' }}\xfe{% if true %}\xc3{% endif %}")).render({}));
}

TEST(JinjaTemplate, RendersFromManyThreadsAtOnce) {
  Template t = Template::compile(
      "{% set ns = namespace(n=0) %}{% for m in messages %}{% set ns.n = ns.n + 1 %}{{ m.role }}:{{ m.content|upper }};"
      "{% endfor %}{{ ns.n }}");
  Context context;
  List messages;
  for (int i = 0; i < 50; ++i) messages.push_back(message(i % 2 ? "assistant" : "user", "text"));
  context.set("messages", Value::list(std::move(messages)));
  // The reference output is rendered once, before any threads start.
  std::string expected = t.render(context);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so no counter is shared.
  std::vector<int> ok(8, 0);
  for (int k = 0; k < 8; ++k)
    threads.emplace_back([&, k] {
      // The comparison adds 1 for each render that matches.
      for (int i = 0; i < 50; ++i) ok[k] += t.render(context) == expected;
    });
  for (auto& th : threads) th.join();
  for (int k = 0; k < 8; ++k) EXPECT_EQ(ok[k], 50);
}

}  // namespace
}  // namespace platform::jinja

// Random templates from a soup of fragments: each either renders or fails with
// a TemplateError; nothing else may happen.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Jinja/Template.h"

namespace platform::jinja {
namespace {

// A xorshift generator using shifts 13, 7 and 17. The fixed seed makes every run produce the same
// templates, so a failing source printed by the test can be reproduced. A zero state would make
// next() return zero forever.
struct Rng {
  std::uint64_t state;
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  // n must not be zero, because % by zero is undefined.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

// Raw and unbalanced delimiters, whitespace-control variants and bare text, so the lexer sees
// broken tag syntax.
const std::vector<const char*> kTagFragments = {
    "{{", "}}", "{%", "%}", "{#", "#}", "{{-", "-}}", "{%-", "-%}", "{%+", "\n", "  ", "text", "{", "}",
};
// Keywords, context names, filters, tests, literals at numeric limits and operators, drawn with no
// grammar at all. "if" and "else" appear twice in the list, so they are drawn twice as often.
const std::vector<const char*> kWords = {
    "if", "elif", "else", "endif", "for", "in", "endfor", "set", "endset", "macro", "endmacro", "call", "endcall",
    "filter", "endfilter", "raw", "endraw", "with", "endwith", "break", "continue", "x", "xs", "d", "s", "ns", "loop",
    "caller", "namespace", "range", "raise_exception", "strftime_now", "none", "true", "false", "not", "and", "or",
    "is", "defined", "string", "odd", "divisibleby", "upper", "length", "tojson", "join", "map", "selectattr",
    "default", "items", "first", "indent", "replace", "round", "int", "split", "strip", "get", "index", "cycle",
    "'a'", "\"b\"", "'\\n'", "0", "1", "-1", "2.5", "1e308", "9223372036854775807", "(", ")", "[", "]", "{", "}",
    ",", ":", ".", "|", "~", "+", "-", "*", "/", "//", "%", "**", "==", "!=", "<", ">=", "=", "if", "else",
};

// Builds 1 to 12 parts. About a third of the parts are a bare fragment, and the rest are a tag
// holding 1 to 8 random words. One tag in eight is left without its closing delimiter.
std::string randomTemplate(Rng& rng) {
  std::string t;
  std::size_t parts = 1 + rng.below(12);
  for (std::size_t i = 0; i < parts; ++i) {
    if (rng.below(3) == 0) {
      t += kTagFragments[rng.below(kTagFragments.size())];
      continue;
    }
    // A tag with random words inside, most of the time well delimited.
    bool block = rng.below(2) == 0;
    t += block ? "{% " : "{{ ";
    std::size_t words = 1 + rng.below(8);
    for (std::size_t w = 0; w < words; ++w) {
      t += kWords[rng.below(kWords.size())];
      t += ' ';
    }
    if (rng.below(8) != 0) t += block ? "%}" : "}}";
  }
  return t;
}

// Operands that name things the test actually binds (xs, d, s, ns) or loop and caller. This lets
// generated expressions often parse and reach evaluation.
const std::vector<const char*> kAtoms = {
    "x", "xs", "d", "s", "d.role", "d['a']", "xs[0]", "xs[-1]", "xs[1:]", "s[::-1]", "loop.index", "ns.a",
    "none", "true", "0", "1", "-2", "2.5", "'a'", "''", "[1, 'b']", "{'k': xs}", "range(3)", "caller",
};
const std::vector<const char*> kBinary = {" + ", " - ", " * ", " / ", " // ", " % ", " ** ", " ~ ", " == ",
                                          " != ", " < ", " in ", " not in ", " and ", " or "};
const std::vector<const char*> kPostfix = {
    "|length", "|upper", "|tojson", "|tojson(indent=2)", "|join(',')", "|first", "|last", "|list", "|string",
    "|int", "|float", "|round", "|abs", "|trim", "|default('z')", "|items", "|map(attribute='a')",
    "|selectattr('a')", "|unique", "|reverse", "|sort", "|indent(2)", "|replace('a', 'b')", "|wordcount",
    " is defined", " is string", " is none", " is odd", " is divisibleby 2", " is in xs", ".split('l')",
    ".strip()", ".startswith('h')", ".upper()", ".get('a')", ".items()", ".keys()", "()", "[0]", "[1:2]", ".a",
};

// Recursion is bounded because depth 4 always picks an atom and binary operators and conditionals
// stop before that depth, so no call goes past depth 4. For example, depth 0 may draw atom xs, add
// |length, then add " + " and a depth-1 expression such as (1).
std::string randomExpression(Rng& rng, int depth) {
  std::string e = depth > 3 || rng.below(3) == 0 ? kAtoms[rng.below(kAtoms.size())]
                                                 : "(" + randomExpression(rng, depth + 1) + ")";
  if (rng.below(2) == 0) e += kPostfix[rng.below(kPostfix.size())];
  if (depth < 4 && rng.below(2) == 0) e += kBinary[rng.below(kBinary.size())] + randomExpression(rng, depth + 1);
  // Turns the expression built so far into the condition of an inline if, with a fresh expression
  // as the value.
  if (depth < 3 && rng.below(8) == 0) e = randomExpression(rng, depth + 1) + " if " + e + " else 'n'";
  return e;
}

// Builds bodies whose opened blocks are always closed, so they compile more often than the soup
// and exercise the renderer. Above depth 2, only choices 0 to 2 are available and none of them
// recurse, which ends the nesting.
std::string randomBody(Rng& rng, int depth) {
  std::string t;
  std::size_t n = 1 + rng.below(4);
  for (std::size_t i = 0; i < n; ++i) {
    switch (depth > 2 ? rng.below(3) : rng.below(9)) {
      case 0: t += "{{ " + randomExpression(rng, 0) + " }}"; break;
      case 1: t += "text\n  "; break;
      // This assignment relies on every structured body being prefixed with the namespace setup,
      // which the test adds.
      case 2: t += "{% set ns.a = " + randomExpression(rng, 1) + " %}"; break;
      case 3: t += "{% if " + randomExpression(rng, 0) + " %}" + randomBody(rng, depth + 1) + "{% else %}b{% endif %}"; break;
      case 4: t += "{%- for v in " + randomExpression(rng, 1) + " -%}" + randomBody(rng, depth + 1) + "{% endfor %}"; break;
      case 5: t += "{% macro m(a, b=1) %}" + randomBody(rng, depth + 1) + "{% endmacro %}{{ m(" + randomExpression(rng, 2) + ") }}"; break;
      case 6: t += "{% set t %}" + randomBody(rng, depth + 1) + "{% endset %}{{ t|length }}"; break;
      // Exercises continue inside an if inside a loop, skipping the odd iterations before the
      // nested body runs.
      case 7: t += "{% for v in xs %}{% if loop.index is odd %}{% continue %}{% endif %}" + randomBody(rng, depth + 1) + "{% endfor %}"; break;
      // Choice 8 defines a macro that calls caller(), then invokes it through a call block
      // wrapping the nested body.
      default: t += "{% macro w() %}[{{ caller() }}]{% endmacro %}{% call w() %}" + randomBody(rng, depth + 1) + "{% endcall %}"; break;
    }
  }
  return t;
}

TEST(JinjaRobustness, RandomTemplatesRenderOrFailCleanly) {
  Context context;
  context.set("xs", Value::list({Value::integer(1), Value::string("a"), Value::none()}));
  Dict d;
  d.set("a", Value::integer(1));
  d.set("role", Value::string("user"));
  context.set("d", Value::dict(d));
  context.set("s", Value::string("h\xc3\xa9llo \xff"));
  RenderOptions options;
  // The limits stop templates with huge ranges or growing strings from running unbounded. Reaching
  // a limit must still surface as a TemplateError, or the catch below reports it as a failure.
  options.limits.maxOutputBytes = 1 << 16;
  options.limits.maxLoopIterations = 10000;
  options.limits.maxWorkBytes = 1 << 22;
  Rng rng{0x9E3779B97F4A7C15ull};
  int compiled = 0, rendered = 0;
  for (int i = 0; i < 12000; ++i) {
    // Odd iterations use the unstructured soup. Even iterations use a structured body preceded by
    // the namespace ns.
    std::string source =
        i % 2 ? randomTemplate(rng) : "{% set ns = namespace(a=1) %}" + randomBody(rng, 0);
    // A TemplateError from either compile or render is an allowed outcome. Any other
    // std::exception fails the test and prints the source.
    try {
      Template t = Template::compile(source);
      ++compiled;
      t.render(context, options);
      ++rendered;
    } catch (const TemplateError&) {
    } catch (const std::exception& e) {
      ADD_FAILURE() << "unexpected " << e.what() << " for: " << source;
    }
  }
  // The soup must reach the renderer, not only the parser.
  EXPECT_GT(compiled, 500);
  EXPECT_GT(rendered, 400);
}

}  // namespace
}  // namespace platform::jinja

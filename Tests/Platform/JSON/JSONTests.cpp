/*
 * Tests the JSON reader, the JSON5 reader and the writer. It checks number typing, key order with
 * repeated keys, option flags, error codes and offsets, the nesting limit, text formatting and
 * sharing of built values. It ends with a seeded mutation run that demands every corrupted
 * document either parses or throws ParseError with an in-range offset.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "Platform/JSON/Parser.h"
#include "Platform/JSON/Value.h"
#include "Platform/JSON/Writer.h"

using namespace platform::json;

namespace {

// Returns 0 when parsing succeeds, so the tests rely on every real error code being nonzero.
std::uint32_t errorCode(std::string_view text, const ParseOptions& o = {}) {
  try {
    parse(text, o);
  } catch (const ParseError& e) {
    return e.code();
  }
  return 0;
}

// For example, nested(3) gives "[[[]]]".
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

// A literal is an integer only when it has no fraction or exponent and fits in int64. "4096.0" is
// floating, and 2^63 overflows to floating while -2^63 still fits.
TEST(JSONParse, NumberKindFollowsTheLiteral) {
  struct Case {
    const char* text;
    Type type;
  } cases[] = {{"1", Type::integer},     {"-1", Type::integer},       {"0", Type::integer},
               {"4096.0", Type::floating}, {"1e3", Type::floating},   {"0.5", Type::floating},
               {"9223372036854775807", Type::integer}, {"9223372036854775808", Type::floating},
               {"-9223372036854775808", Type::integer}, {"18446744073709551616", Type::floating}};
  for (const auto& c : cases) EXPECT_EQ(parse(c.text).type(), c.type) << c.text;
  EXPECT_EQ(parse("9223372036854775807").integerValue(), INT64_MAX);
  EXPECT_EQ(parse("-9223372036854775808").integerValue(), INT64_MIN);
  EXPECT_DOUBLE_EQ(parse("9223372036854775808").floatingValue(), 9223372036854775808.0);
}

TEST(JSONParse, ObjectsKeepOrderAndFoldRepeatedKeys) {
  // The repeated "a" stays at its first position, index 1, but takes the last value, 4.
  Value v = parse(R"({"b":1,"a":2,"c":3,"a":4})");
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v.keyAt(0), "b");
  EXPECT_EQ(v.keyAt(1), "a");
  EXPECT_EQ(v.keyAt(2), "c");
  EXPECT_EQ(v["a"].integerValue(), 4);
  EXPECT_FALSE(v.find("z").has_value());
  // find reports absence, while operator[] returns null for a missing key.
  EXPECT_TRUE(v["z"].isNull());

  // Large objects use the hash index; repeated keys fold the same way.
  std::string big = "{";
  for (int k = 0; k < 1000; ++k) big += "\"k" + std::to_string(k) + "\":" + std::to_string(k) + ",";
  // 1000 keys plus a repeated k5 and an empty key gives 1001 distinct keys.
  big += "\"k5\":-5,\"\":7}";
  Value b = parse(big);
  ASSERT_EQ(b.size(), 1001u);
  EXPECT_EQ(b["k5"].integerValue(), -5);
  EXPECT_EQ(b.keyAt(5), "k5");
  EXPECT_EQ(b["k999"].integerValue(), 999);
  EXPECT_EQ(b[""].integerValue(), 7);
  EXPECT_FALSE(b.contains("k1000"));
}

TEST(JSONParse, Flags) {
  ParseOptions loose{.trailingCommas = true, .nanAndInfinity = true};
  EXPECT_EQ(parse("[1,2,]", loose).size(), 2u);
  EXPECT_EQ(parse(R"({"a":1,})", loose).size(), 1u);
  EXPECT_NE(errorCode("[1,2,]"), 0u);
  Value v = parse("[NaN, Infinity, -Infinity]", loose);
  EXPECT_TRUE(std::isnan(v[0].floatingValue()));
  EXPECT_EQ(v[1].floatingValue(), INFINITY);
  EXPECT_EQ(v[2].floatingValue(), -INFINITY);
  EXPECT_NE(errorCode("[NaN]"), 0u);
  // A leading byte order mark is skipped by default; the next check turns that off.
  EXPECT_EQ(parse("\xEF\xBB\xBF{\"a\":1}")["a"].integerValue(), 1);
  EXPECT_NE(errorCode("\xEF\xBB\xBF{}", ParseOptions{.byteOrderMark = false}), 0u);
}

TEST(JSONParse, RefusesBadInput) {
  const char* bad[] = {"", "  ", "// c\n{}", "{} {}", "{}x", "[1", "{\"a\":}", "\"\xC3\x28\"", "\"\\ud800\"", "01"};
  for (const char* t : bad) EXPECT_NE(errorCode(t), 0u) << t;
  // A NUL byte after the root is trailing content, not an end of input.
  EXPECT_EQ(errorCode(std::string_view("{}\0{}", 5)), 2u);
  try {
    parse("[1,]");
    FAIL();
  } catch (const ParseError& e) {
    // The offset points at the ']' that follows the trailing comma, at index 3 of "[1,]".
    EXPECT_EQ(e.offset(), 3u);
    EXPECT_EQ(e.message(), "Invalid value.");
  }
}

TEST(JSONParse, NestingLimit) {
  // 512 levels is the deepest input accepted; one more is refused.
  EXPECT_NO_THROW(parse(nested(512)));
  EXPECT_EQ(errorCode(nested(513)), kNestingTooDeep);
  // Far deeper input is refused the same way, without exhausting the stack.
  EXPECT_EQ(errorCode(nested(200000)), kNestingTooDeep);
  EXPECT_NO_THROW(parseJSON5(nested(512)));
  EXPECT_THROW(parseJSON5(nested(513)), ParseError);
  EXPECT_THROW(parseJSON5(nested(200000)), ParseError);
}

TEST(JSON5, AcceptsTheJSON5Grammar) {
  Value v = parseJSON5(R"(// comment
  {
    unquoted: 'single \' quoted',
    "double": "line \
continued",
    hex: 0x1F, negHex: -0xff,
    lead: .5, trail: 5., plus: +3, exp: 1e2,
    inf: -Infinity, nan: NaN,
    /* block */ list: [1, 2, ],
    $id_1: "\x41\u00e9\0",
  })");
  EXPECT_EQ(v["unquoted"].stringValue(), "single ' quoted");
  EXPECT_EQ(v["double"].stringValue(), "line continued");
  // 0x1F is 31 and -0xff is -255; hex literals stay integers.
  EXPECT_EQ(v["hex"].integerValue(), 31);
  EXPECT_EQ(v["negHex"].integerValue(), -255);
  EXPECT_TRUE(v["lead"].isFloating());
  EXPECT_DOUBLE_EQ(v["lead"].floatingValue(), 0.5);
  EXPECT_TRUE(v["trail"].isFloating());
  EXPECT_EQ(v["plus"].integerValue(), 3);
  EXPECT_TRUE(v["exp"].isFloating());
  EXPECT_EQ(v["inf"].floatingValue(), -INFINITY);
  EXPECT_TRUE(std::isnan(v["nan"].floatingValue()));
  EXPECT_EQ(v["list"].size(), 2u);
  // The explicit length keeps the trailing NUL, so the string has four bytes.
  EXPECT_EQ(v["$id_1"].stringValue(), std::string("A\xC3\xA9\0", 4));
  EXPECT_EQ(v.keyAt(0), "unquoted");
}

TEST(JSON5, StrictJSONReadsTheSameAsTheStrictReader) {
  const char* doc = R"({"a":[1,2.5,"x\u00e9\ud83d\ude00",true,null,{"b":-0.0}],"c":{}})";
  // Relies on Value equality comparing the whole tree, including number kinds.
  EXPECT_EQ(parseJSON5(doc), parse(doc));
}

TEST(JSON5, RefusesBadInput) {
  const char* bad[] = {"", "{a:1", "[1 2]", "{a 1}", "'open", "0x", "1e", ".", "{}{}", "/* open", "\"\\u12\"",
                       "01", "\"\xFF\""};
  for (const char* t : bad) EXPECT_THROW(parseJSON5(t), ParseError) << t;
}

TEST(JSONWrite, CompactIndentedAndRoundTrip) {
  Value v = parse(R"({"z":1,"a":[1.0,2.5,1e16,1e-5,"é\n\"q\"",null,true],"e":{},"l":[]})");
  // Integral doubles keep ".0", and exponents get a sign and at least two digits: 1e16 becomes
  // "1e+16" and 1e-5 becomes "1e-05".
  EXPECT_EQ(write(v), R"({"z":1,"a":[1.0,2.5,1e+16,1e-05,"é\n\"q\"",null,true],"e":{},"l":[]})");
  EXPECT_EQ(write(v, {.itemSeparator = ", ", .keySeparator = ": "}),
            R"({"z": 1, "a": [1.0, 2.5, 1e+16, 1e-05, "é\n\"q\"", null, true], "e": {}, "l": []})");
  EXPECT_EQ(write(parse(R"({"b":[1],"a":2})"), {.indent = 2, .itemSeparator = ", ", .keySeparator = ": "}),
            "{\n  \"b\": [\n    1\n  ],\n  \"a\": 2\n}");
  // sortKeys reorders the output only; ensureAscii writes the non-BMP character as a surrogate
  // pair.
  EXPECT_EQ(write(parse(R"({"b":1,"a":"\u00e9\ud83d\ude00"})"), {.sortKeys = true, .ensureAscii = true}),
            R"({"a":"\u00e9\ud83d\ude00","b":1})");
  EXPECT_EQ(parse(write(v)), v);
}

TEST(JSONWrite, DoubleText) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{0.1, "0.1"},         {100000.0, "100000.0"}, {1e15, "1000000000000000.0"},
               {1e16, "1e+16"},      {0.0001, "0.0001"},     {1.5e-7, "1.5e-07"},
               {-2.0, "-2.0"},       {1e100, "1e+100"},      {123.456, "123.456"}};
  for (const auto& c : cases) EXPECT_EQ(formatDouble(c.v), c.text);
}

TEST(JSONValue, BuiltValuesShareTheirChildren) {
  Value inner = parse(R"(["a","b"])");
  Value outer = Value::object({{"list", inner}, {"n", Value(std::int64_t{3})}, {"s", Value("t")}});
  // Equal storage identities show that the child was shared, not deep-copied, and that copying a
  // Value shares storage too.
  EXPECT_EQ(outer["list"].storageIdentity(), inner.storageIdentity());
  Value copy = outer;
  EXPECT_EQ(copy.storageIdentity(), outer.storageIdentity());
  EXPECT_EQ(write(outer), R"({"list":["a","b"],"n":3,"s":"t"})");
  EXPECT_EQ(Value::array({Value(true), Value()}).size(), 2u);
}

TEST(JSONWrite, EscapesAsPython) {
  EXPECT_EQ(write(Value(std::string_view("a\x01\x1f\x7f\t\\/"))), R"("a\u0001\u001f)"
                                                                   "\x7f"
                                                                   R"(\t\\/")");
}

// Mutated documents either read or fail with ParseError; never crash or hang.
TEST(JSONParse, MutatedInputIsRefusedCleanly) {
  const std::string doc =
      R"({"a":[1,2.5e3,-0,"x\u00e9\ud83d\ude00\n",true,false,null,{"b":{"c":[[]]}}],"d":"\u0041", "e": 1e400})";
  // A fixed seed makes every run mutate the same way, so a failure can be reproduced.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  auto rnd = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  // sizeof minus one drops only the implicit terminator, so the explicit NUL stays a possible
  // pick.
  const char alphabet[] = "{}[]\":,\\/*'x0e.-+\x80\xff\xc3 \n\0";
  int parsed = 0;
  for (int k = 0; k < 20000; ++k) {
    std::string s = doc;
    const int edits = 1 + static_cast<int>(rnd() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rnd() % s.size();
      const char c = alphabet[rnd() % (sizeof alphabet - 1)];
      switch (rnd() % 3) {
        case 0: s[at] = c; break;
        case 1: s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        default: s.erase(at, 1); break;
      }
      // Keeps the string nonempty, so the next rnd() % s.size() never divides by zero.
      if (s.empty()) s = "x";
    }
    for (int reader = 0; reader < 3; ++reader) {
      try {
        if (reader == 0) parse(s);
        if (reader == 1) parse(s, {.trailingCommas = true, .nanAndInfinity = true});
        if (reader == 2) parseJSON5(s);
        ++parsed;
      } catch (const ParseError& e) {
        EXPECT_LE(e.offset(), s.size());
      }
    }
  }
  // Proves the run is not vacuous: at least one mutated document still reads under some reader.
  EXPECT_GT(parsed, 0);
}

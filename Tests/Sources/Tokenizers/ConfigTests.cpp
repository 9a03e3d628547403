/*
 * Tests the tokenizer configuration value: parsing JSON text through yyjson into Config, the kind
 * picked for each literal, and error descriptions. It also covers typed accessors with their
 * fallbacks and coercions, key lookup that also tries the snake_case form, and loose equality and
 * hashing. Further cases cover construction helpers, conversion to template values and
 * BinaryDistinctString, which compares by UTF-16 code units. A final test reads real tokenizer
 * files from a test-data directory; it skips when they are absent, except under CI, where it
 * fails.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <set>
#include <string>

#include "Platform/JSON/Parser.h"
#include "Platform/Jinja/Value.h"
#include "Sources/Tokenizers/JsonJinja.h"
#include "Sources/Tokenizers/Config.h"
#include "Sources/Tokenizers/JsonReader.h"

using tokenizers::BinaryDistinctString;
using tokenizers::Config;
using tokenizers::YYJSONParser;
using Kind = Config::Kind;

namespace {

// Parse failures surface as YYJSONParser::ParseError.
Config read(std::string_view text) { return YYJSONParser::parseToConfig(text); }

// Returns an empty string when parsing succeeds, so callers can compare against "".
std::string readError(std::string_view text) {
  try {
    read(text);
  } catch (const YYJSONParser::ParseError& e) {
    return e.errorDescription();
  }
  return "";
}

// The environment variable wins; otherwise the path falls under HOME, or under /root when HOME is
// unset.
std::filesystem::path testDataRoot() {
  if (const char* env = std::getenv("BURNIX_TEST_DATA")) return env;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/root") / ".cache/burnix/test-data";
}

bool inCI() {
  const char* ci = std::getenv("CI");
  // Only the exact value "true" counts.
  return ci != nullptr && std::string(ci) == "true";
}

}  // namespace

TEST(ConfigReader, NumberAndLiteralKinds) {
  struct Case {
    const char* text;
    Kind kind;
  } cases[] = {{"1", Kind::integer},      {"-1", Kind::integer},     {"1.0", Kind::floating},
               {"1e3", Kind::floating},   {"0.5", Kind::floating},   {"true", Kind::boolean},
               {"null", Kind::null},      {"\"x\"", Kind::string},   {"[1]", Kind::array},
               {"{}", Kind::dictionary},  {"NaN", Kind::floating},   {"9223372036854775807", Kind::integer},
               {"9223372036854775808", Kind::floating}};
  // 9223372036854775807, the int64 maximum, stays an integer and one more becomes floating; the
  // bare NaN and Infinity literals are also accepted.
  for (const auto& c : cases) EXPECT_EQ(read(c.text).kind(), c.kind) << c.text;
  EXPECT_EQ(*read("0.1").floating(), 0.1f);
  // Floating values are stored as float, so 1e39 is out of range and becomes infinity, and 0.1
  // reads back as 0.1f.
  EXPECT_EQ(*read("1e39").floating(), std::numeric_limits<float>::infinity());
  EXPECT_EQ(*read("-1e39").floating(), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(*read("-Infinity").floating(), -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(*read("NaN").floating()));
  // Trailing commas are accepted, a duplicate key keeps its last value, and the empty string works
  // as a key.
  EXPECT_EQ(read("[1,2,]").array()->size(), 2u);
  EXPECT_EQ(read(R"({"a":1,"a":2,})")["a"].integer(), 2);
  // The three leading bytes are skipped, so both texts parse to equal Configs.
  EXPECT_EQ(read("\xEF\xBB\xBF{\"a\":[1]}"), read("{\"a\":[1]}"));
  EXPECT_EQ(*read(R"({"":5})")[""].integer(), 5);
}

TEST(ConfigReader, Errors) {
  // Each description carries the yyjson code and the byte position; empty input fails at position
  // 0.
  EXPECT_EQ(readError(""), "yyjson read failed (code 0) at position 0: empty data");
  EXPECT_EQ(readError("[1,}"), "yyjson read failed (code 3) at position 3: Invalid value.");
  EXPECT_EQ(readError("{} []"),
            "yyjson read failed (code 2) at position 3: The document root must not be followed by other values.");
  // Comments, a missing colon, an invalid byte inside a string and an unclosed array are all
  // refused.
  for (const char* bad : {"// c\n{}", "{\"a\" 1}", "\"\xFF\"", "[", "{}/*c*/"}) EXPECT_NE(readError(bad), "") << bad;
  // 600 nested arrays must fail with code 16; only the start of the description is compared.
  EXPECT_EQ(readError(std::string(600, '[') + std::string(600, ']')).rfind("yyjson read failed (code 16)", 0), 0u);
  EXPECT_EQ(YYJSONParser::ParseError::nullDocument().errorDescription(), "yyjson returned null document");
}

TEST(Config, TypedAccessors) {
  // A float never reads as an integer, but an integer widens to floating, and a defaulted accessor
  // returns its fallback on a kind mismatch.
  EXPECT_FALSE(Config(3.0f).integer().has_value());
  EXPECT_EQ(*Config(3).floating(), 3.0f);
  EXPECT_EQ(Config("x").integer(7), 7);
  EXPECT_EQ(Config(5).string("d"), "d");

  struct BoolCase {
    Config value;
    std::optional<bool> expected;
  } bools[] = {{Config(1), true},      {Config(0), false},   {Config(2), false},        {Config(-1), false},
               {Config("TRUE"), true}, {Config("t"), true},  {Config("0"), false},      {Config("yes"), std::nullopt},
               {Config(1.0f), std::nullopt}, {Config(true), true}, {Config(), std::nullopt}};
  // Integers give true only for 1 and false otherwise, strings such as TRUE, t and 0 map to
  // booleans while yes gives none, and floats and null give none.
  for (const auto& c : bools) EXPECT_EQ(c.value.boolean(), c.expected) << c.value.description();

  Config mixed = read(R"(["a", 1, "b"])");
  // strings() keeps only the string elements of a mixed array; on a non-array it has no value
  // unless a fallback is given.
  EXPECT_EQ(*mixed.strings(), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(Config(1).strings().has_value());
  EXPECT_EQ(Config(1).strings({"d"}), std::vector<std::string>{"d"});

  // A token is exactly [string, non-negative integer]; reversed order, extra elements, a bare
  // string or a negative id are refused.
  EXPECT_EQ(read(R"(["<s>", 1])").token(), (Config::Token{1, "<s>"}));
  for (const char* t : {R"([1, "<s>"])", R"(["<s>", 1, 2])", R"("<s>")", R"(["<s>", -1])"}) {
    EXPECT_FALSE(read(t).token().has_value()) << t;
  }
  const Config token(Config::Token{5, "x"});
  EXPECT_EQ(token.kind(), Kind::token);
  EXPECT_EQ(token.description(), "(5, x)");
  EXPECT_FALSE(token.array().has_value());

  // Only integer values are kept, so "x" and 2.0 are dropped.
  auto ints = read(R"({"a":1,"b":"x","c":2.0,"d":3})").integerDictionary();
  ASSERT_TRUE(ints.has_value());
  EXPECT_EQ(ints->size(), 2u);
  EXPECT_EQ(ints->at("d"), 3);
}

TEST(Config, Lookup) {
  Config only = read(R"({"model_type":"llama"})");
  // A camelCase request also matches its snake_case key, and when both keys exist the exact one
  // wins; a snake_case request does not try camelCase.
  EXPECT_EQ(only["modelType"].string(), "llama");
  Config both = read(R"({"model_type":"snake","modelType":"camel"})");
  EXPECT_EQ(both["modelType"].string(), "camel");
  EXPECT_EQ(read(R"({"type":"t"})")["Type"].string(), "t");
  EXPECT_TRUE(read(R"({"modelType":1})")["model_type"].isNull());

  Config list = read("[10, 20]");
  // Out-of-range or negative indexes and string keys on an array give null instead of throwing;
  // member() has no value on a non-dictionary but returns null for an absent key.
  EXPECT_TRUE(list[-1].isNull());
  EXPECT_TRUE(list[2].isNull());
  EXPECT_EQ(list[1].integer(), 20);
  EXPECT_TRUE(list["a"].isNull());
  EXPECT_FALSE(list.member("a").has_value());
  auto missing = only.member("absent");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->isNull());
}

TEST(Config, UncamelCase) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"modelType", "model_type"}, {"tokenizerClass", "tokenizer_class"}, {"Type", "type"},
               {"model_type", "model_type"}, {"useHTTPClient", "use_httpclient"}, {"a1B", "a1_b"},
               {"ÉtatCivil", "état_civil"}, {"", ""}};
  // Each uppercase letter after the start gets an underscore and is lowercased, but a run of
  // capitals gets only one underscore: useHTTPClient becomes use_httpclient. Non-ASCII letters are
  // lowercased too.
  for (const auto& c : cases) EXPECT_EQ(tokenizers::uncamelCase(c.in), c.out) << c.in;
}

TEST(Config, LooseEquality) {
  struct Case {
    Config a, b;
    bool equal;
  } cases[] = {
      {Config(1), Config(true), true},       {Config(1), Config(1.0f), true},      {Config("t"), Config(true), true},
      {Config(5), Config(false), true},      {Config("yes"), Config(false), false}, {Config(), Config(), true},
      {Config(), Config(0), false},          {Config("1"), Config(1), false},
      {Config(std::numeric_limits<float>::quiet_NaN()), Config(std::numeric_limits<float>::quiet_NaN()), false},
      {read(R"({"a":[1,2],"b":true})"), read(R"({"b":1,"a":[true,2.0]})"), true},
      {read("[1,2]"), read("[1,2,3]"), false},
  };
  // The objects are compared through boolean coercion, so 5 equals false (5 is not 1), "yes"
  // equals nothing, null equals only null, NaN never equals itself, and dictionaries ignore key
  // order. Each case is checked both ways to test symmetry.
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.a.description() << " vs " << c.b.description();
    EXPECT_EQ(c.b == c.a, c.equal) << c.b.description() << " vs " << c.a.description();
  }
  // The hash treats 0 and -0 as equal and ignores dictionary key order.
  EXPECT_EQ(Config(0.0f).hash(), Config(-0.0f).hash());
  EXPECT_EQ(read(R"({"a":1,"b":2})").hash(), read(R"({"b":2,"a":1})").hash());
}

TEST(Config, ConstructionAndDecoding) {
  // A duplicate key keeps the last value.
  Config d = Config::makeDictionary({{"a", 1}, {"b", "x"}, {"a", 2}});
  EXPECT_EQ(d.dictionary()->size(), 2u);
  EXPECT_EQ(d["a"].integer(), 2);
  EXPECT_EQ(Config::makeArray({1, "a", true}).description(), "[1, \"a\", true]");
  EXPECT_EQ(Config(0.1).description(), "0.1");
  EXPECT_EQ(Config(1.0f).description(), "1.0");
  // widenFloating yields the double 0.1, not the float's exact binary value.
  EXPECT_EQ(Config::widenFloating(0.1f), 0.1);

  // decode takes [int, string] as a token, the reverse of the [string, int] order token() accepts,
  // while [5, 6] stays an array.
  EXPECT_EQ(Config::decode(platform::json::parse(R"([5, "x"])")).kind(), Kind::token);
  EXPECT_EQ(Config::decode(platform::json::parse("[5, 6]")).kind(), Kind::array);

  // Copies and members share the parsed storage.
  Config big = read(R"({"vocab":{"a":0,"b":1}})");
  Config copy = big;
  EXPECT_EQ(copy["vocab"].json().storageIdentity(), big["vocab"].json().storageIdentity());
}

TEST(Config, TemplateValues) {
  using J = platform::jinja::Value;
  // Dictionary insertion order is kept (b before a), and ints, bools, null and strings map to
  // their template kinds.
  const J v = read(R"({"b":0.1,"a":[1,true,null,"x"]})").jinjaValue();
  ASSERT_EQ(v.kind(), J::Kind::Dict);
  const auto& entries = v.asDict().entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, "b");
  EXPECT_EQ(entries[0].second.asDouble(), 0.1);  // the float's shortest text, not 0.100000001
  const auto& list = entries[1].second.asList();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].kind(), J::Kind::Int);
  EXPECT_EQ(list[1].kind(), J::Kind::Bool);
  EXPECT_EQ(list[2].kind(), J::Kind::None);
  EXPECT_EQ(list[3].asString(), "x");
  const J token = Config(Config::Token{7, "<s>"}).jinjaValue();
  // A token becomes a one-entry dict keyed by its id as text.
  EXPECT_EQ(token.asDict().find("7")->asString(), "<s>");

  // Converting raw JSON keeps the full double precision of 0.123456789 and the key order.
  const J message = tokenizers::jinjaValue(platform::json::parse(R"({"role":"user","n":0.123456789,"k":2})"));
  EXPECT_EQ(message.asDict().entries()[0].first, "role");
  EXPECT_EQ(message.asDict().find("n")->asDouble(), 0.123456789);
  EXPECT_EQ(message.asDict().find("k")->kind(), J::Kind::Int);
}

TEST(BinaryDistinctString, CodeUnitIdentity) {
  // Equality and hashing use exact code units, so the composed and decomposed forms are distinct
  // keys, while count() still counts the combining pair as one character.
  const BinaryDistinctString composed("\xC3\xA9");     // U+00E9
  const BinaryDistinctString decomposed("e\xCC\x81");  // e + U+0301
  EXPECT_FALSE(composed == decomposed);
  std::unordered_map<BinaryDistinctString, int> map{{composed, 1}, {decomposed, 2}};
  EXPECT_EQ(map.at(composed), 1);
  EXPECT_EQ(map.at(decomposed), 2);
  EXPECT_EQ(decomposed.value(), (std::u16string{u'e', u'\u0301'}));
  EXPECT_EQ(decomposed.count(), 1u);
  EXPECT_EQ(BinaryDistinctString("\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5").count(), 1u);  // flag

  // Order by UTF-16 units: a supplementary character sorts before U+FF01.
  EXPECT_TRUE(BinaryDistinctString("\xF0\x9F\x98\x80") < BinaryDistinctString("\xEF\xBC\x81"));
  // The order is by code units, so "B" sorts before "a" and a prefix sorts before its extension.
  EXPECT_TRUE(BinaryDistinctString("B") < BinaryDistinctString("a"));
  EXPECT_TRUE(BinaryDistinctString("a") < BinaryDistinctString("ab"));
  EXPECT_FALSE(BinaryDistinctString("a") < BinaryDistinctString("a"));

  EXPECT_FALSE(BinaryDistinctString("ab").hasPrefix("abc"));
  // An empty prefix or suffix always matches.
  EXPECT_TRUE(BinaryDistinctString("ab").hasPrefix(""));
  EXPECT_TRUE(BinaryDistinctString("ab").hasSuffix(""));
  EXPECT_EQ(BinaryDistinctString("ab").index(0, 2), 2u);
  EXPECT_FALSE(BinaryDistinctString("ab").index(0, 2, 1).has_value());
  auto chars = BinaryDistinctString("ab").characters();
  ASSERT_EQ(chars.size(), 2u);
  EXPECT_EQ(chars[1].bytes(), std::u16string(u"b"));
  EXPECT_TRUE(BinaryDistinctString("").characters().empty());
  EXPECT_EQ(tokenizers::BinaryDistinctCharacter("A").description(), "BinaryDistinctCharacter('A', bytes: [\"0x41\"])");
  EXPECT_EQ(BinaryDistinctString("abc").slice(1, 3).string(), "bc");

  std::unordered_map<BinaryDistinctString, int> a{{"a", 1}};
  const std::unordered_map<std::string, int> b{{"a", 2}, {"b", 3}};
  // merging combines a map keyed by BinaryDistinctString with one keyed by std::string; the lambda
  // picks the value on a shared key, and keys found in only one map are kept.
  auto second = tokenizers::merging(a, b, [](int, int y) { return y; });
  auto first = tokenizers::merging(a, b, [](int x, int) { return x; });
  EXPECT_EQ(second.at("a"), 2);
  EXPECT_EQ(first.at("a"), 1);
  EXPECT_EQ(first.at("b"), 3);
}

TEST(ConfigReader, RealTokenizerFiles) {
  const char* names[] = {"qwen3", "llama3_1", "gemma3", "deepseek_v3", "gptoss", "llama2"};
  int found = 0;
  for (const char* name : names) {
    const auto path = testDataRoot() / "tokenizers" / name / "tokenizer.json";
    // Missing files are skipped one by one, and the count decides at the end.
    if (!std::filesystem::exists(path)) continue;
    ++found;
    const platform::json::FileBytes file(path.string());
    const Config config = YYJSONParser::parseToConfig(file.bytes());
    const Config model = config["model"];
    EXPECT_EQ(model.kind(), Kind::dictionary) << name;
    const auto vocab = model["vocab"];
    EXPECT_TRUE(vocab.kind() == Kind::dictionary || vocab.kind() == Kind::array) << name;
    EXPECT_GT(vocab.json().size(), 1000u) << name;
    // "addedTokens" is found through the snake_case lookup.
    EXPECT_EQ(config["addedTokens"].kind(), Kind::array) << name;
  }
  // If any file is missing, CI fails while local runs skip.
  if (found < 6) {
    if (inCI()) FAIL() << "real tokenizer files missing under " << testDataRoot() << " (run scripts/fetch-test-data)";
    GTEST_SKIP() << "real tokenizer files missing under " << testDataRoot() << " (run scripts/fetch-test-data)";
  }
}

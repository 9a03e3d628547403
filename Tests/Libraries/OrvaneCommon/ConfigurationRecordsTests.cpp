/*
 * Checks that configuration files decode into their records, and that decoding failures turn into
 * readable messages. configError decodes a config.json text. When BaseConfiguration::decode throws
 * a DecodingError, it wraps the error with ModelFactoryError::configurationDecodingError so the
 * full user-facing string can be compared. It returns an empty string when decoding succeeds. The
 * later tests cover per-layer quantization tables and how they encode back, which end-of-sequence
 * ids win when several are given, and stop strings in generation_config. They also cover the loose
 * JSON value types that accept either a scalar or an array.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "Libraries/OrvaneCommon/BaseConfiguration.h"
#include "Libraries/OrvaneCommon/GenerationConfigFile.h"
#include "Libraries/OrvaneCommon/JSONDecodingTypes.h"
#include "Libraries/OrvaneCommon/ModelFactoryError.h"
#include "Platform/JSON/Parser.h"
#include "Platform/JSON/Writer.h"

using namespace orvane;
using Q = BaseConfiguration::Quantization;

namespace {

// Parses with JSON5 rules, the same lenient syntax the config decoders accept, so single values
// such as "2" or "[1, 2]" can be decoded on their own.
JSONReader reader(std::string_view text) { return JSONReader::parseJSON5(text); }

// The user-facing text of decoding config.json for the model at /data/models/Qwen3-4B.
std::string configError(std::string_view text) {
  // Only DecodingError is caught here; any other exception escapes and fails the test with its own
  // message.
  try {
    BaseConfiguration::decode(text);
  } catch (const DecodingError& e) {
    // The file name and the model name are passed separately; the expected prefix in the cases is
    // built from exactly these two strings.
    return ModelFactoryError::configurationDecodingError("config.json", "models/Qwen3-4B", e).errorDescription();
  }
  // An empty result means decoding succeeded, so a case that expects an error message fails with a
  // visible difference.
  return "";
}

// Writes without whitespace, so the key order and exact formatting of encode() output can be
// compared as plain strings.
std::string compact(const platform::json::Value& v) { return platform::json::write(v); }

}  // namespace

TEST(ModelFactoryError, Descriptions) {
  const std::string prefix = "Failed to parse config.json for model 'models/Qwen3-4B': ";
  // The cases show the error rules: nested paths are joined with dots, null is reported as a
  // missing value rather than a type mismatch, and both empty text and non-JSON are reported as
  // Invalid JSON.
  struct Case {
    const char* file;
    std::string expected;
  } cases[] = {
      {R"({})", prefix + "Missing field 'model_type'"},
      {R"({"model_type": 3})", prefix + "Type mismatch at 'model_type'"},
      {R"({"model_type": null})", prefix + "Missing value at 'model_type'"},
      {R"({"model_type": "m", "quantization": {"bits": 4}})", prefix + "Missing field 'quantization.group_size'"},
      {R"({"model_type": "m", "quantization": {"group_size": 64, "bits": "4"}})",
       prefix + "Type mismatch at 'quantization.bits'"},
      {R"({"model_type": "m", "quantization": {"group_size": 64, "bits": 4, "mode": "int3"}})",
       prefix + "Invalid data at 'quantization.mode'"},
      {R"({"model_type": "m", "quantization": {"group_size": 64, "bits": 4, "lm_head": 8}})",
       prefix + "Type mismatch at 'quantization.lm_head'"},
      {R"({"model_type": "m", "eos_token_id": "2"})", prefix + "Type mismatch at 'eos_token_id'"},
      {R"({"model_type": "m", "text_config": {"eos_token_id": [1, "x"]}})",
       prefix + "Type mismatch at 'text_config.eos_token_id'"},
      {"not json", prefix + "Invalid JSON"},
      {"", prefix + "Invalid JSON"},
  };
  // Streaming the input after the check prints the offending config text when a case fails.
  for (const auto& c : cases) EXPECT_EQ(configError(c.file), c.expected) << c.file;

  // These factory errors involve no decoding; only their fixed message formats are checked.
  EXPECT_EQ(ModelFactoryError::unsupportedModelType("foo").errorDescription(), "Unsupported model type: foo");
  EXPECT_EQ(ModelFactoryError::unsupportedProcessorType("p").errorDescription(), "Unsupported processor type: p");
  EXPECT_EQ(ModelFactoryError::invalidConfiguration("x").errorDescription(), "Invalid model configuration: x");
  EXPECT_EQ(ModelFactoryError::noModelFactoryAvailable().errorDescription(),
            "No model factory available via ModelFactoryRegistry");
  // The wrapped exception's what() text is appended after the quoted file and model names.
  EXPECT_EQ(ModelFactoryError::configurationFileError("config.json", "models/Qwen3-4B",
                                                      std::runtime_error("No such file or directory"))
                .errorDescription(),
            "Error reading 'config.json' for model 'models/Qwen3-4B': No such file or directory");
}

TEST(BaseConfiguration, Quantization) {
  auto minimal = BaseConfiguration::decode(R"({"model_type": "llama"})");
  EXPECT_EQ(minimal.modelType, "llama");
  // Without a "quantization" key, both the plain and the per-layer accessors are empty.
  EXPECT_FALSE(minimal.quantization().has_value());
  EXPECT_FALSE(minimal.perLayerQuantization().has_value());
  // No eos_token_id anywhere yields an empty set, not an error.
  EXPECT_TRUE(minimal.effectiveEOSTokenIds().empty());

  auto plain = BaseConfiguration::decode(R"({"model_type": "m", "quantization": {"group_size": 64, "bits": 4}})");
  // asTuple reports affine when no mode was given, yet storedMode stays empty.
  EXPECT_EQ(plain.quantization()->asTuple(), std::make_tuple(64, 4, QuantizationMode::affine));
  EXPECT_FALSE(plain.quantization()->storedMode.has_value());
  // Equality compares the stored mode, so an absent mode differs from an explicit affine even
  // though both tuples read affine.
  EXPECT_NE(*plain.quantization(), Q(64, 4, QuantizationMode::affine));
  // When quantization is present without per-layer keys, the table exists but holds no entries.
  EXPECT_TRUE(plain.perLayerQuantization()->perLayerQuantization().empty());

  // JSON5 syntax is accepted in config.json.
  auto c = BaseConfiguration::decode(R"({
    model_type: 'gpt_oss', // comment
    quantization: {group_size: 64, bits: 4, mode: "mxfp4",
      lm_head: {group_size: 64, bits: 8}, "model.layers.0.mlp.router": false,
      "model.layers.1.self_attn.q_proj": true,
      quant_method: "x", linear_class: 1, quantization_mode: [],},
  })");
  const auto table = *c.perLayerQuantization();
  // A per-layer object supplies its own group size and bits; its mode falls back to affine, not to
  // the parent's mxfp4.
  EXPECT_EQ(table.quantization("lm_head")->asTuple(), std::make_tuple(64, 8, QuantizationMode::affine));
  // A false entry turns quantization off for that layer, so the lookup is empty.
  EXPECT_FALSE(table.quantization("model.layers.0.mlp.router").has_value());
  // A true entry means the layer uses the top-level settings.
  EXPECT_EQ(table.quantization("model.layers.1.self_attn.q_proj")->asTuple(),
            std::make_tuple(64, 4, QuantizationMode::mxfp4));
  // Layer names with no entry also fall back to the top-level settings.
  EXPECT_EQ(table.quantization("other")->asTuple(), std::make_tuple(64, 4, QuantizationMode::mxfp4));
  // Only lm_head and the false router entry are stored. The true entry and the unrecognised keys,
  // which decode without error despite their odd types, are not.
  EXPECT_EQ(table.perLayerQuantization().size(), 2u);

  // The JSON5 input comes back as strict JSON in input order, keeping the false entry and dropping
  // the true entry and the unrecognised keys.
  EXPECT_EQ(compact(c.encode()),
            R"({"model_type":"gpt_oss","quantization":{"group_size":64,"bits":4,"mode":"mxfp4",)"
            R"("lm_head":{"group_size":64,"bits":8},"model.layers.0.mlp.router":false}})");

  // A "quantization_config" key is not read as quantization.
  auto other = BaseConfiguration::decode(R"({"model_type": "m", "quantization_config": {"group_size": 64, "bits": 4}})");
  EXPECT_FALSE(other.quantization().has_value());
}

TEST(BaseConfiguration, EndOfSequencePrecedence) {
  auto both = BaseConfiguration::decode(R"({"model_type": "g", "eos_token_id": 2, "text_config": {"eos_token_id": [1, 106]}})");
  // A top-level eos_token_id takes precedence over text_config's list, so the set is {2}, not {1,
  // 106}.
  EXPECT_EQ(both.effectiveEOSTokenIds(), (std::set<std::int64_t>{2}));
  auto nested = BaseConfiguration::decode(R"({"model_type": "g", "text_config": {"eos_token_id": [1, 106, 1]}})");
  // The nested list is used only when the top level has none; the duplicate 1 collapses in the
  // set.
  EXPECT_EQ(nested.effectiveEOSTokenIds(), (std::set<std::int64_t>{1, 106}));
  // Encoding keeps the list as written, duplicate included; the set exists only for
  // effectiveEOSTokenIds.
  EXPECT_EQ(compact(nested.encode()), R"({"model_type":"g","text_config":{"eos_token_id":[1,106,1]}})");
}

TEST(GenerationConfigFile, Decoding) {
  auto f = GenerationConfigFile::decode(R"({"eos_token_id": [1, 106]})");
  // The array form keeps the given order.
  EXPECT_EQ(f.eosTokenIds->values, (std::vector<std::int64_t>{1, 106}));
  EXPECT_TRUE(f.stopStrings.empty());

  auto s = GenerationConfigFile::decode(R"({"stop_strings": "a", "stop": ["b", "a"], "eos_token_id": 7})");
  // "stop_strings" and "stop" are merged into one set, so the repeated "a" appears once.
  EXPECT_EQ(s.stopStrings, (std::set<std::string>{"a", "b"}));
  auto n = GenerationConfigFile::decode(R"({"stop": 5, "stop_strings": ["x", 1]})");
  // Wrongly typed stop values are skipped silently. A list containing a non-string is dropped
  // whole, so even "x" is lost.
  EXPECT_TRUE(n.stopStrings.empty());
  EXPECT_FALSE(n.eosTokenIds.has_value());

  // eos_token_id is strict, unlike the stop lists: a string throws rather than being skipped.
  try {
    GenerationConfigFile::decode(R"({"eos_token_id": "2"})");
    FAIL();
  } catch (const DecodingError& e) {
    EXPECT_EQ(e.debugDescription(), "Expected Int or [Int]");
    EXPECT_EQ(e.kind(), DecodingError::Kind::typeMismatch);
  }

  auto fromStop = GenerationConfigFile::decode(R"({"stop": ["z", "b"]})");
  // Strings read from "stop" are written back under "stop_strings", in set order: "z", "b" becomes
  // "b", "z".
  EXPECT_EQ(compact(fromStop.encode()), R"({"stop_strings":["b","z"]})");
  // A single eos id is encoded as a scalar, ahead of the stop strings.
  EXPECT_EQ(compact(s.encode()), R"({"eos_token_id":7,"stop_strings":["a","b"]})");
}

TEST(LooseJSONTypes, IntOrIntArray) {
  EXPECT_EQ(IntOrIntArray::decode(reader("2")).values, std::vector<std::int64_t>{2});
  EXPECT_EQ(IntOrIntArray::decode(reader("[1, 2]")).values, (std::vector<std::int64_t>{1, 2}));
  EXPECT_TRUE(IntOrIntArray::decode(reader("[]")).values.empty());
  // 2.0 is rejected even though it is integral, and one float makes the whole array fail.
  for (const char* bad : {"\"2\"", "2.0", "null", "{}", "[1, 2.5]"}) {
    EXPECT_THROW(IntOrIntArray::decode(reader(bad)), DecodingError) << bad;
  }
  // The scalar form returns its value for any index, here 7 at index 5.
  EXPECT_EQ(IntOrIntArray(7)[5], 7);
  EXPECT_EQ(IntOrIntArray({1, 2})[1], 2);
  // Encoding keeps the shape that was given: a scalar stays a scalar, and an empty vector encodes
  // as [].
  EXPECT_EQ(compact(IntOrIntArray(7).encode()), "7");
  EXPECT_EQ(compact(IntOrIntArray({1, 2}).encode()), "[1,2]");
  EXPECT_EQ(compact(IntOrIntArray(std::vector<std::int64_t>{}).encode()), "[]");
}

TEST(LooseJSONTypes, StringOrNumber) {
  using S = StringOrNumber;
  struct Case {
    const char* text;
    std::size_t index;  // variant alternative: string, int, float, ints, floats, bool
  } cases[] = {{"4", 1}, {"0.5", 2}, {"4096.0", 2}, {"[1, 2]", 3}, {"[1, 2.5]", 4}, {"true", 5}, {"\"linear\"", 0}};
  for (const auto& c : cases) EXPECT_EQ(S::decode(reader(c.text)).value.index(), c.index) << c.text;
  // null is reported as valueNotFound, not typeMismatch.
  try {
    S::decode(reader("null"));
    FAIL();
  } catch (const DecodingError& e) {
    EXPECT_EQ(e.kind(), DecodingError::Kind::valueNotFound);
  }
  // An object and a list mixing strings with numbers are both type mismatches.
  for (const char* bad : {"{}", R"(["a", 1])"}) {
    try {
      S::decode(reader(bad));
      FAIL() << bad;
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.kind(), DecodingError::Kind::typeMismatch) << bad;
    }
  }
  // asInt converts true to 1.
  EXPECT_EQ(S{true}.asInt(), 1);
  // A one-element int list yields its element.
  EXPECT_EQ(S{S::Ints{3}}.asInt(), 3);
  // A longer list has no single int.
  EXPECT_FALSE((S{S::Ints{3, 4}}.asInt().has_value()));
  // A float never converts to an int, even 2.0.
  EXPECT_FALSE(S{2.0f}.asInt().has_value());
  // An int widens to a float.
  EXPECT_EQ(S{std::int64_t{8}}.asFloat(), 8.0f);
  EXPECT_EQ(S{S::Floats{0.5f}}.asFloat(), 0.5f);
  // A string has no float reading.
  EXPECT_FALSE(S{std::string("x")}.asFloat().has_value());
  // asFloats converts each int element.
  EXPECT_EQ((S{S::Ints{1, 2}}.asFloats()), (S::Floats{1.0f, 2.0f}));
  // A mixed list was decoded as floats, so 1 is encoded back as 1.0.
  EXPECT_EQ(compact(S::decode(reader("[1, 2.5]")).encode()), "[1.0,2.5]");
}

// The answer record and the raw speech answer.

#include <gtest/gtest.h>

#include <cmath>

#include "Burnix/Engine/ModelService.h"

namespace {

using burnix::decodeModelAnswer;
using burnix::encodeModelAnswer;
using burnix::ModelAnswer;

TEST(ModelAnswer, EncodesFiveKeysInOrder) {
  EXPECT_EQ(encodeModelAnswer(ModelAnswer{}),
            R"({"text":"","promptTokens":0,"generatedTokens":0,"seconds":0,"truncated":false})");
  ModelAnswer answer{"a \"q\" / \\ \n\t\x01 \xC3\xA9", 12, 7, 0.25, true};
  EXPECT_EQ(encodeModelAnswer(answer),
            "{\"text\":\"a \\\"q\\\" \\/ \\\\ \\n\\t\\u0001 \xC3\xA9\",\"promptTokens\":12,"
            "\"generatedTokens\":7,\"seconds\":0.25,\"truncated\":true}");
  EXPECT_NE(encodeModelAnswer({"", 0, 0, 2.0, false}).find("\"seconds\":2,"), std::string::npos);
  EXPECT_THROW(encodeModelAnswer({"", 0, 0, std::nan(""), false}), burnix::ServiceError);
}

TEST(ModelAnswer, RoundTrips) {
  const ModelAnswer answers[] = {{}, {"hello\n", 3, 5, 1.0 / 3.0, true}, {"\xE2\x82\xAC", -1, 1 << 30, 1e-7, false}};
  for (const ModelAnswer& a : answers) EXPECT_EQ(decodeModelAnswer(encodeModelAnswer(a)), a);
}

TEST(ModelAnswer, DecodingNeedsAllFiveKeysWithTheirTypesAndIgnoresOthers) {
  EXPECT_EQ(decodeModelAnswer(
                R"({"extra":[1,{}],"truncated":true,"seconds":1.5,"generatedTokens":2,"promptTokens":1,"text":"t"})"),
            (ModelAnswer{"t", 1, 2, 1.5, true}));
  const std::pair<const char*, const char*> bad[] = {
      {R"({"text":"","promptTokens":0,"generatedTokens":0,"seconds":0})", "Missing field 'truncated'"},
      {R"({"text":1,"promptTokens":0,"generatedTokens":0,"seconds":0,"truncated":false})", "Type mismatch at 'text'"},
      {R"({"text":"","promptTokens":0.5,"generatedTokens":0,"seconds":0,"truncated":false})",
       "Type mismatch at 'promptTokens'"},
      {R"({"text":"","promptTokens":0,"generatedTokens":"1","seconds":0,"truncated":false})",
       "Type mismatch at 'generatedTokens'"},
      {R"({"text":"","promptTokens":0,"generatedTokens":0,"seconds":true,"truncated":false})",
       "Type mismatch at 'seconds'"},
      {R"({"text":"","promptTokens":0,"generatedTokens":0,"seconds":0,"truncated":0})", "Type mismatch at 'truncated'"},
      {R"({"text":null,"promptTokens":0,"generatedTokens":0,"seconds":0,"truncated":false})", "Missing value at 'text'"},
      {R"([1])", "Type mismatch at ''"},
      {R"({"text":"")", "Invalid JSON"},
      {R"({} x)", "Invalid JSON"},
  };
  for (const auto& [json, message] : bad) {
    SCOPED_TRACE(json);
    try {
      decodeModelAnswer(json);
      ADD_FAILURE() << "decoded";
    } catch (const burnix::ModelAnswerDecodingError& error) {
      EXPECT_STREQ(error.what(), message);
    }
  }
}

TEST(SpeechAnswer, IsFourBytesPerSample) {
  const float samples[] = {0.0f, -1.0f, 0.5f};
  std::string bytes = burnix::encodeSpeechSamples(samples, 3);
  EXPECT_EQ(bytes.size(), 12u);
  EXPECT_EQ(burnix::decodeSpeechSamples(bytes), std::vector<float>(samples, samples + 3));
  EXPECT_TRUE(burnix::encodeSpeechSamples(nullptr, 0).empty());
  EXPECT_THROW(burnix::decodeSpeechSamples("abc"), burnix::ServiceError);
}

}  // namespace

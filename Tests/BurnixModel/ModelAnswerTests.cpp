// The answer record and the raw speech answer.

#include <gtest/gtest.h>

#include <cmath>

#include "Burnix/Engine/ModelService.h"

namespace {

using burnix::decodeModelAnswer;
using burnix::encodeModelAnswer;
using burnix::ModelAnswer;

// Keys come out as text, promptTokens, generatedTokens, seconds and truncated. The quote, slash,
// backslash, newline, tab and control byte 0x01 are escaped, and the two UTF-8 bytes of é pass
// through unchanged. A seconds value of 2.0 prints as "2", and NaN throws ServiceError.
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
  // Exact equality after a round trip needs seconds such as 1/3 and 1e-7 to be written with enough
  // digits to read back the same double. The cases also cover a negative count and 1 << 30.
  const ModelAnswer answers[] = {{}, {"hello\n", 3, 5, 1.0 / 3.0, true}, {"\xE2\x82\xAC", -1, 1 << 30, 1e-7, false}};
  for (const ModelAnswer& a : answers) EXPECT_EQ(decodeModelAnswer(encodeModelAnswer(a)), a);
}

TEST(ModelAnswer, DecodingNeedsAllFiveKeysWithTheirTypesAndIgnoresOthers) {
  // Key order does not matter, and an unknown key whose value nests an array and an object is
  // skipped.
  EXPECT_EQ(decodeModelAnswer(
                R"({"extra":[1,{}],"truncated":true,"seconds":1.5,"generatedTokens":2,"promptTokens":1,"text":"t"})"),
            (ModelAnswer{"t", 1, 2, 1.5, true}));
  // A fractional number in an integer field is a type mismatch, while null is reported as a
  // missing value. A top-level array fails at the empty path '', and a truncated document or
  // trailing text is invalid JSON.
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
    // A decode that returns fails the case. Only ModelAnswerDecodingError is caught, so any other
    // exception escapes and fails the test.
    try {
      decodeModelAnswer(json);
      ADD_FAILURE() << "decoded";
    } catch (const burnix::ModelAnswerDecodingError& error) {
      EXPECT_STREQ(error.what(), message);
    }
  }
}

// Three floats make 12 bytes. "abc" has 3 bytes, which is not a multiple of 4, so decoding it
// throws.
TEST(SpeechAnswer, IsFourBytesPerSample) {
  const float samples[] = {0.0f, -1.0f, 0.5f};
  std::string bytes = burnix::encodeSpeechSamples(samples, 3);
  EXPECT_EQ(bytes.size(), 12u);
  EXPECT_EQ(burnix::decodeSpeechSamples(bytes), std::vector<float>(samples, samples + 3));
  EXPECT_TRUE(burnix::encodeSpeechSamples(nullptr, 0).empty());
  EXPECT_THROW(burnix::decodeSpeechSamples("abc"), burnix::ServiceError);
}

}  // namespace

#include <cstdio>
#include <fstream>
#include <iterator>

#include "Tools/burnix/WavFile.h"

namespace {

// The file is a 44-byte header plus 4 samples × 2 bytes. Sample 1.0 becomes 32767, -2.0 is clipped
// to -32767 rather than -32768, and 0.5 gives 16384.
TEST(WavFile, WritesMono16BitPCMWithClipping) {
  std::string path = testing::TempDir() + "burnix-wav-test.wav";
  const float samples[] = {0.0f, 1.0f, -2.0f, 0.5f};
  burnix::tool::writeWav(path, samples, 4, 24000);
  std::ifstream file(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  ASSERT_EQ(bytes.size(), 44u + 8);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(bytes.substr(36, 4), "data");
  // Two bytes are joined little-endian, then cast to int16 so negative samples compare as
  // negative.
  auto at16 = [&](size_t i) { return static_cast<std::int16_t>((unsigned char)bytes[i] | ((unsigned char)bytes[i + 1] << 8)); };
  EXPECT_EQ(at16(20), 1);   // PCM
  EXPECT_EQ(at16(22), 1);   // mono
  EXPECT_EQ(at16(34), 16);  // bits
  EXPECT_EQ(at16(44), 0);
  EXPECT_EQ(at16(46), 32767);
  EXPECT_EQ(at16(48), -32767);  // clipped
  EXPECT_EQ(at16(50), 16384);
  // An unwritable path must surface as std::runtime_error.
  EXPECT_THROW(burnix::tool::writeWav("/nonexistent/dir/x.wav", samples, 4, 24000), std::runtime_error);
}

}  // namespace

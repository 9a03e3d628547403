// Decoding of the answer record (the app's side), kept apart so that only this
// file parses JSON.
#include <rapidjson/document.h>

#include <cmath>

#include "Burnix/Engine/ModelService.h"

namespace burnix {

namespace {

// Tells an absent key apart from a key whose value is null; both throw, with different messages.
const rapidjson::Value& field(const rapidjson::Value& object, const char* key) {
  auto it = object.FindMember(key);
  if (it == object.MemberEnd()) throw ModelAnswerDecodingError(std::string("Missing field '") + key + "'");
  if (it->value.IsNull()) throw ModelAnswerDecodingError(std::string("Missing value at '") + key + "'");
  return it->value;
}

[[noreturn]] void mismatch(const char* key) {
  throw ModelAnswerDecodingError(std::string("Type mismatch at '") + key + "'");
}

// Accepts a 64-bit integer or a whole double in [-2^63, 2^63): 42.0 gives 42, while 42.5 and 1e19
// throw. The upper bound is exclusive because 2^63 itself does not fit in std::int64_t. An integer
// above the signed range is neither kind, so it throws too.
std::int64_t integerField(const rapidjson::Value& object, const char* key) {
  const rapidjson::Value& v = field(object, key);
  if (v.IsInt64()) return v.GetInt64();
  // A number written with a fraction decodes when it is whole and in range.
  if (v.IsDouble()) {
    double d = v.GetDouble();
    if (d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
      return static_cast<std::int64_t>(d);
  }
  mismatch(key);
}

}  // namespace

// Fields are checked in the order text, promptTokens, generatedTokens, seconds, truncated, and the
// first failure throws; a document that is not an object reports an empty key.
ModelAnswer decodeModelAnswer(std::string_view json) {
  rapidjson::Document document;
  document.Parse<rapidjson::kParseFullPrecisionFlag>(json.data(), json.size());  // trailing text fails
  if (document.HasParseError()) throw ModelAnswerDecodingError("Invalid JSON");
  if (!document.IsObject()) throw ModelAnswerDecodingError("Type mismatch at ''");
  ModelAnswer answer;
  const rapidjson::Value& text = field(document, "text");
  if (!text.IsString()) mismatch("text");
  // The explicit length keeps any embedded NUL characters.
  answer.text.assign(text.GetString(), text.GetStringLength());
  answer.promptTokens = integerField(document, "promptTokens");
  answer.generatedTokens = integerField(document, "generatedTokens");
  const rapidjson::Value& seconds = field(document, "seconds");
  // Any JSON number is accepted here, whole or not.
  if (!seconds.IsNumber()) mismatch("seconds");
  answer.seconds = seconds.GetDouble();
  const rapidjson::Value& truncated = field(document, "truncated");
  if (!truncated.IsBool()) mismatch("truncated");
  answer.truncated = truncated.GetBool();
  return answer;
}

}  // namespace burnix

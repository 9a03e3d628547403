/*
 * Converts JSON text into template values for tests and helps find fixture files. parseJson has
 * RapidJSON parse the text with full-precision numbers, and a recursive converter then walks the
 * resulting document into a Value tree. readFile loads a whole file as raw bytes. testDataRoot
 * chooses a data directory from the environment.
 */
#include "Tests/Platform/Jinja/JsonValue.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace platform::jinja::testing {

namespace {

Value convert(const rapidjson::Value& v) {
  switch (v.GetType()) {
    case rapidjson::kNullType: return Value::none();
    case rapidjson::kFalseType: return Value::boolean(false);
    case rapidjson::kTrueType: return Value::boolean(true);
    case rapidjson::kStringType: return Value::string(std::string(v.GetString(), v.GetStringLength()));
    case rapidjson::kNumberType:
      // Numbers that fit in a signed 64-bit integer stay exact integers. Everything else, such as
      // 1.5, 1e308 or a value above the int64 range, becomes a double.
      if (v.IsInt64()) return Value::integer(v.GetInt64());
      return Value::number(v.GetDouble());
    case rapidjson::kArrayType: {
      List items;
      items.reserve(v.Size());
      for (const auto& item : v.GetArray()) items.push_back(convert(item));
      return Value::list(std::move(items));
    }
    case rapidjson::kObjectType: {
      Dict d;
      d.reserve(v.MemberCount());
      for (const auto& m : v.GetObject())
        d.set(std::string(m.name.GetString(), m.name.GetStringLength()), convert(m.value));
      return Value::dict(std::move(d));
    }
  }
  return Value();
}

}  // namespace

Value parseJson(std::string_view text) {
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
  if (doc.HasParseError()) throw std::runtime_error(std::string("bad JSON: ") + rapidjson::GetParseError_En(doc.GetParseError()));
  return convert(doc);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file returns an empty string rather than an error, so a caller cannot
  // tell it apart from an empty file.
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string testDataRoot() {
  // The variable takes priority. Without it, the path falls back to a cache folder under HOME, and
  // with neither set the result is empty.
  if (const char* env = std::getenv("BURNIX_TEST_DATA")) return env;
  if (const char* home = std::getenv("HOME")) return std::string(home) + "/.cache/burnix/test-data";
  return {};
}

}  // namespace platform::jinja::testing

/*
 * Reads and writes the generation_config.json fields through JSONReader. decode takes the
 * end-of-sequence ids through IntOrIntArray and merges both stop-string keys into one set; encode
 * writes them back under "eos_token_id" and "stop_strings".
 */
#include "Libraries/OrvaneCommon/GenerationConfigFile.h"

namespace orvane {

using platform::json::Value;

namespace {
// A list of texts or one text; anything else gives nothing.
void addStrings(const JSONReader& reader, std::string_view key, std::set<std::string>& out) {
  auto v = reader.value().find(key);
  if (!v) return;
  if (v->isString()) {
    out.emplace(v->stringValue());
    return;
  }
  if (!v->isArray()) return;
  // Any non-text element drops the whole array, so ["a", 1] adds nothing, not "a".
  for (std::size_t k = 0; k < v->size(); ++k) {
    if (!v->at(k).isString()) return;
  }
  for (std::size_t k = 0; k < v->size(); ++k) out.emplace(v->at(k).stringValue());
}
}  // namespace

GenerationConfigFile GenerationConfigFile::decode(const JSONReader& reader) {
  GenerationConfigFile f;
  // A null "eos_token_id" counts as absent; any shape other than an integer or integer array
  // throws.
  if (auto eos = reader.ifPresent("eos_token_id")) f.eosTokenIds = IntOrIntArray::decode(*eos);
  addStrings(reader, "stop_strings", f.stopStrings);
  // Both keys feed the same set, so duplicates collapse and encode writes them only as
  // "stop_strings".
  addStrings(reader, "stop", f.stopStrings);
  return f;
}

GenerationConfigFile GenerationConfigFile::decode(std::string_view text) {
  return decode(JSONReader::parseJSON5(text));
}

Value GenerationConfigFile::encode() const {
  std::vector<std::pair<std::string, Value>> members;
  if (eosTokenIds) members.emplace_back("eos_token_id", eosTokenIds->encode());
  if (!stopStrings.empty()) {
    std::vector<Value> list;
    for (const std::string& s : stopStrings) list.emplace_back(s);  // std::set: ascending order
    members.emplace_back("stop_strings", Value::array(list));
  }
  return Value::object(members);
}

}  // namespace orvane

/*
 * Gives State its conversion from and to plain array maps, and names value types for the error
 * raised when an entry is not an array. The constructor wraps each array in std::any.
 * serializedArrays unwraps the entries in key order and throws at the first entry that holds
 * another type.
 */
#include "Libraries/OrvaneCommon/LMOutput.h"

#include <cxxabi.h>

#include <cstdint>
#include <cstdlib>
#include <typeindex>
#include <unordered_map>

namespace orvane {

namespace {

// The names the service's saved states and messages use for common value types.
std::string valueTypeName(const std::type_info& type) {
  // Built once on first use and matched by exact type, so integer widths that are not listed fall
  // through to demangling.
  static const std::unordered_map<std::type_index, const char*> known = {
      {typeid(std::string), "String"}, {typeid(const char*), "String"}, {typeid(bool), "Bool"},
      {typeid(std::int64_t), "Int"},   {typeid(int), "Int32"},          {typeid(float), "Float"},
      {typeid(double), "Double"},
  };
  if (auto it = known.find(type); it != known.end()) return it->second;
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, hence std::free below; on a nonzero status the raw
  // mangled name is kept.
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : type.name();
  std::free(demangled);
  return name;
}

}  // namespace

LMOutput::State::SerializationError LMOutput::State::SerializationError::unsupportedValue(std::string key,
                                                                                      std::string type) {
  std::string description = "LMOutput.State key '" + key + "' contains unsupported value type '" + type + "'";
  return SerializationError(std::move(key), std::move(type), std::move(description));
}

LMOutput::State::State(const std::map<std::string, mx::array>& serializedArrays) {
  for (const auto& [key, value] : serializedArrays) contents.emplace(key, std::any(value));
}

std::map<std::string, mx::array> LMOutput::State::serializedArrays() const {
  std::map<std::string, mx::array> out;
  for (const auto& [key, value] : contents) {
    const mx::array* array = std::any_cast<mx::array>(&value);
    if (!array) throw SerializationError::unsupportedValue(key, valueTypeName(value.type()));
    out.emplace(key, *array);
  }
  return out;
}

}  // namespace orvane

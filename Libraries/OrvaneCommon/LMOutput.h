#pragma once
// The result of one forward pass: next-token logits and the state a model
// carries from one call to the next beside its caches.

#include <any>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "Libraries/OrvaneCommon/LMInput.h"
#include "Platform/Array/array.h"

namespace orvane {

struct LMOutput {
  // Names an entry of State; the value type is part of the key's type only.
  template <class T>
  struct Key {
    explicit Key(std::string id) : id(std::move(id)) {}
    std::string id;
    friend bool operator==(const Key&, const Key&) = default;
  };

  class State {
   public:
    class SerializationError : public std::exception {
     public:
      enum class Case { unsupportedValue };
      static SerializationError unsupportedValue(std::string key, std::string type);
      Case kind() const { return Case::unsupportedValue; }
      const std::string& key() const { return key_; }
      const std::string& type() const { return type_; }
      const char* what() const noexcept override { return description_.c_str(); }

     private:
      SerializationError(std::string key, std::string type, std::string description)
          : key_(std::move(key)), type_(std::move(type)), description_(std::move(description)) {}
      std::string key_;
      std::string type_;
      std::string description_;
    };

    State() = default;
    // Each array under its key.
    explicit State(const std::map<std::string, mx::array>& serializedArrays);

    // The entry under key.id when it holds a T; absent otherwise.
    template <class T>
    std::optional<T> get(const Key<T>& key) const {
      auto it = contents.find(key.id);
      if (it == contents.end()) return std::nullopt;
      if (const T* value = std::any_cast<T>(&it->second)) return *value;
      return std::nullopt;
    }
    // Stores value under key.id; absent removes the entry.
    template <class T>
    void set(const Key<T>& key, std::optional<T> value) {
      if (value) contents.insert_or_assign(key.id, std::any(std::move(*value)));
      else contents.erase(key.id);
    }

    // Every entry must hold an array; the first that does not throws
    // SerializationError naming its key and type.
    std::map<std::string, mx::array> serializedArrays() const;

    std::map<std::string, std::any> contents;
  };

  explicit LMOutput(mx::array logits, std::optional<State> state = std::nullopt)
      : logits(std::move(logits)), state(std::move(state)) {}

  mx::array logits;
  std::optional<State> state;
};

// What prompt preparation gives back: the tokens the caller still runs as
// its first step, or the logits of the last position when it ran them all.
struct PrepareResult {
  std::variant<LMInput::Text, LMOutput> value;

  static PrepareResult tokens(LMInput::Text text) { return {std::move(text)}; }
  static PrepareResult logits(LMOutput output) { return {std::move(output)}; }
  bool isTokens() const { return value.index() == 0; }
};

}  // namespace orvane

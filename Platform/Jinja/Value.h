#pragma once

// Template values: the dynamic values a template computes with. Strings, lists
// and dictionaries are immutable and shared, so copying a value is a
// reference-count bump.
//
// A converter from another tree (JSON, configuration values) is a few lines:
//   null -> Value::none(), bool -> Value::boolean(b), integer -> Value::integer(i),
//   number -> Value::number(d), text -> Value::string(s),
//   array -> Value::list(items), object -> { Dict d; d.set(key, convert(v)); Value::dict(std::move(d)); }
// and throws ValueConversionError for a kind it cannot map.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::jinja {

class Value;
class Dict;
class Callable;
class Namespace;
class Object;

using List = std::vector<Value>;

class Value {
 public:
  enum class Kind : std::uint8_t {
    Undefined,
    None,
    Bool,
    Int,
    Float,
    String,
    List,
    Dict,
    Callable,
    Namespace,
    Object,
  };

  Value() noexcept : kind_(Kind::Undefined), tuple_(false), i_(0) {}

  static Value undefined() { return Value(); }
  // An undefined value that remembers why it is undefined, for the error
  // raised when a template uses it.
  static Value undefined(std::string hint);
  static Value none() { return Value(Kind::None); }
  static Value boolean(bool b) {
    Value v(Kind::Bool);
    v.b_ = b;
    return v;
  }
  static Value integer(std::int64_t i) {
    Value v(Kind::Int);
    v.i_ = i;
    return v;
  }
  static Value number(double d) {
    Value v(Kind::Float);
    v.d_ = d;
    return v;
  }
  static Value string(std::string s);
  static Value string(std::string_view s) { return string(std::string(s)); }
  static Value string(const char* s) { return string(std::string(s)); }
  static Value list(List items);
  // A list that prints as a Python tuple: ('a', 1).
  static Value tuple(List items);
  static Value dict(Dict entries);
  static Value callable(std::shared_ptr<const Callable> fn);
  static Value object(std::shared_ptr<const Object> obj);
  static Value makeNamespace(std::shared_ptr<Namespace> ns);

  Kind kind() const { return kind_; }
  bool isUndefined() const { return kind_ == Kind::Undefined; }
  bool isNone() const { return kind_ == Kind::None; }
  bool isBool() const { return kind_ == Kind::Bool; }
  bool isInt() const { return kind_ == Kind::Int; }
  bool isFloat() const { return kind_ == Kind::Float; }
  // Booleans count as numbers, as in Python.
  bool isNumber() const { return kind_ == Kind::Int || kind_ == Kind::Float || kind_ == Kind::Bool; }
  bool isString() const { return kind_ == Kind::String; }
  bool isList() const { return kind_ == Kind::List; }
  bool isTuple() const { return kind_ == Kind::List && tuple_; }
  bool isDict() const { return kind_ == Kind::Dict; }
  bool isCallable() const { return kind_ == Kind::Callable; }
  bool isNamespace() const { return kind_ == Kind::Namespace; }
  bool isObject() const { return kind_ == Kind::Object; }

  // Accessors: the caller checks the kind first.
  bool asBool() const { return b_; }
  std::int64_t asInt() const { return kind_ == Kind::Bool ? (b_ ? 1 : 0) : i_; }
  double asDouble() const {
    return kind_ == Kind::Float ? d_ : static_cast<double>(asInt());
  }
  const std::string& asString() const;
  const List& asList() const;
  const Dict& asDict() const;
  const Callable& asCallable() const;
  const Object& asObject() const;
  Namespace& asNamespace() const;
  // The reason an undefined value is undefined ("'x' is undefined"); empty if unknown.
  std::string_view undefinedHint() const;

  // Python truthiness.
  bool truthy() const;
  // Python str(): what {{ value }} prints. Undefined prints as nothing.
  std::string str() const;
  void appendStr(std::string& out) const;
  // Python repr(): how the value appears inside a printed list or dict.
  std::string repr() const;
  void appendRepr(std::string& out) const;
  // The Python type name used in error messages ("str", "int", "dict", ...).
  std::string_view typeName() const;

 private:
  explicit Value(Kind k) noexcept : kind_(k), tuple_(false), i_(0) {}

  Kind kind_;
  bool tuple_;
  union {
    bool b_;
    std::int64_t i_;
    double d_;
  };
  std::shared_ptr<const void> p_;
};

// An insertion-ordered dictionary with string keys, as JSON objects and chat
// messages are. Setting an existing key replaces its value in place.
class Dict {
 public:
  using Entry = std::pair<std::string, Value>;

  Dict();
  Dict(const Dict& other);
  Dict(Dict&&) noexcept;
  Dict& operator=(const Dict& other);
  Dict& operator=(Dict&&) noexcept;
  ~Dict();

  void set(std::string key, Value value);
  const Value* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void reserve(std::size_t n) { entries_.reserve(n); }
  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  struct Index;
  std::ptrdiff_t indexOf(std::string_view key) const;
  void rebuildIndex();

  std::vector<Entry> entries_;
  std::unique_ptr<Index> index_;  // built once the dictionary grows past a few keys
};

// Arguments of a call as the template wrote them.
struct Arguments {
  std::vector<Value> positional;
  std::vector<std::pair<std::string, Value>> keyword;

  // The argument at `position` or named `name`; nullptr when not given.
  const Value* get(std::size_t position, std::string_view name) const;
};

class CallContext;  // the renderer's side of a call, opaque to host functions

// A function a template can call: a macro, a built-in global, or a host function.
class Callable {
 public:
  virtual ~Callable() = default;
  virtual std::string_view name() const = 0;
  virtual Value call(const Arguments& args, CallContext& context) const = 0;
};

// A read-only host object with attributes (the loop variable is one).
class Object {
 public:
  virtual ~Object() = default;
  virtual std::string_view typeName() const = 0;
  virtual Value attribute(std::string_view name) const = 0;
  // A method call obj.name(args); returns false when there is no such method.
  virtual bool callMethod(std::string_view name, const Arguments& args, Value& result) const;
};

// The mutable attribute bag made by namespace(); `set ns.x = ...` writes it.
class Namespace {
 public:
  explicit Namespace(const void* owner = nullptr) : owner_(owner) {}
  Dict& attributes() { return attributes_; }
  const Dict& attributes() const { return attributes_; }
  const void* owner() const { return owner_; }

 private:
  Dict attributes_;
  const void* owner_;
};

// Thrown by converters from other value kinds (JSON, configuration values)
// when they meet a kind that has no template counterpart.
class ValueConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace platform::jinja

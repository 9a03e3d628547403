/*
 * Implements template values and the insertion-ordered dictionary. A Value keeps its kind in
 * kind_, scalars in a union, and strings, lists, dicts, callables, objects, namespaces or
 * undefined hints behind one shared_ptr<const void>; the as* accessors cast that pointer back by
 * kind, so the caller must check the kind first. str() and repr() share one recursive printer that
 * differs only in how it shows strings and undefined values. Dict keeps its entries in a vector
 * and, once it passes a size threshold, adds a hash index of string views into those entries'
 * keys, which must be rebuilt whenever the keys can move.
 */
#include "Platform/Jinja/Value.h"

#include <charconv>
#include <stdexcept>
#include <unordered_map>

#include "Platform/Jinja/Detail/Text.h"

namespace platform::jinja {

namespace {

// Strings shared by undefined values and empty results.
const std::string& emptyString() {
  static const std::string empty;
  return empty;
}

// Printing throws once nesting passes this depth, so a deeply nested value cannot recurse without
// bound.
constexpr int kMaxPrintNesting = 512;

void appendValue(std::string& out, const Value& v, bool repr, int depth);

// Keys always print as quoted Python strings and values in repr form; the depth check is made by
// the caller, whether that is appendContainer or the Namespace case.
void appendDict(std::string& out, const Dict& d, int depth) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, item] : d) {
    if (!first) out += ", ";
    first = false;
    detail::appendPyStringRepr(out, key);
    out += ": ";
    appendValue(out, item, true, depth + 1);
  }
  out.push_back('}');
}

void appendContainer(std::string& out, const Value& v, int depth) {
  if (depth > kMaxPrintNesting) throw std::invalid_argument("value nested too deeply to print");
  if (v.isList()) {
    out.push_back(v.isTuple() ? '(' : '[');
    bool first = true;
    for (const Value& item : v.asList()) {
      if (!first) out += ", ";
      first = false;
      appendValue(out, item, true, depth + 1);
    }
    // Python's one-item tuple form: a tuple of 1 prints as (1,), an empty one as ().
    if (v.isTuple() && v.asList().size() == 1) out.push_back(',');
    out.push_back(v.isTuple() ? ')' : ']');
  } else {
    appendDict(out, v.asDict(), depth);
  }
}

void appendValue(std::string& out, const Value& v, bool repr, int depth) {
  switch (v.kind()) {
    // Undefined prints as nothing through str(), so {{ x }} is empty, but as "Undefined" inside a
    // printed list or dict.
    case Value::Kind::Undefined: if (repr) out += "Undefined"; return;
    case Value::Kind::None: out += "None"; return;
    case Value::Kind::Bool: out += v.asBool() ? "True" : "False"; return;
    case Value::Kind::Int: {
      char buf[32];
      // 32 bytes hold any int64, whose longest form, the minimum with its sign, is 20 characters.
      auto r = std::to_chars(buf, buf + sizeof buf, v.asInt());
      out.append(buf, r.ptr);
      return;
    }
    case Value::Kind::Float: detail::appendPyFloat(out, v.asDouble()); return;
    case Value::Kind::String:
      // Inside containers strings are quoted and escaped, as in ['a']; at the top level through
      // str() they print raw.
      if (repr)
        detail::appendPyStringRepr(out, v.asString());
      else
        out += v.asString();
      return;
    case Value::Kind::List:
    case Value::Kind::Dict: appendContainer(out, v, depth); return;
    case Value::Kind::Callable:
      out += "<function ";
      out += v.asCallable().name();
      out += ">";
      return;
    case Value::Kind::Namespace:
      // Namespaces do not pass through appendContainer, so they check the depth here before
      // printing their attributes.
      if (depth > kMaxPrintNesting) throw std::invalid_argument("value nested too deeply to print");
      out += "<Namespace ";
      appendDict(out, v.asNamespace().attributes(), depth);
      out += ">";
      return;
    case Value::Kind::Object:
      out += "<";
      out += v.asObject().typeName();
      out += " object>";
      return;
  }
}

}  // namespace

Value Value::undefined(std::string hint) {
  Value v;
  // An empty hint leaves p_ null, and undefinedHint() then returns an empty view.
  if (!hint.empty()) v.p_ = std::make_shared<const std::string>(std::move(hint));
  return v;
}

Value Value::string(std::string s) {
  Value v(Kind::String);
  v.p_ = std::make_shared<const std::string>(std::move(s));
  return v;
}

Value Value::list(List items) {
  Value v(Kind::List);
  v.p_ = std::make_shared<const List>(std::move(items));
  return v;
}

Value Value::tuple(List items) {
  // A tuple is a list with a flag, so isList() is also true for it and every list operation
  // applies.
  Value v = list(std::move(items));
  v.tuple_ = true;
  return v;
}

Value Value::dict(Dict entries) {
  Value v(Kind::Dict);
  v.p_ = std::make_shared<const Dict>(std::move(entries));
  return v;
}

Value Value::callable(std::shared_ptr<const Callable> fn) {
  Value v(Kind::Callable);
  v.p_ = std::move(fn);
  return v;
}

Value Value::object(std::shared_ptr<const Object> obj) {
  Value v(Kind::Object);
  v.p_ = std::move(obj);
  return v;
}

Value Value::makeNamespace(std::shared_ptr<Namespace> ns) {
  Value v(Kind::Namespace);
  v.p_ = std::move(ns);
  return v;
}

const std::string& Value::asString() const { return *static_cast<const std::string*>(p_.get()); }
const List& Value::asList() const { return *static_cast<const List*>(p_.get()); }
const Dict& Value::asDict() const { return *static_cast<const Dict*>(p_.get()); }
const Callable& Value::asCallable() const { return *static_cast<const Callable*>(p_.get()); }
const Object& Value::asObject() const { return *static_cast<const Object*>(p_.get()); }
// makeNamespace takes a shared_ptr to a non-const Namespace, so the object written through this
// cast was not created const.
Namespace& Value::asNamespace() const {
  return *const_cast<Namespace*>(static_cast<const Namespace*>(p_.get()));
}

std::string_view Value::undefinedHint() const {
  // The kind check matters because p_ of a string value also points to a std::string and would
  // otherwise read as a hint.
  if (kind_ != Kind::Undefined || !p_) return emptyString();
  return *static_cast<const std::string*>(p_.get());
}

bool Value::truthy() const {
  switch (kind_) {
    case Kind::Undefined:
    case Kind::None: return false;
    case Kind::Bool: return b_;
    case Kind::Int: return i_ != 0;
    case Kind::Float: return d_ != 0.0;
    case Kind::String: return !asString().empty();
    case Kind::List: return !asList().empty();
    case Kind::Dict: return !asDict().empty();
    // Callables, namespaces and objects are always true, even a namespace with no attributes.
    default: return true;
  }
}

std::string Value::str() const {
  // Strings return a copy of their text directly and skip the printer.
  if (kind_ == Kind::String) return asString();
  std::string out;
  appendValue(out, *this, false, 0);
  return out;
}

void Value::appendStr(std::string& out) const { appendValue(out, *this, false, 0); }

std::string Value::repr() const {
  std::string out;
  appendValue(out, *this, true, 0);
  return out;
}

void Value::appendRepr(std::string& out) const { appendValue(out, *this, true, 0); }

std::string_view Value::typeName() const {
  switch (kind_) {
    case Kind::Undefined: return "Undefined";
    case Kind::None: return "NoneType";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Float: return "float";
    case Kind::String: return "str";
    case Kind::List: return "list";
    case Kind::Dict: return "dict";
    case Kind::Callable: return "function";
    case Kind::Namespace: return "Namespace";
    case Kind::Object: return asObject().typeName();
  }
  // Reached only for a kind value outside the enumeration.
  return "object";
}

// Dictionaries past this size get a hash index; below it a scan is faster.
constexpr std::size_t kIndexThreshold = 12;

struct Dict::Index {
  std::unordered_map<std::string_view, std::size_t> positions;
};

// A copy cannot share the other dictionary's index, whose views point at the other's keys, so it
// builds its own.
Dict::Dict(const Dict& other) : entries_(other.entries_) { rebuildIndex(); }

Dict& Dict::operator=(const Dict& other) {
  if (this != &other) {
    entries_ = other.entries_;
    rebuildIndex();
  }
  return *this;
}

void Dict::rebuildIndex() {
  index_.reset();
  // Up to 12 entries are searched by a scan; the 13th entry makes the index.
  if (entries_.size() <= kIndexThreshold) return;
  index_ = std::make_unique<Index>();
  // Reserving for the whole capacity lets later inserts that fit in the vector add to the map
  // without rehashing it.
  index_->positions.reserve(entries_.capacity());
  for (std::size_t i = 0; i < entries_.size(); ++i) index_->positions.emplace(entries_[i].first, i);
}

Dict::Dict() = default;
// A defaulted move keeps the index valid, because moving the vector hands over its buffer and the
// viewed keys stay in place.
Dict::Dict(Dict&&) noexcept = default;
Dict& Dict::operator=(Dict&&) noexcept = default;
Dict::~Dict() = default;

// Returns the entry's position, or -1 when the key is absent.
std::ptrdiff_t Dict::indexOf(std::string_view key) const {
  if (index_) {
    auto it = index_->positions.find(key);
    return it == index_->positions.end() ? -1 : static_cast<std::ptrdiff_t>(it->second);
  }
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].first == key) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

void Dict::set(std::string key, Value value) {
  std::ptrdiff_t at = indexOf(key);
  if (at >= 0) {
    entries_[static_cast<std::size_t>(at)].second = std::move(value);
    return;
  }
  std::size_t oldCapacity = entries_.capacity();
  entries_.emplace_back(std::move(key), std::move(value));
  // The index holds views of the keys: a reallocation moves short keys.
  if ((index_ && entries_.capacity() != oldCapacity) || (!index_ && entries_.size() > kIndexThreshold)) {
    rebuildIndex();
  } else if (index_) {
    // No reallocation happened, so the existing views stay valid and only the new key is added.
    index_->positions.emplace(entries_.back().first, entries_.size() - 1);
  }
}

const Value* Dict::find(std::string_view key) const {
  std::ptrdiff_t at = indexOf(key);
  return at < 0 ? nullptr : &entries_[static_cast<std::size_t>(at)].second;
}

const Value* Arguments::get(std::size_t position, std::string_view name) const {
  // A positional argument wins over a keyword of the same name; keywords are scanned in order and
  // the first match is returned.
  if (position < positional.size()) return &positional[position];
  for (const auto& [key, value] : keyword)
    if (key == name) return &value;
  return nullptr;
}

// By default an object has no methods, so every call reports that the method does not exist.
bool Object::callMethod(std::string_view, const Arguments&, Value&) const { return false; }

}  // namespace platform::jinja

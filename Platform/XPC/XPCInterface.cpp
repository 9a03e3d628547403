/*
 * Turns method type encodings in the object runtime's notation into XPCMethod signatures and keeps
 * them in an XPCInterface for lookup by selector. parseXPCMethod drives an EncodingReader over the
 * encoding text; each step either moves past a recognised token or throws std::invalid_argument
 * naming the selector, the position and the whole encoding. The interface constructor parses every
 * pair up front, so a bad encoding fails at construction rather than on first use.
 */
#include "Platform/XPC/XPCInterface.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace platform {

// Used in type-mismatch messages; a value outside the enum yields "unknown".
std::string_view xpcTypeName(XPCType type) {
  switch (type) {
    case XPCType::null: return "null";
    case XPCType::string: return "string";
    case XPCType::url: return "URL";
    case XPCType::stringArray: return "array of strings";
    case XPCType::int64: return "int64";
    case XPCType::uint64: return "uint64";
    case XPCType::float64: return "double";
    case XPCType::data: return "data";
  }
  return "unknown";
}

namespace {

class EncodingReader {
 public:
  EncodingReader(std::string_view selector, std::string_view text) : selector_(selector), text_(text) {}

  bool atEnd() const { return pos_ >= text_.size(); }
  // Returns NUL at the end so callers can compare the next character without checking bounds
  // first.
  char peek() const { return atEnd() ? '\0' : text_[pos_]; }

  void expect(std::string_view token) {
    if (text_.substr(pos_, token.size()) != token) fail("expected '" + std::string(token) + "'");
    pos_ += token.size();
  }

  bool consume(std::string_view token) {
    if (text_.substr(pos_, token.size()) != token) return false;
    pos_ += token.size();
    return true;
  }

  // Skips the stack offsets in the encoding, such as 40 in v40 or 16 after an argument; their
  // values are not used.
  void skipOffset() {
    while (!atEnd() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }

  // One object or scalar type (not a block).
  XPCType readType() {
    if (consume("q")) return XPCType::int64;
    if (consume("Q")) return XPCType::uint64;
    if (consume("d")) return XPCType::float64;
    // Object types are written @"Class"; only four class names map to transport types, and any
    // other class fails.
    if (consume("@\"")) {
      size_t end = text_.find('"', pos_);
      if (end == std::string_view::npos) fail("unterminated class name");
      std::string_view cls = text_.substr(pos_, end - pos_);
      pos_ = end + 1;
      if (cls == "NSString") return XPCType::string;
      if (cls == "NSURL") return XPCType::url;
      if (cls == "NSArray") return XPCType::stringArray;
      if (cls == "NSData") return XPCType::data;
      fail("unsupported class " + std::string(cls));
    }
    fail("unsupported type");
  }

  [[noreturn]] void fail(const std::string& what) const {
    throw std::invalid_argument("[XPCInterface] " + std::string(selector_) + ": " + what + " at " +
                                std::to_string(pos_) + " of '" + std::string(text_) + "'");
  }

 private:
  std::string_view selector_;
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

XPCMethod parseXPCMethod(std::string_view selector, std::string_view encoding) {
  XPCMethod method;
  method.selector = selector;
  method.encoding = encoding;
  EncodingReader in(selector, encoding);
  // Every accepted method returns void and begins with the hidden receiver (@) and selector (:)
  // arguments, each followed by its offset.
  in.expect("v");
  in.skipOffset();
  in.expect("@");
  in.skipOffset();
  in.expect(":");
  in.skipOffset();
  while (!in.atEnd()) {
    if (method.hasReply) in.fail("the reply block must be the last argument");
    // A reply block is written @?<v@? followed by its argument types and >; object arguments of
    // the block are marked nullable and scalars are not.
    if (in.consume("@?<")) {
      in.expect("v@?");
      while (in.peek() != '>') {
        if (in.atEnd()) in.fail("unterminated block");
        XPCType type = in.readType();
        bool object = type == XPCType::string || type == XPCType::url ||
                      type == XPCType::stringArray || type == XPCType::data;
        method.replyArguments.push_back({type, object});
      }
      in.expect(">");
      method.hasReply = true;
    } else {
      method.arguments.push_back({in.readType(), false});
    }
    in.skipOffset();
  }
  // Each colon in the selector counts as one argument. The header's example,
  // v40@0:8@"NSURL"16@"NSArray"24@?<v@?@"NSString">32, yields a URL argument, an array argument
  // and a reply block, so its selector must contain three colons.
  size_t arity = static_cast<size_t>(std::count(selector.begin(), selector.end(), ':'));
  if (arity != method.arguments.size() + (method.hasReply ? 1 : 0))
    in.fail("argument count does not match the selector");
  return method;
}

XPCInterface::XPCInterface(std::string name,
                           std::initializer_list<std::pair<std::string_view, std::string_view>> methods)
    : name_(std::move(name)) {
  methods_.reserve(methods.size());
  for (const auto& [selector, encoding] : methods) methods_.push_back(parseXPCMethod(selector, encoding));
}

// Linear search; when selectors repeat, the first one listed wins.
const XPCMethod* XPCInterface::method(std::string_view selector) const {
  for (const XPCMethod& m : methods_)
    if (m.selector == selector) return &m;
  return nullptr;
}

}  // namespace platform

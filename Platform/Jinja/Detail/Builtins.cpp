// Built-in filters, tests, string/dict/list methods and globals.

#include <unicode/uchar.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cctype>
#include <cstring>
#include <functional>
#include <limits>
#include <unordered_set>

#include "Platform/Jinja/Detail/Interpreter.h"
#include "Platform/Jinja/Detail/Parser.h"
#include "Platform/Jinja/Detail/Text.h"
#include "Platform/Jinja/Error.h"

namespace platform::jinja::detail {

namespace {

using In = Interpreter;

// Finds argument i by position or by keyword name through Arguments::get. Callers treat a null
// result as "not given".
const Value* arg(const Arguments& a, std::size_t i, std::string_view name) { return a.get(i, name); }

// A given argument counts by its truthiness, so 0, "" and an empty list all mean false. Only a
// missing argument uses the fallback.
bool argBool(const Arguments& a, std::size_t i, std::string_view name, bool fallback) {
  const Value* v = a.get(i, name);
  return v ? v->truthy() : fallback;
}

// None counts as not given and returns the fallback. Booleans are accepted and read through asInt.
// Any other type is reported as an error at `line`.
std::int64_t argInt(In& in, const Arguments& a, std::size_t i, std::string_view name, std::int64_t fallback, int line) {
  const Value* v = a.get(i, name);
  if (!v || v->isNone()) return fallback;
  if (!v->isInt() && !v->isBool()) in.fail(std::string(name) + " must be an integer, not " + std::string(v->typeName()), line);
  return v->asInt();
}

// An undefined value is reported through failUndefined before the type check, so its own message
// is the one shown.
const std::string& needString(In& in, const Value& v, std::string_view what, int line) {
  if (v.isUndefined()) in.failUndefined(v, line);
  if (!v.isString()) in.fail(std::string(what) + " expects a string, not " + std::string(v.typeName()), line);
  return v.asString();
}

// Strings come back unchanged and are not charged. Other values are rendered with appendStr, which
// can throw invalid_argument; that is turned into a template error at `line`. The length of the
// rendered text is then charged to the interpreter.
std::string toStr(In& in, const Value& v, int line) {
  if (v.isString()) return v.asString();
  std::string s;
  try {
    v.appendStr(s);
  } catch (const std::invalid_argument& e) {
    in.fail(e.what(), line);
  }
  in.charge(s.size(), line);
  return s;
}

// Gives len() in Python terms: strings count code points, not bytes, after charging work for the
// bytes scanned; lists and dicts count entries; a namespace counts its attributes; undefined
// counts 0; any other kind is an error.
std::int64_t length(In& in, const Value& v, int line) {
  switch (v.kind()) {
    case Value::Kind::String:
      in.chargeWork(v.asString().size(), line);
      return static_cast<std::int64_t>(codePointCount(v.asString()));
    case Value::Kind::List: return static_cast<std::int64_t>(v.asList().size());
    case Value::Kind::Dict: return static_cast<std::int64_t>(v.asDict().size());
    case Value::Kind::Namespace: return static_cast<std::int64_t>(v.asNamespace().attributes().size());
    case Value::Kind::Undefined: return 0;
    default: in.fail("object of type '" + std::string(v.typeName()) + "' has no len()", line);
  }
}

}  // namespace

// Python's printf-style formatting: text % args, args a tuple, a mapping or one value.
std::string percentFormat(In& in, const std::string& fmt, const Value& args, int line) {
  // A tuple supplies its items to the specifiers one at a time. Any other value is treated as a
  // single argument. For example, "%s-%s" with (1, 2) gives "1-2", and "%(a)s" with {"a": 5} gives
  // "5".
  const List* positional = args.isTuple() ? &args.asList() : nullptr;
  std::size_t next = 0;
  // A non-tuple argument can be used only once, so "%s %s" % 5 fails on the second specifier.
  auto take = [&]() -> const Value& {
    if (positional) {
      if (next >= positional->size()) in.fail("not enough arguments for format string", line);
      return (*positional)[next++];
    }
    if (next++ > 0) in.fail("not enough arguments for format string", line);
    return args;
  };
  std::string out;
  bool usedMapping = false;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') {
      out.push_back(fmt[i]);
      continue;
    }
    // A '%' at the very end has no conversion character, which is an error. "%%" writes a literal
    // percent sign.
    if (++i >= fmt.size()) in.fail("incomplete format", line);
    if (fmt[i] == '%') {
      out.push_back('%');
      continue;
    }
    const Value* mapped = nullptr;
    // %(key) reads from a dict argument and moves i just past ')' so that flags, width and type
    // can follow. Such specifiers do not use `take`.
    if (fmt[i] == '(') {
      std::size_t close = fmt.find(')', i);
      if (close == std::string::npos) in.fail("incomplete format key", line);
      if (!args.isDict()) in.fail("format requires a mapping", line);
      mapped = args.asDict().find(std::string_view(fmt).substr(i + 1, close - i - 1));
      if (!mapped) in.fail("format key " + fmt.substr(i + 1, close - i - 1) + " not found", line);
      usedMapping = true;
      i = close + 1;
    }
    std::string flags;
    while (i < fmt.size() && std::strchr("-+ #0", fmt[i])) flags.push_back(fmt[i++]);
    // Reads a run of decimal digits, capped at 4096, and returns -1 when there are none. For
    // example, "%99999d" is given width 4096.
    auto number = [&]() {
      int n = -1;
      while (i < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[i]))) {
        n = std::min((n < 0 ? 0 : n) * 10 + (fmt[i++] - '0'), 4096);
      }
      return n;
    };
    int width = number();
    int precision = -1;
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      // A '.' with no digits means precision 0, as in "%.f".
      precision = std::max(number(), 0);
    }
    if (i >= fmt.size()) in.fail("incomplete format", line);
    // The printf spec is rebuilt only from the checked flags, width and precision; the conversion
    // character is added per case below.
    std::string spec = "%" + flags + (width >= 0 ? std::to_string(width) : "") +
                       (precision >= 0 ? "." + std::to_string(precision) : "");
    char type = fmt[i];
    const Value& v = mapped ? *mapped : take();
    // The first snprintf call measures the output, the buffer gets room for the terminator, and
    // pop_back removes that terminator again.
    auto printf = [&](const std::string& f, auto x) {
      int n = std::snprintf(nullptr, 0, f.c_str(), x);
      std::string buf(static_cast<std::size_t>(std::max(n, 0)) + 1, '\0');
      std::snprintf(buf.data(), buf.size(), f.c_str(), x);
      buf.pop_back();
      out += buf;
    };
    switch (type) {
      case 's':
      case 'r': {
        std::string text = type == 's' ? toStr(in, v, line) : v.repr();
        if (precision >= 0) {
          // For %s and %r, precision cuts by code points, not bytes. offsets[p] is the byte where
          // code point p starts, so the cut happens only when precision is less than the code
          // point count.
          std::vector<std::size_t> offsets = codePointOffsets(text);
          if (static_cast<std::size_t>(precision) + 1 < offsets.size()) text.resize(offsets[static_cast<std::size_t>(precision)]);
        }
        // Width padding also counts code points, capped at 2^20. The '-' flag moves the padding to
        // the right of the text.
        auto n = static_cast<int>(std::min<std::size_t>(codePointCount(text), 1 << 20));
        bool left = flags.find('-') != std::string::npos;
        if (!left && n < width) out.append(static_cast<std::size_t>(width - n), ' ');
        out += text;
        if (left && n < width) out.append(static_cast<std::size_t>(width - n), ' ');
        break;
      }
      case 'd':
      case 'i':
      case 'x':
      case 'X':
      case 'o':
      case 'c': {
        if (!v.isNumber()) in.fail(std::string("%") + type + " format: a number is required, not " + std::string(v.typeName()), line);
        // Floats are truncated toward zero for the integer conversions. %c appends the number as
        // one UTF-8 encoded code point.
        long long n = v.isFloat() ? static_cast<long long>(v.asDouble()) : static_cast<long long>(v.asInt());
        if (type == 'c') {
          appendUtf8(out, static_cast<char32_t>(n));
          break;
        }
        // The `ll` length modifier fits the long long argument, and 'i' is sent as 'd'. For
        // example, "%5x" of 255 becomes "%5llx", which gives "   ff".
        printf(spec + "ll" + (type == 'i' ? 'd' : type), n);
        break;
      }
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G': {
        if (!v.isNumber()) in.fail(std::string("%") + type + " format: a real number is required, not " + std::string(v.typeName()), line);
        printf(spec + type, v.asDouble());
        break;
      }
      default:
        in.fail(std::string("unsupported format character '") + type + "'", line);
    }
    // The growing result is passed to in.charge only once it exceeds maxOutputBytes.
    if (out.size() > in.options().limits.maxOutputBytes) in.charge(out.size(), line);
  }
  // Tuple items left over cause an error. A non-tuple, non-dict argument that no specifier used
  // also fails, as "abc" % 5 does. A dict may go unused.
  if (positional && next < positional->size()) in.fail("not all arguments converted during string formatting", line);
  if (!positional && !usedMapping && next == 0 && !args.isDict())
    in.fail("not all arguments converted during string formatting", line);
  return out;
}

namespace {

// ---- filters ----

Value fAbs(In& in, const Value& v, const Arguments&, int line) {
  // abs of INT64_MIN has no int64 result, so it is reported as an overflow. Booleans become the
  // integers 0 or 1.
  if (v.isFloat()) return Value::number(std::fabs(v.asDouble()));
  if (v.isInt() || v.isBool()) {
    if (v.asInt() == std::numeric_limits<std::int64_t>::min()) in.fail("integer overflow", line);
    return Value::integer(std::llabs(v.asInt()));
  }
  if (v.isUndefined()) in.failUndefined(v, line);
  in.fail("bad operand type for abs(): '" + std::string(v.typeName()) + "'", line);
}

// Attributes only: the keys of a dictionary are not its attributes.
Value fAttr(In& in, const Value& v, const Arguments& a, int line) {
  const Value* name = arg(a, 0, "name");
  if (!name || !name->isString()) in.fail("attr expects an attribute name", line);
  // A dict gives undefined with an explanation instead of looking up a key of that name.
  if (v.isDict()) return Value::undefined("'dict object' has no attribute '" + name->asString() + "'");
  return in.getAttribute(v, name->asString(), line);
}

Value fCapitalize(In& in, const Value& v, const Arguments&, int line) {
  // Converts the value to text, capitalizes it and passes the result to makeString for the current
  // line.
  return in.makeString(capitalize(toStr(in, v, line)), line);
}

Value fLength(In& in, const Value& v, const Arguments&, int line) { return Value::integer(length(in, v, line)); }

// Positional order is default_value, then boolean. With boolean true, falsy values such as "" or 0
// are replaced as well as undefined ones. With no default, the result is "".
Value fDefault(In&, const Value& v, const Arguments& a, int) {
  bool boolean = argBool(a, 1, "boolean", false);
  if (v.isUndefined() || (boolean && !v.truthy())) {
    const Value* d = arg(a, 0, "default_value");
    return d ? *d : Value::string(std::string());
  }
  return v;
}

Value fEscape(In& in, const Value& v, const Arguments&, int line) {
  std::string s = toStr(in, v, line), out;
  out.reserve(s.size());
  // Works byte by byte. The bytes of a multi-byte UTF-8 sequence never equal these ASCII
  // characters, so non-ASCII text passes through unchanged.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return in.makeString(std::move(out), line);
}

Value fFirst(In& in, const Value& v, const Arguments&, int line) {
  // Lists are read directly. Any other value goes through in.items, and an empty sequence gives an
  // undefined value with a message instead of an error.
  if (v.isList()) return v.asList().empty() ? Value::undefined("No first item, sequence was empty.") : v.asList().front();
  List items = in.items(v, line);
  return items.empty() ? Value::undefined("No first item, sequence was empty.") : items.front();
}

Value fLast(In& in, const Value& v, const Arguments&, int line) {
  if (v.isList()) return v.asList().empty() ? Value::undefined("No last item, sequence was empty.") : v.asList().back();
  List items = in.items(v, line);
  return items.empty() ? Value::undefined("No last item, sequence was empty.") : items.back();
}

// Follows Python int(text, base): it strips surrounding whitespace, drops every '_', allows one
// sign, and skips a 0x, 0o or 0b prefix only for the matching base. For example, "-0x80" in base
// 16 gives -128. The magnitude may reach 2^63 only when negative; 0 - magnitude in unsigned
// arithmetic then gives INT64_MIN.
bool parseInt(std::string_view text, int base, std::int64_t& out) {
  std::string s;
  for (char c : pyStrip(text, nullptr, true, true))
    if (c != '_') s.push_back(c);
  if (s.empty()) return false;
  std::size_t p = 0;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    p = 1;
  }
  if (base == 16 && s.size() > p + 1 && s[p] == '0' && (s[p + 1] == 'x' || s[p + 1] == 'X')) p += 2;
  if (base == 8 && s.size() > p + 1 && s[p] == '0' && (s[p + 1] == 'o' || s[p + 1] == 'O')) p += 2;
  if (base == 2 && s.size() > p + 1 && s[p] == '0' && (s[p + 1] == 'b' || s[p + 1] == 'B')) p += 2;
  std::uint64_t magnitude = 0;
  auto r = std::from_chars(s.data() + p, s.data() + s.size(), magnitude, base);
  // Rejects text that is not consumed in full, such as "12a", and text with no digits after the
  // sign or prefix, such as "+" or "0x".
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || p == s.size()) return false;
  if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0)) return false;
  out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return true;
}

bool parseFloat(std::string_view text, double& out) {
  std::string s(pyStrip(text, nullptr, true, true));
  if (s.empty()) return false;
  std::string lower = toLower(s);
  std::string_view body = lower;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // The words inf, infinity and nan are matched without regard to case, with an optional sign,
  // before strtod is reached.
  if (body == "inf" || body == "infinity") {
    out = negative ? -INFINITY : INFINITY;
    return true;
  }
  if (body == "nan") {
    out = NAN;
    return true;
  }
  // Any character outside digits, '.', 'e', signs and '_' is rejected before strtod, so hex floats
  // and other strtod extensions are refused.
  if (body.find_first_not_of("0123456789.e+-_") != std::string_view::npos) return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtod(s.c_str(), &end);
  return end == s.c_str() + s.size();
}

// Tried in order. Integers come back unchanged. Floats are truncated toward zero when finite and
// below 9.2e18 in magnitude, which keeps the cast inside int64. Strings are tried as integers in
// `base` (2 to 36), then as floats, so "3.9" gives 3. Everything else gives the default, or 0.
Value fInt(In& in, const Value& v, const Arguments& a, int line) {
  const Value* d = arg(a, 0, "default");
  Value fallback = d ? *d : Value::integer(0);
  std::int64_t base = argInt(in, a, 1, "base", 10, line);
  if (v.isInt()) return v;
  if (v.isBool()) return Value::integer(v.asInt());
  if (v.isFloat()) {
    double x = v.asDouble();
    if (!std::isfinite(x) || std::fabs(x) >= 9.2e18) return fallback;
    return Value::integer(static_cast<std::int64_t>(x));
  }
  if (v.isString()) {
    std::int64_t i;
    if (base >= 2 && base <= 36 && parseInt(v.asString(), static_cast<int>(base), i)) return Value::integer(i);
    double x;
    if (parseFloat(v.asString(), x) && std::isfinite(x) && std::fabs(x) < 9.2e18)
      return Value::integer(static_cast<std::int64_t>(x));
  }
  return fallback;
}

// Numbers become doubles, and strings go through parseFloat. Anything else gives the default, or
// 0.0.
Value fFloat(In&, const Value& v, const Arguments& a, int) {
  const Value* d = arg(a, 0, "default");
  if (v.isNumber()) return Value::number(v.asDouble());
  double x;
  if (v.isString() && parseFloat(v.asString(), x)) return Value::number(x);
  return d ? *d : Value::number(0.0);
}

// Splits on \n, \r or \r\n and drops the empty piece after a final break. For example, "a\n" gives
// ["a"] and "a\n\nb" gives ["a", "", "b"].
std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' || s[i] == '\r') {
      lines.push_back(s.substr(start, i - start));
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < s.size()) lines.push_back(s.substr(start));
  return lines;
}

Value fIndent(In& in, const Value& v, const Arguments& a, int line) {
  // width may be a string, used as it is, or an integer clamped to 0..65536 spaces. Any other type
  // keeps four spaces.
  std::string indention = "    ";
  if (const Value* w = arg(a, 0, "width")) {
    if (w->isString())
      indention = w->asString();
    else if (w->isInt())
      indention.assign(static_cast<std::size_t>(std::clamp<std::int64_t>(w->asInt(), 0, 1 << 16)), ' ');
  }
  bool first = argBool(a, 1, "first", false);
  bool blank = argBool(a, 2, "blank", false);
  // The added "\n" keeps a trailing newline in the text. For example, "a\nb" gives "a\n    b".
  // Empty lines are indented only with blank=true, and the first line only with first=true.
  std::string s = toStr(in, v, line) + "\n";
  std::vector<std::string_view> lines = splitLines(s);
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) {
      out.push_back('\n');
      if (blank || !lines[i].empty()) out += indention;
    }
    out += lines[i];
    in.charge(0, line);
    if (out.size() > in.options().limits.maxOutputBytes) in.charge(out.size(), line);
  }
  if (first) out = indention + out;
  return in.makeString(std::move(out), line);
}

// Builds a two-item tuple, the shape that items() and dictsort() return for each entry.
Value pair(Value a, Value b) {
  List p;
  p.reserve(2);
  p.push_back(std::move(a));
  p.push_back(std::move(b));
  return Value::tuple(std::move(p));
}

Value fItems(In& in, const Value& v, const Arguments&, int line) {
  // Undefined gives an empty list so that a loop over it does nothing. The pairs follow the dict's
  // iteration order.
  if (v.isUndefined()) return Value::list({});
  if (!v.isDict()) in.fail("items expects a mapping, not " + std::string(v.typeName()), line);
  List out;
  out.reserve(v.asDict().size());
  for (const auto& [k, val] : v.asDict()) out.push_back(pair(Value::string(k), val));
  return in.makeList(std::move(out), line);
}

Value fJoin(In& in, const Value& v, const Arguments& a, int line) {
  const Value* sep = arg(a, 0, "d");
  const Value* attribute = arg(a, 1, "attribute");
  // The separator and any attribute path are rendered with toStr. Items that are already strings
  // are appended without conversion.
  std::string separator = sep ? toStr(in, *sep, line) : std::string();
  std::string out;
  bool firstItem = true;
  for (const Value& item : in.items(v, line)) {
    if (!firstItem) out += separator;
    firstItem = false;
    Value x = attribute ? in.attributePath(item, toStr(in, *attribute, line), line) : item;
    if (x.isString())
      out += x.asString();
    else
      out += toStr(in, x, line);
    if (out.size() > in.options().limits.maxOutputBytes) in.charge(out.size(), line);
  }
  return in.makeString(std::move(out), line);
}

Value fList(In& in, const Value& v, const Arguments&, int line) { return in.makeList(in.items(v, line), line); }

Value fLower(In& in, const Value& v, const Arguments&, int line) { return in.makeString(toLower(toStr(in, v, line)), line); }
Value fUpper(In& in, const Value& v, const Arguments&, int line) { return in.makeString(toUpper(toStr(in, v, line)), line); }
Value fTitle(In& in, const Value& v, const Arguments&, int line) { return in.makeString(titleCase(toStr(in, v, line)), line); }

Value fMap(In& in, const Value& v, const Arguments& a, int line) {
  List out;
  List src = in.items(v, line);
  out.reserve(src.size());
  const Value* attribute = nullptr;
  // Only a keyword attribute= selects attribute mode, and default= replaces only results that are
  // undefined. Otherwise the first positional argument names a filter, and the remaining
  // positionals and all keywords are passed on to it for each item.
  for (const auto& [k, val] : a.keyword)
    if (k == "attribute") attribute = &val;
  if (attribute) {
    const Value* d = nullptr;
    for (const auto& [k, val] : a.keyword)
      if (k == "default") d = &val;
    std::string path = toStr(in, *attribute, line);
    for (const Value& item : src) {
      Value x = in.attributePath(item, path, line);
      out.push_back(x.isUndefined() && d ? *d : std::move(x));
    }
    return in.makeList(std::move(out), line);
  }
  if (a.positional.empty() || !a.positional[0].isString()) in.fail("map expects a filter name or attribute=", line);
  Arguments rest;
  rest.positional.assign(a.positional.begin() + 1, a.positional.end());
  rest.keyword = a.keyword;
  for (const Value& item : src) out.push_back(in.applyFilter(a.positional[0].asString(), item, rest, line));
  return in.makeList(std::move(out), line);
}

// select/reject with a test name, selectattr/rejectattr with an attribute first.
Value selectImpl(In& in, const Value& v, const Arguments& a, int line, bool byAttribute, bool keep) {
  // For selectattr the first positional is the attribute path and the next one the test name. For
  // example, selectattr("a", "eq", 1) tests item.a with eq(1). With no test name, truthiness
  // decides. `keep` picks select (true) or reject (false).
  std::size_t next = 0;
  std::string path;
  if (byAttribute) {
    if (a.positional.empty()) in.fail("selectattr and rejectattr need an attribute", line);
    path = toStr(in, a.positional[0], line);
    next = 1;
  }
  std::string test;
  Arguments rest;
  if (a.positional.size() > next) {
    test = toStr(in, a.positional[next], line);
    rest.positional.assign(a.positional.begin() + static_cast<std::ptrdiff_t>(next) + 1, a.positional.end());
    rest.keyword = a.keyword;
  }
  List out;
  for (const Value& item : in.items(v, line)) {
    Value x = byAttribute ? in.attributePath(item, path, line) : item;
    bool passed = test.empty() ? x.truthy() : in.applyTest(test, x, rest, line);
    if (passed == keep) out.push_back(item);
  }
  return in.makeList(std::move(out), line);
}

Value fSelect(In& in, const Value& v, const Arguments& a, int line) { return selectImpl(in, v, a, line, false, true); }
Value fReject(In& in, const Value& v, const Arguments& a, int line) { return selectImpl(in, v, a, line, false, false); }
Value fSelectAttr(In& in, const Value& v, const Arguments& a, int line) { return selectImpl(in, v, a, line, true, true); }
Value fRejectAttr(In& in, const Value& v, const Arguments& a, int line) { return selectImpl(in, v, a, line, true, false); }

// Key used by sort, unique, min and max.
Value sortKey(In& in, const Value& item, const std::string* attribute, bool caseSensitive, int line) {
  // Looks up the attribute path when one is given. Case-insensitive mode lowercases only strings;
  // other keys are returned unchanged.
  Value x = attribute ? in.attributePath(item, *attribute, line) : item;
  if (!caseSensitive && x.isString()) return Value::string(toLower(x.asString()));
  return x;
}

Value fSort(In& in, const Value& v, const Arguments& a, int line) {
  // Positional order is reverse, case_sensitive, attribute.
  bool reverse = argBool(a, 0, "reverse", false);
  bool caseSensitive = argBool(a, 1, "case_sensitive", false);
  const Value* attr = arg(a, 2, "attribute");
  std::string attribute = attr ? toStr(in, *attr, line) : std::string();
  List src = in.items(v, line);
  std::vector<std::pair<Value, std::size_t>> keyed;
  keyed.reserve(src.size());
  // Each key is computed once and paired with its item's index, so the comparator never looks up
  // attributes again.
  for (std::size_t i = 0; i < src.size(); ++i)
    keyed.emplace_back(sortKey(in, src[i], attr ? &attribute : nullptr, caseSensitive, line), i);
  // Reverse order swaps the operands instead of reversing the result, so items with equal keys
  // keep their original order in both directions.
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& x, const auto& y) {
    return reverse ? in.compare(y.first, x.first, line) < 0 : in.compare(x.first, y.first, line) < 0;
  });
  List out;
  out.reserve(src.size());
  for (const auto& k : keyed) out.push_back(src[k.second]);
  return in.makeList(std::move(out), line);
}

Value fDictSort(In& in, const Value& v, const Arguments& a, int line) {
  if (!v.isDict()) in.fail("dictsort expects a mapping", line);
  bool caseSensitive = argBool(a, 0, "case_sensitive", false);
  const Value* by = arg(a, 1, "by");
  // Sorting is by key unless by is exactly "value". The key or value is taken from slot 0 or 1 of
  // each pair, and its sort key is rebuilt on every comparison.
  bool byValue = by && by->isString() && by->asString() == "value";
  bool reverse = argBool(a, 2, "reverse", false);
  List out;
  for (const auto& [k, val] : v.asDict()) out.push_back(pair(Value::string(k), val));
  std::stable_sort(out.begin(), out.end(), [&](const Value& x, const Value& y) {
    Value kx = sortKey(in, x.asList()[byValue ? 1 : 0], nullptr, caseSensitive, line);
    Value ky = sortKey(in, y.asList()[byValue ? 1 : 0], nullptr, caseSensitive, line);
    return reverse ? in.compare(ky, kx, line) < 0 : in.compare(kx, ky, line) < 0;
  });
  return in.makeList(std::move(out), line);
}

Value fUnique(In& in, const Value& v, const Arguments& a, int line) {
  bool caseSensitive = argBool(a, 0, "case_sensitive", false);
  const Value* attr = arg(a, 1, "attribute");
  std::string attribute = attr ? toStr(in, *attr, line) : std::string();
  // Strings and integers are hashed; other keys are compared one by one.
  List out, seen;
  std::unordered_set<std::string> strings;
  std::unordered_set<std::int64_t> integers;
  for (const Value& item : in.items(v, line)) {
    Value key = sortKey(in, item, attr ? &attribute : nullptr, caseSensitive, line);
    bool fresh;
    if (key.isString()) {
      fresh = strings.insert(key.asString()).second;
    } else if (key.isInt() || key.isBool()) {
      fresh = integers.insert(key.asInt()).second;
    } else {
      // Keys that are neither strings nor integers are compared with every earlier one. The
      // charged work grows with the number of keys already seen.
      in.chargeWork(seen.size() * sizeof(Value), line);
      fresh = true;
      for (const Value& s : seen)
        if (in.equal(s, key, line)) fresh = false;
      if (fresh) seen.push_back(std::move(key));
    }
    if (fresh) out.push_back(item);
  }
  return in.makeList(std::move(out), line);
}

Value minMax(In& in, const Value& v, const Arguments& a, int line, bool wantMax) {
  bool caseSensitive = argBool(a, 0, "case_sensitive", false);
  const Value* attr = arg(a, 1, "attribute");
  std::string attribute = attr ? toStr(in, *attr, line) : std::string();
  List src = in.items(v, line);
  if (src.empty()) return Value::undefined(wantMax ? "No aggregated item, sequence was empty." : "No aggregated item, sequence was empty.");
  // Strict comparisons keep the earliest item among equal keys. The item itself is returned, not
  // its key.
  std::size_t best = 0;
  Value bestKey = sortKey(in, src[0], attr ? &attribute : nullptr, caseSensitive, line);
  for (std::size_t i = 1; i < src.size(); ++i) {
    Value key = sortKey(in, src[i], attr ? &attribute : nullptr, caseSensitive, line);
    int c = in.compare(key, bestKey, line);
    if (wantMax ? c > 0 : c < 0) {
      best = i;
      bestKey = std::move(key);
    }
  }
  return src[best];
}

Value fMin(In& in, const Value& v, const Arguments& a, int line) { return minMax(in, v, a, line, false); }
Value fMax(In& in, const Value& v, const Arguments& a, int line) { return minMax(in, v, a, line, true); }

Value fSum(In& in, const Value& v, const Arguments& a, int line) {
  const Value* attr = arg(a, 0, "attribute");
  const Value* start = arg(a, 1, "start");
  std::string attribute = attr ? toStr(in, *attr, line) : std::string();
  // The total stays an integer until the start value or an item is a float, then continues as a
  // double. For example, [1, 2.5] gives 3.5. Integer addition that overflows is an error.
  bool isFloat = start && start->isFloat();
  std::int64_t total = start && !isFloat ? start->asInt() : 0;
  double ftotal = start ? start->asDouble() : 0.0;
  for (const Value& item : in.items(v, line)) {
    Value x = attr ? in.attributePath(item, attribute, line) : item;
    if (!x.isNumber()) in.fail("unsupported operand type(s) for +: 'int' and '" + std::string(x.typeName()) + "'", line);
    if (x.isFloat() && !isFloat) {
      isFloat = true;
      ftotal = static_cast<double>(total);
    }
    if (isFloat) {
      ftotal += x.asDouble();
    } else if (__builtin_add_overflow(total, x.asInt(), &total)) {
      in.fail("integer overflow", line);
    }
  }
  return isFloat ? Value::number(ftotal) : Value::integer(total);
}

Value fReplace(In& in, const Value& v, const Arguments& a, int line);
Value fReverse(In& in, const Value& v, const Arguments&, int line) {
  if (v.isString()) {
    const std::string& s = v.asString();
    std::vector<std::size_t> offsets = codePointOffsets(s);
    std::string out;
    out.reserve(s.size());
    // offsets has one more entry than there are code points, so this copies whole code points from
    // the last to the first and never splits a UTF-8 sequence.
    for (std::size_t i = offsets.size() - 1; i > 0; --i) out.append(s, offsets[i - 1], offsets[i] - offsets[i - 1]);
    return in.makeString(std::move(out), line);
  }
  List items = in.items(v, line);
  std::reverse(items.begin(), items.end());
  return in.makeList(std::move(items), line);
}

Value fRound(In& in, const Value& v, const Arguments& a, int line) {
  std::int64_t precision = argInt(in, a, 0, "precision", 0, line);
  const Value* m = arg(a, 1, "method");
  std::string method = m ? toStr(in, *m, line) : "common";
  if (method != "common" && method != "ceil" && method != "floor")
    in.fail("method must be 'common', 'ceil' or 'floor'", line);
  if (!v.isNumber()) in.fail("round expects a number, not " + std::string(v.typeName()), line);
  // Integers with the default method stay integers. A non-negative precision returns the value
  // unchanged.
  if (method == "common" && !v.isFloat()) {
    // Integers stay integers; a negative precision rounds to tens, hundreds, ... ties to even.
    std::int64_t x = v.asInt();
    if (precision >= 0) return Value::integer(x);
    if (precision < -18) return Value::integer(0);
    std::int64_t m = 1;
    for (std::int64_t i = 0; i < -precision; ++i) m *= 10;
    // Floor division with ties to even. For example, at precision -1, 25 gives q=2, r=5, a tie
    // with q even, so 20; 35 rounds to 40; for -25, r=-5 is normalised to r=5 and q=-3, which is
    // odd, so q becomes -2 and the result is -20.
    std::int64_t q = x / m, r = x % m;
    if (r < 0) {
      r += m;
      --q;
    }
    if (2 * r > m || (2 * r == m && (q % 2 != 0))) ++q;
    std::int64_t out;
    if (__builtin_mul_overflow(q, m, &out)) in.fail("integer overflow", line);
    return Value::integer(out);
  }
  double x = v.asDouble();
  precision = std::clamp<std::int64_t>(precision, -308, 308);
  if (method == "common") {
    if (!std::isfinite(x)) return Value::number(x);
    if (precision >= 0) {
      // Correctly rounded to nearest, ties to even, as Python's round.
      char buf[400];
      // printf's %.*f rounds the decimal expansion to the nearest value with ties to even, and
      // strtod reads that text back into a double.
      std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(precision), x);
      return Value::number(std::strtod(buf, nullptr));
    }
    double scale = std::pow(10.0, static_cast<double>(-precision));
    // For negative precision, nearbyint under the default rounding mode breaks ties to even. For
    // example, round(25.0, -1) divides to 2.5, rounds to 2 and gives 20.0.
    return Value::number(std::nearbyint(x / scale) * scale);
  }
  double scale = std::pow(10.0, static_cast<double>(precision));
  // ceil and floor work on the scaled value. For example, 2.341 with precision 2 and ceil gives
  // 234.1, then 235, then 2.35.
  double r = method == "ceil" ? std::ceil(x * scale) : std::floor(x * scale);
  return Value::number(r / scale);
}

Value fBatch(In& in, const Value& v, const Arguments& a, int line) {
  // Items are grouped into lists of `count`. The last, short group is padded with fill_with only
  // if that argument was given.
  std::int64_t count = argInt(in, a, 0, "linecount", 0, line);
  if (count <= 0) in.fail("batch needs a positive line count", line);
  const Value* fill = arg(a, 1, "fill_with");
  List out, current;
  for (const Value& item : in.items(v, line)) {
    current.push_back(item);
    if (static_cast<std::int64_t>(current.size()) == count) {
      out.push_back(Value::list(std::move(current)));
      current.clear();
    }
  }
  if (!current.empty()) {
    while (fill && static_cast<std::int64_t>(current.size()) < count) current.push_back(*fill);
    out.push_back(Value::list(std::move(current)));
  }
  return in.makeList(std::move(out), line);
}

Value fCenter(In& in, const Value& v, const Arguments& a, int line) {
  std::string s = toStr(in, v, line);
  std::int64_t width = std::min<std::int64_t>(argInt(in, a, 0, "width", 80, line), 1 << 20);
  auto n = static_cast<std::int64_t>(codePointCount(s));
  if (width <= n) return Value::string(std::move(s));
  // str.center: the odd space goes left only when the width is odd.
  std::int64_t margin = width - n;
  // Follows str.center: the odd space goes on the left only when the width is odd. For example,
  // "abc" at width 8 has margin 5 and left 2, while "abcd" at width 9 has margin 5 and left 3.
  std::int64_t left = margin / 2 + (margin & width & 1);
  std::string out(static_cast<std::size_t>(left), ' ');
  out += s;
  out.append(static_cast<std::size_t>(margin - left), ' ');
  return in.makeString(std::move(out), line);
}

Value fTruncate(In& in, const Value& v, const Arguments& a, int line) {
  std::string s = toStr(in, v, line);
  std::int64_t length = argInt(in, a, 0, "length", 255, line);
  bool killwords = argBool(a, 1, "killwords", false);
  const Value* endArg = arg(a, 2, "end");
  std::string end = endArg ? toStr(in, *endArg, line) : "...";
  std::int64_t leeway = argInt(in, a, 3, "leeway", 5, line);
  auto endLength = static_cast<std::int64_t>(codePointCount(end));
  // length includes the end marker. The text passes unchanged while it has at most length + leeway
  // code points.
  if (length < endLength || leeway < 0) in.fail("truncate needs length >= len(end) and leeway >= 0", line);
  std::vector<std::size_t> offsets = codePointOffsets(s);
  auto n = static_cast<std::int64_t>(offsets.size() - 1);
  if (n <= length + leeway) return Value::string(std::move(s));
  // Keeps length - len(end) code points, then cuts back to the last space unless killwords is set.
  // For example, "hello world foo bar" with length 10 keeps "hello w", cuts it to "hello" and
  // returns "hello...".
  std::string head = s.substr(0, offsets[static_cast<std::size_t>(length - endLength)]);
  if (!killwords) {
    std::size_t space = head.rfind(' ');
    if (space != std::string::npos) head.resize(space);
  }
  return in.makeString(head + end, line);
}

Value fFormat(In& in, const Value& v, const Arguments& a, int line) {
  if (!a.positional.empty() && !a.keyword.empty())
    in.fail("format takes either positional or keyword arguments, not both", line);
  // Keyword arguments become a dict for %(name)s specifiers. Positional arguments become a tuple.
  Value args;
  if (!a.keyword.empty()) {
    Dict d;
    for (const auto& [k, val] : a.keyword) d.set(k, val);
    args = Value::dict(std::move(d));
  } else {
    args = Value::tuple(a.positional);
  }
  return in.makeString(percentFormat(in, toStr(in, v, line), args, line), line);
}

// No autoescaping is done, so marking a value safe leaves it as it is.
Value fSafe(In&, const Value& v, const Arguments&, int) { return v; }
Value fString(In& in, const Value& v, const Arguments&, int line) {
  return v.isString() ? v : in.makeString(toStr(in, v, line), line);
}

Value fToJson(In& in, const Value& v, const Arguments& a, int line) {
  JsonOptions o;
  // Positional order of the chat-template renderer's tojson: ensure_ascii, indent, separators, sort_keys.
  if (const Value* indent = arg(a, 1, "indent"); indent && !indent->isNone()) {
    if (indent->isString())
      o.indent = indent->asString();
    else if (indent->isInt())
      o.indent = std::string(static_cast<std::size_t>(std::clamp<std::int64_t>(indent->asInt(), 0, 64)), ' ');
    else
      in.fail("indent must be an integer or a string", line);
    o.itemSeparator = ",";
  }
  o.ensureAscii = argBool(a, 0, "ensure_ascii", false);
  o.sortKeys = argBool(a, 3, "sort_keys", false);
  if (const Value* seps = arg(a, 2, "separators"); seps && !seps->isNone()) {
    if (!seps->isList() || seps->asList().size() != 2 || !seps->asList()[0].isString() || !seps->asList()[1].isString())
      in.fail("separators must be a pair of strings", line);
    o.itemSeparator = seps->asList()[0].asString();
    o.keySeparator = seps->asList()[1].asString();
  }
  if (v.isUndefined()) in.failUndefined(v, line);
  std::string out;
  try {
    appendJson(out, v, o);
  } catch (const std::invalid_argument& e) {
    in.fail(e.what(), line);
  }
  return in.makeString(std::move(out), line);
}

Value fTrim(In& in, const Value& v, const Arguments& a, int line) {
  std::string s = toStr(in, v, line);
  const Value* chars = arg(a, 0, "chars");
  // Without chars, or with None, pyStrip receives null and removes white space. Otherwise it
  // removes any of the given characters from both ends.
  std::string set = chars && !chars->isNone() ? toStr(in, *chars, line) : std::string();
  return Value::string(std::string(pyStrip(s, chars && !chars->isNone() ? &set : nullptr, true, true)));
}

Value fWordCount(In& in, const Value& v, const Arguments&, int line) {
  std::string s = toStr(in, v, line);
  std::int64_t n = 0;
  bool inWord = false;
  // decodeUtf8 advances pos by one code point, and each move from a non-word to a word character
  // starts a new word.
  for (std::size_t pos = 0; pos < s.size();) {
    bool w = isWordChar(decodeUtf8(s, pos));
    if (w && !inWord) ++n;
    inWord = w;
  }
  return Value::integer(n);
}

// ---- string methods ----

std::string replaceImpl(In& in, const std::string& s, const std::string& from, const std::string& to,
                        std::int64_t count, int line) {
  std::string out;
  // An empty `from` inserts `to` before each code point and at the end, up to count times. For
  // example, "ab" gives "-a-b-" with count -1 and "-a-b" with count 2.
  if (from.empty()) {
    std::int64_t done = 0;
    for (std::size_t pos = 0; pos <= s.size();) {
      if (count < 0 || done < count) {
        out += to;
        ++done;
      }
      if (pos == s.size()) break;
      std::size_t start = pos;
      decodeUtf8(s, pos);
      out.append(s, start, pos - start);
      if (out.size() > in.options().limits.maxOutputBytes) in.charge(out.size(), line);
    }
    return out;
  }
  std::size_t pos = 0;
  std::int64_t done = 0;
  for (;;) {
    // A negative count means no limit. When the count is used up, no more searching is done and
    // the rest is copied whole. For example, "aaa" with "a", "b", 2 gives "bba".
    std::size_t at = count >= 0 && done >= count ? std::string::npos : s.find(from, pos);
    if (at == std::string::npos) {
      out.append(s, pos, std::string::npos);
      break;
    }
    out.append(s, pos, at - pos);
    out += to;
    ++done;
    pos = at + from.size();
    if (out.size() > in.options().limits.maxOutputBytes) in.charge(out.size(), line);
  }
  return out;
}

Value fReplace(In& in, const Value& v, const Arguments& a, int line) {
  const Value* from = arg(a, 0, "old");
  const Value* to = arg(a, 1, "new");
  if (!from || !to) in.fail("replace needs the old and the new text", line);
  std::int64_t count = argInt(in, a, 2, "count", -1, line);
  // As a filter, the text and both arguments are converted with toStr, whereas the str.replace
  // method requires strings.
  return in.makeString(replaceImpl(in, toStr(in, v, line), toStr(in, *from, line), toStr(in, *to, line), count, line),
                       line);
}

List pySplit(In& in, const std::string& s, const Value* sepArg, std::int64_t maxsplit, bool fromRight, int line) {
  List out;
  auto add = [&](std::string_view piece) { out.push_back(Value::string(std::string(piece))); };
  if (!sepArg || sepArg->isNone()) {
    // Runs of white space separate; empty pieces are dropped.
    std::vector<std::pair<std::size_t, std::size_t>> words;
    for (std::size_t pos = 0; pos < s.size();) {
      std::size_t start = pos;
      char32_t c = decodeUtf8(s, pos);
      if (isPyWhitespace(c)) continue;
      std::size_t end = pos;
      while (pos < s.size()) {
        std::size_t p = pos;
        if (isPyWhitespace(decodeUtf8(s, p))) break;
        pos = p;
        end = p;
      }
      words.emplace_back(start, end);
    }
    // With whitespace separation, the remainder keeps its inner and trailing white space. For
    // example, "a b  c".split(None, 1) gives ["a", "b  c"], and rsplit(None, 1) keeps the text up
    // to the end of the second-to-last word, giving ["a b", "c"].
    if (maxsplit < 0 || static_cast<std::size_t>(maxsplit) + 1 >= words.size()) {
      for (auto [b, e] : words) add(std::string_view(s).substr(b, e - b));
    } else if (!fromRight) {
      for (std::size_t i = 0; i < static_cast<std::size_t>(maxsplit); ++i)
        add(std::string_view(s).substr(words[i].first, words[i].second - words[i].first));
      std::size_t b = words[static_cast<std::size_t>(maxsplit)].first;
      add(std::string_view(s).substr(b));
    } else {
      std::size_t keep = words.size() - static_cast<std::size_t>(maxsplit);
      add(std::string_view(s).substr(0, words[keep - 1].second));
      for (std::size_t i = keep; i < words.size(); ++i)
        add(std::string_view(s).substr(words[i].first, words[i].second - words[i].first));
    }
  } else {
    const std::string& sep = needString(in, *sepArg, "split", line);
    if (sep.empty()) in.fail("empty separator", line);
    std::vector<std::size_t> cuts;
    // Cuts do not overlap. maxsplit keeps the leftmost cuts, or the rightmost ones for rsplit. For
    // example, "a,b,c".rsplit(",", 1) keeps only the second comma and gives ["a,b", "c"].
    for (std::size_t at = s.find(sep); at != std::string::npos; at = s.find(sep, at + sep.size())) cuts.push_back(at);
    std::size_t n = cuts.size();
    if (maxsplit >= 0 && static_cast<std::size_t>(maxsplit) < n) {
      if (fromRight)
        cuts.erase(cuts.begin(), cuts.begin() + static_cast<std::ptrdiff_t>(n - static_cast<std::size_t>(maxsplit)));
      else
        cuts.resize(static_cast<std::size_t>(maxsplit));
    }
    std::size_t pos = 0;
    for (std::size_t at : cuts) {
      add(std::string_view(s).substr(pos, at - pos));
      pos = at + sep.size();
    }
    add(std::string_view(s).substr(pos));
  }
  // Charges the list entries plus the copied bytes.
  in.charge(out.size() * sizeof(Value) + s.size(), line);
  return out;
}

bool affix(In& in, const std::string& s, const Arguments& a, bool prefix, int line) {
  const Value* p = arg(a, 0, "prefix");
  if (!p) in.fail(prefix ? "startswith needs a prefix" : "endswith needs a suffix", line);
  if (a.positional.size() > 1) in.fail("startswith and endswith take no start or end here", line);
  auto test = [&](const Value& x) {
    const std::string& t = needString(in, x, prefix ? "startswith" : "endswith", line);
    if (t.size() > s.size()) return false;
    return prefix ? s.compare(0, t.size(), t) == 0 : s.compare(s.size() - t.size(), t.size(), t) == 0;
  };
  // A list value checks each candidate and succeeds on the first match. Each candidate must be a
  // string.
  if (p->isList()) {
    for (const Value& x : p->asList())
      if (test(x)) return true;
    return false;
  }
  return test(*p);
}

bool casedAs(const std::string& s, bool lower);

bool allCodePoints(const std::string& s, bool (*pred)(char32_t)) {
  // An empty string returns false, as Python's isdigit and similar methods do.
  if (s.empty()) return false;
  for (std::size_t pos = 0; pos < s.size();)
    if (!pred(decodeUtf8(s, pos))) return false;
  return true;
}

// Returns false for an unknown name so that the caller can handle the missing method. Known names
// store their result in r.
bool stringMethod(In& in, const std::string& s, std::string_view name, const Arguments& a, int line, Value& r) {
  // Every method reads the string at most a few times.
  in.chargeWork(s.size(), line);
  auto strip = [&](bool left, bool right) {
    const Value* chars = arg(a, 0, "chars");
    std::string set = chars && !chars->isNone() ? needString(in, *chars, name, line) : std::string();
    r = Value::string(std::string(pyStrip(s, chars && !chars->isNone() ? &set : nullptr, left, right)));
  };
  if (name == "strip") {
    strip(true, true);
  } else if (name == "lstrip") {
    strip(true, false);
  } else if (name == "rstrip") {
    strip(false, true);
  } else if (name == "split" || name == "rsplit") {
    r = Value::list(pySplit(in, s, arg(a, 0, "sep"), argInt(in, a, 1, "maxsplit", -1, line), name == "rsplit", line));
  } else if (name == "splitlines") {
    List out;
    for (std::string_view l : splitLines(s)) out.push_back(Value::string(std::string(l)));
    r = in.makeList(std::move(out), line);
  } else if (name == "startswith") {
    r = Value::boolean(affix(in, s, a, true, line));
  } else if (name == "endswith") {
    r = Value::boolean(affix(in, s, a, false, line));
  } else if (name == "upper") {
    r = in.makeString(toUpper(s), line);
  } else if (name == "lower") {
    r = in.makeString(toLower(s), line);
  } else if (name == "capitalize") {
    r = in.makeString(capitalize(s), line);
  } else if (name == "title") {
    // Python's str.title: a letter after a non-letter starts a word.
    std::string out;
    // A letter after a non-letter is uppercased, and later letters are lowercased. For example,
    // "hello world's" gives "Hello World'S".
    bool previousCased = false;
    for (std::size_t pos = 0; pos < s.size();) {
      std::size_t start = pos;
      char32_t c = decodeUtf8(s, pos);
      std::string_view piece = std::string_view(s).substr(start, pos - start);
      bool cased = u_isalpha(static_cast<UChar32>(c)) != 0;
      out += cased ? (previousCased ? toLower(piece) : toUpper(piece)) : std::string(piece);
      previousCased = cased;
    }
    r = in.makeString(std::move(out), line);
  } else if (name == "replace") {
    const Value* from = arg(a, 0, "old");
    const Value* to = arg(a, 1, "new");
    if (!from || !to) in.fail("replace needs the old and the new text", line);
    r = in.makeString(replaceImpl(in, s, needString(in, *from, name, line), needString(in, *to, name, line),
                                  argInt(in, a, 2, "count", -1, line), line),
                      line);
  } else if (name == "find" || name == "rfind" || name == "index" || name == "rindex") {
    const Value* sub = arg(a, 0, "sub");
    if (!sub) in.fail(std::string(name) + " needs a substring", line);
    const std::string& t = needString(in, *sub, name, line);
    std::size_t at = name[0] == 'r' ? s.rfind(t) : s.find(t);
    if (at == std::string::npos) {
      if (name == "index" || name == "rindex") in.fail("substring not found", line);
      r = Value::integer(-1);
    } else {
      // The byte position of the match is converted to a code point index. For example, "l" in
      // "héllo" is at byte 3 and is reported as 2.
      r = Value::integer(static_cast<std::int64_t>(codePointCount(std::string_view(s).substr(0, at))));
    }
  } else if (name == "count") {
    const Value* sub = arg(a, 0, "sub");
    if (!sub) in.fail("count needs a substring", line);
    const std::string& t = needString(in, *sub, name, line);
    std::int64_t n = 0;
    if (t.empty()) {
      // An empty substring matches at every code point boundary, which is the code point count
      // plus one. Other matches are counted without overlap.
      n = static_cast<std::int64_t>(codePointCount(s)) + 1;
    } else {
      for (std::size_t at = s.find(t); at != std::string::npos; at = s.find(t, at + t.size())) ++n;
    }
    r = Value::integer(n);
  } else if (name == "join") {
    const Value* items = arg(a, 0, "iterable");
    if (!items) in.fail("join needs an iterable", line);
    std::string out;
    bool first = true;
    for (const Value& item : in.items(*items, line)) {
      if (!first) out += s;
      first = false;
      // Every item must already be a string. Unlike the join filter, no conversion is done.
      out += needString(in, item, "join", line);
      if (out.size() > in.options().limits.maxOutputBytes) in.charge(out.size(), line);
    }
    r = in.makeString(std::move(out), line);
  } else if (name == "isdigit") {
    r = Value::boolean(allCodePoints(s, [](char32_t c) { return u_isdigit(static_cast<UChar32>(c)) != 0; }));
  } else if (name == "isalpha") {
    r = Value::boolean(allCodePoints(s, [](char32_t c) { return u_isalpha(static_cast<UChar32>(c)) != 0; }));
  } else if (name == "isalnum") {
    r = Value::boolean(allCodePoints(s, [](char32_t c) { return u_isalnum(static_cast<UChar32>(c)) != 0; }));
  } else if (name == "isspace") {
    r = Value::boolean(allCodePoints(s, isPyWhitespace));
  } else if (name == "islower" || name == "isupper") {
    r = Value::boolean(casedAs(s, name == "islower"));
  } else {
    return false;
  }
  return true;
}

bool dictMethod(In& in, const Value& d, std::string_view name, const Arguments& a, int line, Value& r) {
  const Dict& dict = d.asDict();
  if (name == "get") {
    const Value* key = arg(a, 0, "key");
    const Value* fallback = arg(a, 1, "default");
    if (!key) in.fail("get needs a key", line);
    // Only string keys can match. Other keys give the default, or none.
    const Value* found = key->isString() ? dict.find(key->asString()) : nullptr;
    r = found ? *found : fallback ? *fallback : Value::none();
  } else if (name == "items") {
    r = fItems(in, d, a, line);
  } else if (name == "keys") {
    r = in.makeList(in.items(d, line), line);
  } else if (name == "values") {
    List out;
    out.reserve(dict.size());
    for (const auto& e : dict) out.push_back(e.second);
    r = in.makeList(std::move(out), line);
  } else {
    return false;
  }
  return true;
}

bool listMethod(In& in, const Value& l, std::string_view name, const Arguments& a, int line, Value& r) {
  const List& items = l.asList();
  if (name == "count" || name == "index") {
    const Value* x = arg(a, 0, "value");
    if (!x) in.fail(std::string(name) + " needs a value", line);
    std::int64_t n = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!in.equal(items[i], *x, line)) continue;
      // index returns the first equal position, while count scans the whole list.
      if (name == "index") {
        r = Value::integer(static_cast<std::int64_t>(i));
        return true;
      }
      ++n;
    }
    if (name == "index") in.fail(x->repr() + " is not in list", line);
    r = Value::integer(n);
    return true;
  }
  // Methods that would change the list fail with a clear message instead of returning false, so
  // they are not treated as missing attributes.
  if (name == "append" || name == "extend" || name == "insert" || name == "pop" || name == "remove" ||
      name == "clear" || name == "sort" || name == "reverse")
    in.fail("lists cannot be changed in a template ('" + std::string(name) + "')", line);
  return false;
}

// ---- tests ----

bool tDefined(In&, const Value& v, const Arguments&, int) { return !v.isUndefined(); }
bool tUndefined(In&, const Value& v, const Arguments&, int) { return v.isUndefined(); }
bool tNone(In&, const Value& v, const Arguments&, int) { return v.isNone(); }
bool tBoolean(In&, const Value& v, const Arguments&, int) { return v.isBool(); }
bool tTrue(In&, const Value& v, const Arguments&, int) { return v.isBool() && v.asBool(); }
bool tFalse(In&, const Value& v, const Arguments&, int) { return v.isBool() && !v.asBool(); }
bool tString(In&, const Value& v, const Arguments&, int) { return v.isString(); }
bool tMapping(In&, const Value& v, const Arguments&, int) { return v.isDict(); }
bool tNumber(In&, const Value& v, const Arguments&, int) { return v.isNumber(); }
bool tInteger(In&, const Value& v, const Arguments&, int) { return v.isInt(); }
bool tFloat(In&, const Value& v, const Arguments&, int) { return v.isFloat(); }
// An undefined value counts as callable, as Jinja2's Undefined does (calling it fails).
bool tCallable(In&, const Value& v, const Arguments&, int) { return v.isCallable() || v.isUndefined(); }
bool tIterable(In&, const Value& v, const Arguments&, int) {
  // Undefined counts as iterable here but not as a sequence below.
  return v.isString() || v.isList() || v.isDict() || v.isUndefined();
}
bool tSequence(In&, const Value& v, const Arguments&, int) { return v.isString() || v.isList() || v.isDict(); }
// Values are never marked as escaped, so this test is always false.
bool tEscaped(In&, const Value&, const Arguments&, int) { return false; }

std::int64_t needInt(In& in, const Value& v, int line) {
  if (v.isUndefined()) in.failUndefined(v, line);
  if (!v.isInt() && !v.isBool()) in.fail("expected an integer, not " + std::string(v.typeName()), line);
  return v.asInt();
}

bool tOdd(In& in, const Value& v, const Arguments&, int line) { return needInt(in, v, line) % 2 != 0; }
bool tEven(In& in, const Value& v, const Arguments&, int line) { return needInt(in, v, line) % 2 == 0; }
bool tDivisibleBy(In& in, const Value& v, const Arguments& a, int line) {
  const Value* n = arg(a, 0, "num");
  if (!n) in.fail("divisibleby needs a number", line);
  std::int64_t d = needInt(in, *n, line);
  if (d == 0) in.fail("integer division or modulo by zero", line);
  // A divisor of -1 always divides and returns early, before INT64_MIN % -1 is computed.
  return d == -1 || needInt(in, v, line) % d == 0;
}

// The compare-with value is the first positional argument or the keyword other. Without one, this
// is an error.
const Value& other(In& in, const Arguments& a, int line) {
  const Value* o = arg(a, 0, "other");
  if (!o) in.fail("the comparison test needs a value to compare with", line);
  return *o;
}
bool tEq(In& in, const Value& v, const Arguments& a, int line) { return in.equal(v, other(in, a, line), line); }
bool tNe(In& in, const Value& v, const Arguments& a, int line) { return !in.equal(v, other(in, a, line), line); }
bool tLt(In& in, const Value& v, const Arguments& a, int line) { return in.compare(v, other(in, a, line), line) < 0; }
bool tLe(In& in, const Value& v, const Arguments& a, int line) { return in.compare(v, other(in, a, line), line) <= 0; }
bool tGt(In& in, const Value& v, const Arguments& a, int line) { return in.compare(v, other(in, a, line), line) > 0; }
bool tGe(In& in, const Value& v, const Arguments& a, int line) { return in.compare(v, other(in, a, line), line) >= 0; }
bool tIn(In& in, const Value& v, const Arguments& a, int line) {
  const Value* seq = arg(a, 0, "seq");
  if (!seq) in.fail("the in test needs a container", line);
  return in.contains(*seq, v, line);
}
bool tSameAs(In& in, const Value& v, const Arguments& a, int line) {
  const Value& o = other(in, a, line);
  // Different kinds are never the same. Integers and booleans compare by value. Strings, lists and
  // dicts compare by the address of the object each Value holds, so two equal but separate lists
  // are not the same.
  if (v.kind() != o.kind()) return false;
  switch (v.kind()) {
    case Value::Kind::None:
    case Value::Kind::Undefined: return true;
    case Value::Kind::Bool:
    case Value::Kind::Int: return v.asInt() == o.asInt();
    case Value::Kind::String: return &v.asString() == &o.asString();
    case Value::Kind::List: return &v.asList() == &o.asList();
    case Value::Kind::Dict: return &v.asDict() == &o.asDict();
    default: return in.equal(v, o, line);
  }
}
// str.islower()/isupper(): some cased letter, and every cased letter of that case.
bool casedAs(const std::string& s, bool lower) {
  // Titlecase letters count as upper. Characters that are not cased are ignored, so "ab1" is
  // lower, but "123" is neither lower nor upper.
  bool cased = false;
  for (std::size_t pos = 0; pos < s.size();) {
    auto c = static_cast<UChar32>(decodeUtf8(s, pos));
    if (u_islower(c)) {
      cased = true;
      if (!lower) return false;
    } else if (u_isupper(c) || u_istitle(c)) {
      cased = true;
      if (lower) return false;
    }
  }
  return cased;
}
bool tLower(In& in, const Value& v, const Arguments&, int line) { return casedAs(toStr(in, v, line), true); }
bool tUpper(In& in, const Value& v, const Arguments&, int line) { return casedAs(toStr(in, v, line), false); }

// ---- globals ----

using GlobalFn = Value (*)(In&, const Arguments&);

// Wraps a GlobalFn as a template Callable. The context must be an Interpreter, otherwise the call
// throws. name_ only views the name string and does not own it.
class Builtin final : public Callable {
 public:
  Builtin(std::string_view name, GlobalFn fn) : name_(name), fn_(fn) {}
  std::string_view name() const override { return name_; }
  Value call(const Arguments& args, CallContext& context) const override {
    auto* in = dynamic_cast<In*>(&context);
    if (!in) throw std::invalid_argument("called outside a render");
    return fn_(*in, args);
  }

 private:
  std::string_view name_;
  GlobalFn fn_;
};

// The line of a built-in call is added by the caller's error handling.
constexpr int kNoLine = 0;

Value gRange(In& in, const Arguments& a) {
  std::int64_t start = 0, stop = 0, step = 1;
  std::vector<std::int64_t> n;
  for (const Value& v : a.positional) n.push_back(needInt(in, v, kNoLine));
  if (n.size() == 1) {
    stop = n[0];
  } else if (n.size() == 2 || n.size() == 3) {
    start = n[0];
    stop = n[1];
    if (n.size() == 3) step = n[2];
  } else {
    throw std::invalid_argument("range expects 1 to 3 integer arguments");
  }
  if (step == 0) throw std::invalid_argument("range() arg 3 must not be zero");
  // The count is computed in long double so that stop - start cannot overflow int64, then rounded
  // up. For example, range(0, 10, 3) gives 10/3, rounded up to 4 items: 0, 3, 6, 9.
  long double count = step > 0 ? (static_cast<long double>(stop) - start) / step : (static_cast<long double>(start) - stop) / -step;
  count = std::ceil(std::max<long double>(count, 0));
  // The size limit is checked before any memory is reserved.
  if (count > static_cast<long double>(in.options().limits.maxLoopIterations))
    throw TemplateLimitError("range of more than " + std::to_string(in.options().limits.maxLoopIterations) + " items", kNoLine);
  List out;
  out.reserve(static_cast<std::size_t>(count));
  for (std::int64_t i = start; step > 0 ? i < stop : i > stop; i += step) {
    out.push_back(Value::integer(i));
    // __builtin_add_overflow stores i + step and stops the loop if that overflows. Otherwise the
    // subtraction undoes it, so that the for statement's own i += step moves exactly one step.
    if (__builtin_add_overflow(i, step, &i)) break;
    i -= step;
  }
  return in.makeList(std::move(out), kNoLine);
}

Value gNamespace(In& in, const Arguments& a) {
  // Entries from mapping arguments are set first, then keywords, so a keyword is applied after a
  // mapping entry with the same name.
  auto ns = std::make_shared<Namespace>(in.owner());
  for (const Value& v : a.positional) {
    if (!v.isDict()) throw std::invalid_argument("namespace() takes a mapping or keyword arguments");
    for (const auto& [k, val] : v.asDict()) ns->attributes().set(k, val);
  }
  for (const auto& [k, val] : a.keyword) ns->attributes().set(k, val);
  return Value::makeNamespace(std::move(ns));
}

Value gDict(In&, const Arguments& a) {
  Dict d;
  for (const Value& v : a.positional) {
    if (!v.isDict()) throw std::invalid_argument("dict() takes a mapping or keyword arguments");
    for (const auto& [k, val] : v.asDict()) d.set(k, val);
  }
  for (const auto& [k, val] : a.keyword) d.set(k, val);
  return Value::dict(std::move(d));
}

Value gRaiseException(In&, const Arguments& a) {
  const Value* m = a.get(0, "message");
  throw TemplateRaisedError(m ? m->str() : std::string("raise_exception() was called"), kNoLine);
}

Value gStrftimeNow(In& in, const Arguments& a) {
  const Value* f = a.get(0, "format");
  if (!f || !f->isString()) throw std::invalid_argument("strftime_now needs a format string");
  // A fixed options().now takes the place of the clock, and options().utc chooses UTC over local
  // time.
  std::time_t t = in.options().now ? *in.options().now : std::time(nullptr);
  std::tm tm{};
  if (in.options().utc)
    gmtime_r(&t, &tm);
  else
    localtime_r(&t, &tm);
  // The time carries no zone, as a naive datetime: %Z and %z print nothing.
  std::string format;
  for (std::size_t i = 0; i < f->asString().size(); ++i) {
    const std::string& src = f->asString();
    // % pairs are copied whole, so "%%Z" stays a literal "%Z". Only a real %Z or %z is dropped. A
    // single % at the end is copied as a plain character.
    if (src[i] == '%' && i + 1 < src.size()) {
      if (src[i + 1] == 'Z' || src[i + 1] == 'z') {
        ++i;
        continue;
      }
      format += src.substr(i, 2);
      ++i;
      continue;
    }
    format.push_back(src[i]);
  }
  if (format.empty()) return Value::string(std::string());
  // strftime returns 0 when the buffer is too small, so the buffer grows from 256 to 1024, 4096,
  // 16384 and 65536 bytes. If none fits, the result is empty.
  for (std::size_t size = 256; size <= 65536; size *= 4) {
    std::string buf(size, '\0');
    std::size_t n = std::strftime(buf.data(), buf.size(), format.c_str(), &tm);
    if (n > 0) {
      buf.resize(n);
      return Value::string(std::move(buf));
    }
  }
  return Value::string(std::string());
}

struct NamedFilter {
  std::string_view name;
  FilterFn fn;
};

// Found by a linear scan over names. Aliases share a function: d and default, e and escape, and
// count with length.
constexpr NamedFilter kFilters[] = {
    {"batch", fBatch},      {"center", fCenter},       {"truncate", fTruncate},   {"format", fFormat},
    {"abs", fAbs},          {"attr", fAttr},           {"capitalize", fCapitalize}, {"count", fLength},
    {"d", fDefault},        {"default", fDefault},     {"dictsort", fDictSort},     {"e", fEscape},
    {"escape", fEscape},    {"first", fFirst},         {"float", fFloat},           {"indent", fIndent},
    {"int", fInt},          {"items", fItems},         {"join", fJoin},             {"last", fLast},
    {"length", fLength},    {"list", fList},           {"lower", fLower},           {"map", fMap},
    {"max", fMax},          {"min", fMin},             {"reject", fReject},         {"rejectattr", fRejectAttr},
    {"replace", fReplace},  {"reverse", fReverse},     {"round", fRound},           {"safe", fSafe},
    {"select", fSelect},    {"selectattr", fSelectAttr}, {"sort", fSort},           {"string", fString},
    {"sum", fSum},          {"title", fTitle},         {"tojson", fToJson},         {"trim", fTrim},
    {"unique", fUnique},    {"upper", fUpper},         {"wordcount", fWordCount},
};

struct NamedTest {
  std::string_view name;
  TestFn fn;
};

// Operator symbols such as "==" and "<" are aliases of the named comparison tests.
constexpr NamedTest kTests[] = {
    {"boolean", tBoolean},   {"callable", tCallable}, {"defined", tDefined},   {"divisibleby", tDivisibleBy},
    {"eq", tEq},             {"equalto", tEq},        {"==", tEq},             {"escaped", tEscaped},
    {"even", tEven},         {"false", tFalse},       {"float", tFloat},       {"ge", tGe},
    {">=", tGe},             {"gt", tGt},             {"greaterthan", tGt},    {">", tGt},
    {"in", tIn},             {"integer", tInteger},   {"iterable", tIterable}, {"le", tLe},
    {"<=", tLe},             {"lower", tLower},       {"lt", tLt},             {"lessthan", tLt},
    {"<", tLt},              {"mapping", tMapping},   {"ne", tNe},             {"!=", tNe},
    {"none", tNone},         {"number", tNumber},     {"odd", tOdd},           {"sameas", tSameAs},
    {"sequence", tSequence}, {"string", tString},     {"true", tTrue},         {"undefined", tUndefined},
    {"upper", tUpper},
};

}  // namespace

FilterFn findFilter(std::string_view name) {
  for (const auto& f : kFilters)
    if (f.name == name) return f.fn;
  return nullptr;
}

TestFn findTest(std::string_view name) {
  for (const auto& t : kTests)
    if (t.name == name) return t.fn;
  return nullptr;
}

const Value* findGlobal(std::string_view name) {
  struct Globals {
    Value range = Value::callable(std::make_shared<Builtin>("range", gRange));
    Value ns = Value::callable(std::make_shared<Builtin>("namespace", gNamespace));
    Value dict = Value::callable(std::make_shared<Builtin>("dict", gDict));
    Value raise = Value::callable(std::make_shared<Builtin>("raise_exception", gRaiseException));
    Value strftime = Value::callable(std::make_shared<Builtin>("strftime_now", gStrftimeNow));
  };
  // The static globals are built once on first use, so the returned pointers stay valid for the
  // rest of the program.
  static const Globals globals;
  if (name == "range") return &globals.range;
  if (name == "namespace") return &globals.ns;
  if (name == "dict") return &globals.dict;
  if (name == "raise_exception") return &globals.raise;
  if (name == "strftime_now") return &globals.strftime;
  return nullptr;
}

bool hasMethod(const Value& object, std::string_view name) {
  // These lists must match the names handled in stringMethod, dictMethod and listMethod. A name
  // listed here but not handled there makes callMethod return false.
  static constexpr std::string_view stringMethods[] = {
      "strip", "lstrip", "rstrip", "split", "rsplit", "splitlines", "startswith", "endswith", "upper", "lower",
      "capitalize", "title", "replace", "find", "rfind", "index", "rindex", "count", "join", "isdigit", "isalpha",
      "isalnum", "isspace", "islower", "isupper"};
  static constexpr std::string_view dictMethods[] = {"get", "items", "keys", "values"};
  static constexpr std::string_view listMethods[] = {"count", "index"};
  auto in = [&](const auto& names) {
    for (std::string_view n : names)
      if (n == name) return true;
    return false;
  };
  if (object.isString()) return in(stringMethods);
  if (object.isDict()) return in(dictMethods);
  if (object.isList()) return in(listMethods);
  return false;
}

bool callMethod(Interpreter& in, const Value& object, std::string_view name, const Arguments& args, int line,
                Value& result) {
  // Dispatch is by the kind of the receiver. Any other kind has no methods and returns false.
  if (object.isString()) return stringMethod(in, object.asString(), name, args, line, result);
  if (object.isDict()) return dictMethod(in, object, name, args, line, result);
  if (object.isList()) return listMethod(in, object, name, args, line, result);
  return false;
}

}  // namespace platform::jinja::detail

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Jinja/Detail/Ast.h"
#include "Platform/Jinja/Template.h"
#include "Platform/Jinja/Value.h"

namespace platform::jinja {

// What a callable learns of the render that calls it. Host functions need
// nothing of it; macros and the built-in globals reach the renderer through it.
class CallContext {
 public:
  virtual ~CallContext() = default;
};

}  // namespace platform::jinja

namespace platform::jinja::detail {

// One render of one program: scopes, output and the limits' counters.
class Interpreter : public CallContext {
 public:
  Interpreter(const Context& context, const RenderOptions& options);
  ~Interpreter() override;
  Interpreter(const Interpreter&) = delete;
  Interpreter& operator=(const Interpreter&) = delete;

  std::string render(const Program& program);

  [[noreturn]] void fail(const std::string& message, int line) const;
  [[noreturn]] void failLimit(const std::string& message, int line) const;
  [[noreturn]] void failUndefined(const Value& v, int line) const;

  // Accounts for a string or list about to be built; throws past the limits.
  void charge(std::size_t bytes, int line);
  // Accounts for bytes read without building anything (searching, comparing).
  void chargeWork(std::size_t bytes, int line) const;
  Value makeString(std::string s, int line);
  Value makeList(List items, int line);
  void countIterations(std::uint64_t n, int line);

  Value getAttribute(const Value& object, std::string_view name, int line);
  Value getItem(const Value& object, const Value& key, int line);
  Value call(const Value& callee, const Arguments& args, int line);
  bool equal(const Value& a, const Value& b, int line = 0) const;
  // -1, 0 or 1; throws for values Python cannot order.
  int compare(const Value& a, const Value& b, int line) const;
  bool contains(const Value& container, const Value& item, int line) const;
  // The items a for loop over the value visits.
  List items(const Value& v, int line);
  // Attribute path "a.b.c" as selectattr and map take it.
  Value attributePath(const Value& v, std::string_view path, int line);

  Value applyFilter(std::string_view name, const Value& input, const Arguments& args, int line);
  bool applyTest(std::string_view name, const Value& input, const Arguments& args, int line);

  const RenderOptions& options() const { return options_; }
  const void* owner() const { return this; }

  // Used by macros and call blocks.
  struct Frame;
  Frame* rootFrame() { return &root_; }
  std::string renderMacroBody(const Stmt& def, Frame* parent, std::vector<std::pair<std::string_view, Value>> vars,
                              int line);

  struct Frame {
    Frame* parent = nullptr;
    std::vector<std::pair<std::string_view, Value>> vars;
    Value* find(std::string_view name);
    void set(std::string_view name, Value v);
  };

 private:
  enum class Flow { Normal, Break, Continue };

  Flow execBody(const Body& body, std::string& out);
  Flow exec(const Stmt& s, std::string& out);
  void execFor(const Stmt& s, std::string& out);
  void execSet(const Stmt& s);
  void assign(const Target& target, Value v, int line);
  std::string capture(const Body& body);
  Value applyFilters(const std::vector<ExprPtr>& filters, Value v);

  Value eval(const Expr& e);
  Value lookup(const std::string& name);
  Value evalCall(const Expr& e);
  void evalArguments(const Expr& e, Arguments& args);
  Value evalBinary(const Expr& e);
  Value evalSlice(const Expr& e);
  Value evalFilter(const Expr& e, Value input);
  void append(std::string& out, const Value& v, int line);
  void checkOutput(const std::string& out, int line) const;

  struct DepthGuard {
    Interpreter& in;
    DepthGuard(Interpreter& i, int line);
    ~DepthGuard() { --in.depth_; }
  };

  const Context& context_;
  const RenderOptions& options_;
  Frame root_;
  Frame* scope_ = &root_;
  int depth_ = 0;
  std::uint64_t iterations_ = 0;
  mutable std::size_t charged_ = 0;
  std::size_t maxCharged_;
};

// Built-ins (Builtins.cpp).
const Value* findGlobal(std::string_view name);
// Python's printf-style formatting: text % args (a tuple, a mapping or one value).
std::string percentFormat(Interpreter& in, const std::string& format, const Value& args, int line);
// Whether strings, dictionaries or lists have a method of that name.
bool hasMethod(const Value& object, std::string_view name);
// A method call on a string, dictionary or list; false when there is no such method.
bool callMethod(Interpreter& in, const Value& object, std::string_view name, const Arguments& args, int line,
                Value& result);

}  // namespace platform::jinja::detail

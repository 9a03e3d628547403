/*
 * Renders a parsed template Program into a string by walking its statement tree (exec, execBody)
 * and evaluating expression trees (eval), with Python-like rules for arithmetic, comparison,
 * slicing and attribute lookup. Variables live in Frame objects linked by parent pointers. scope_
 * points at the innermost frame, and each construct that opens a frame puts the old pointer back
 * on exit through a local destructor. Steps that build or scan values are charged against the
 * RenderOptions limits (work bytes, output bytes, loop iterations, nesting depth); going over one
 * throws TemplateLimitError, and other failures throw TemplateRenderError with the line. Macros,
 * call blocks and loop variables are Callable or Object values that point back into the statement
 * tree and check that the Interpreter that made them is the one calling them.
 */
#include "Platform/Jinja/Detail/Interpreter.h"

#include <cmath>
#include <limits>

#include "Platform/Jinja/Detail/Parser.h"
#include "Platform/Jinja/Detail/Text.h"
#include "Platform/Jinja/Error.h"

namespace platform::jinja::detail {

namespace {

// Builds the "X object" wording used in attribute error messages; None is named bare, so messages
// read "'None' has no attribute ...".
std::string objectName(const Value& v) {
  if (v.isNone()) return "None";
  return std::string(v.typeName()) + " object";
}

// The loop variable of a for loop; updated in place between iterations.
class LoopObject final : public Object {
 public:
  // source keeps a shared list alive, so a loop over a list copies nothing.
  LoopObject(Value source, std::int64_t depth) : source_(std::move(source)), items_(source_.asList()), depth_(depth) {}
  const List& items() const { return items_; }
  std::string_view typeName() const override { return "LoopContext"; }

  // Works out each loop.* attribute from index0 and the item count on demand, so one object serves
  // every iteration. With 3 items and index0 = 1, index is 2, revindex is 2, revindex0 is 1, and
  // first and last are both false. Unknown names give an undefined value with a hint instead of
  // throwing.
  Value attribute(std::string_view name) const override {
    auto n = static_cast<std::int64_t>(items_.size());
    if (name == "index") return Value::integer(index0 + 1);
    if (name == "index0") return Value::integer(index0);
    if (name == "revindex") return Value::integer(n - index0);
    if (name == "revindex0") return Value::integer(n - index0 - 1);
    if (name == "first") return Value::boolean(index0 == 0);
    if (name == "last") return Value::boolean(index0 == n - 1);
    if (name == "length") return Value::integer(n);
    if (name == "depth") return Value::integer(depth_);
    if (name == "depth0") return Value::integer(depth_ - 1);
    // At the ends, previtem and nextitem return undefined values rather than throwing, so a
    // template can test them with "is defined".
    if (name == "previtem")
      return index0 > 0 ? items_[static_cast<std::size_t>(index0 - 1)] : Value::undefined("there is no previous item");
    if (name == "nextitem")
      return index0 + 1 < n ? items_[static_cast<std::size_t>(index0 + 1)] : Value::undefined("there is no next item");
    return Value::undefined("'LoopContext object' has no attribute '" + std::string(name) + "'");
  }

  // Handles only cycle; returning false for any other name sends the caller on to other lookups.
  // cycle picks an argument by index0 modulo the argument count: with index0 = 4 and three
  // arguments it returns the second (position 1).
  bool callMethod(std::string_view name, const Arguments& args, Value& result) const override {
    if (name != "cycle") return false;
    if (args.positional.empty()) {
      result = Value::undefined("no items for cycling given");
    } else {
      result = args.positional[static_cast<std::size_t>(index0) % args.positional.size()];
    }
    return true;
  }

  // Zero-based position of the current item. execFor writes it before each run of the body, and
  // every positional attribute is derived from it.
  std::int64_t index0 = 0;

 private:
  Value source_;  // owned: a template may keep the loop variable past its loop
  // Refers into source_'s list. This is valid because source_ is declared first and so is
  // initialized before this reference is bound; swapping the two declarations would bind it to an
  // unconstructed value.
  const List& items_;
  // Reported as loop.depth; depth0 is this minus one.
  std::int64_t depth_;
};

// A macro defined by the template; valid while its render runs.
class Macro final : public Callable {
 public:
  // Keeps a reference to the defining statement and a pointer to the Interpreter that executed it.
  // Both must outlive any call, which call() checks by comparing the running context with owner_.
  Macro(const Stmt& def, const Interpreter* owner) : def_(def), owner_(owner) {}
  std::string_view name() const override { return def_.text; }

  // Refuses any context other than the owning Interpreter. It then binds the arguments and renders
  // the body in a frame whose parent is rootFrame() rather than the caller's current scope. The
  // produced text is charged through makeString.
  Value call(const Arguments& args, CallContext& context) const override {
    auto* in = dynamic_cast<Interpreter*>(&context);
    if (in == nullptr || in != owner_)
      throw TemplateRenderError("macro '" + def_.text + "' called outside the render that defined it", def_.line);
    return in->makeString(in->renderMacroBody(def_, in->rootFrame(), bind(*in, args), def_.line), def_.line);
  }

  // Maps call arguments onto def_.params. Positional arguments fill parameters in order, and
  // surplus ones go to varargs. A keyword matching a parameter binds it, caller is held aside, and
  // other keywords go to kwargs. With params (a, b), f(1, x=5) gives a=1, b unset, varargs=() and
  // kwargs={x: 5}, while f(1, 2, b=4) fails as a duplicate.
  std::vector<std::pair<std::string_view, Value>> bind(Interpreter& in, const Arguments& args) const {
    std::vector<std::pair<std::string_view, Value>> vars;
    const auto& params = def_.params;
    // The extra 3 slots are for varargs, kwargs and caller.
    vars.reserve(params.size() + 3);
    List extra;
    for (std::size_t i = 0; i < args.positional.size(); ++i) {
      if (i < params.size())
        vars.emplace_back(params[i].name, args.positional[i]);
      else
        extra.push_back(args.positional[i]);
    }
    Dict extraKw;
    Value caller;
    for (const auto& [key, value] : args.keyword) {
      bool bound = false;
      for (std::size_t i = 0; i < params.size(); ++i) {
        if (params[i].name == key) {
          // A keyword naming a parameter already filled by position is a duplicate. in.fail
          // throws, so the emplace below is never reached in that case.
          if (i < args.positional.size())
            in.fail("macro '" + def_.text + "' got multiple values for argument '" + key + "'", def_.line);
          vars.emplace_back(params[i].name, value);
          bound = true;
          break;
        }
      }
      if (bound) continue;
      // Unless caller is a declared parameter, it is kept apart from kwargs and bound under its
      // own name below.
      if (key == "caller")
        caller = value;
      else
        extraKw.set(key, value);
    }
    // Parameters left out take their defaults, or stay undefined.
    for (std::size_t i = args.positional.size(); i < params.size(); ++i) {
      bool given = false;
      for (const auto& v : vars)
        if (v.first == params[i].name) given = true;
      // Parameters with no argument get a default-constructed placeholder. renderMacroBody later
      // replaces it with the evaluated default or with an undefined value that names the
      // parameter.
      if (!given) vars.emplace_back(params[i].name, Value());  // default filled by the renderer
    }
    vars.emplace_back("varargs", Value::tuple(std::move(extra)));
    vars.emplace_back("kwargs", Value::dict(std::move(extraKw)));
    // caller is bound only when a call block supplied one, so a plain macro call defines no caller
    // variable in the macro frame.
    if (!caller.isUndefined()) vars.emplace_back("caller", std::move(caller));
    return vars;
  }

 private:
  // The macro statement: text is its name, params its signature, body its content, line its
  // position for errors.
  const Stmt& def_;
  const Interpreter* owner_;
};

// caller() inside a macro called from a call block; valid while the block runs.
class Caller final : public Callable {
 public:
  // Captures the call block, the scope in force where the block appears (so the block body sees
  // the variables around it, not the macro's), and the owning Interpreter.
  Caller(const Stmt& block, Interpreter::Frame* scope, const Interpreter* owner)
      : block_(block), scope_(scope), owner_(owner) {}
  std::string_view name() const override { return "caller"; }

  // Refuses to run once alive_ is cleared, because scope_ points at a Frame that exists only while
  // the call block's statement runs. Otherwise it binds the block's parameters by position or by
  // name. Missing ones stay as placeholders, since renderMacroBody evaluates defaults only for
  // Macro statements.
  Value call(const Arguments& args, CallContext& context) const override {
    auto* in = dynamic_cast<Interpreter*>(&context);
    if (in == nullptr || in != owner_ || !*alive_)
      throw TemplateRenderError("caller() used after its call block ended", block_.line);
    std::vector<std::pair<std::string_view, Value>> vars;
    for (std::size_t i = 0; i < block_.params.size(); ++i) {
      const Value* v = args.get(i, block_.params[i].name);
      vars.emplace_back(block_.params[i].name, v ? *v : Value());
    }
    return in->makeString(in->renderMacroBody(block_, scope_, std::move(vars), block_.line), block_.line);
  }

  // Shared with the Expire guard in exec's CallBlock case, which sets it to false when that
  // statement ends, even on an exception. A copy of caller kept in a longer-lived variable then
  // fails instead of running.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

 private:
  const Stmt& block_;
  Interpreter::Frame* scope_;
  const Interpreter* owner_;
};

// Wrap the GCC/Clang checked-arithmetic builtins. Each returns true when the int64 result
// overflows and always stores the result in r, wrapped in the overflow case.
bool addOverflows(std::int64_t a, std::int64_t b, std::int64_t& r) { return __builtin_add_overflow(a, b, &r); }
bool subOverflows(std::int64_t a, std::int64_t b, std::int64_t& r) { return __builtin_sub_overflow(a, b, &r); }
bool mulOverflows(std::int64_t a, std::int64_t b, std::int64_t& r) { return __builtin_mul_overflow(a, b, &r); }

// Gives the template spelling of an operator for "unsupported operand" messages; the trailing "?"
// covers values outside the listed cases.
const char* opSymbol(BinaryOp op) {
  switch (op) {
    case BinaryOp::Add: return "+";
    case BinaryOp::Sub: return "-";
    case BinaryOp::Mul: return "*";
    case BinaryOp::Div: return "/";
    case BinaryOp::FloorDiv: return "//";
    case BinaryOp::Mod: return "%";
    case BinaryOp::Pow: return "**";
  }
  return "?";
}

}  // namespace

// Searches this frame only, linearly; lookup walks the parent chain. The returned pointer points
// into vars and is invalidated when vars grows.
Value* Interpreter::Frame::find(std::string_view name) {
  for (auto& [key, value] : vars)
    if (key == name) return &value;
  return nullptr;
}

// Writes only into this frame, so assigning a name that exists in a parent frame shadows it inside
// this frame instead of changing the outer value.
void Interpreter::Frame::set(std::string_view name, Value v) {
  if (Value* existing = find(name)) {
    *existing = std::move(v);
    return;
  }
  vars.emplace_back(name, std::move(v));
}

// maxCharged_ is taken from maxWorkBytes once; charged_ then accumulates over the whole render.
Interpreter::Interpreter(const Context& context, const RenderOptions& options)
    : context_(context), options_(options), maxCharged_(options.limits.maxWorkBytes) {}

Interpreter::~Interpreter() = default;

// Counts nesting of if branches, loops, with, scope, captures and macro bodies. The counter is
// rolled back before failLimit throws, because a destructor never runs for an object whose
// constructor throws.
Interpreter::DepthGuard::DepthGuard(Interpreter& i, int line) : in(i) {
  if (++in.depth_ > in.options_.limits.maxDepth) {
    --in.depth_;
    in.failLimit("template nesting too deep (more than " + std::to_string(in.options_.limits.maxDepth) +
                     " levels of blocks and macro calls)",
                 line);
  }
}

// Runs the top-level body into one string; a Break or Continue flow reaching this level is
// discarded.
std::string Interpreter::render(const Program& program) {
  std::string out;
  execBody(program.body, out);
  return out;
}

// Both always throw, so callers can end a path with them without returning a value.
void Interpreter::fail(const std::string& message, int line) const { throw TemplateRenderError(message, line); }
void Interpreter::failLimit(const std::string& message, int line) const { throw TemplateLimitError(message, line); }

// Uses the hint carried by the undefined value (for example "'x' is undefined" from lookup), so
// the error names what was missing.
void Interpreter::failUndefined(const Value& v, int line) const {
  std::string_view hint = v.undefinedHint();
  fail(hint.empty() ? std::string("value is undefined") : std::string(hint), line);
}

// For values the template builds. A single value larger than the output limit fails at once, and
// every size is also added to the cumulative work budget.
void Interpreter::charge(std::size_t bytes, int line) {
  if (bytes > options_.limits.maxOutputBytes)
    failLimit("template built a value of more than " + std::to_string(options_.limits.maxOutputBytes) + " bytes",
              line);
  chargeWork(bytes, line);
}

// The cumulative budget covers both building and scanning (equality, ordering and membership
// tests). It is const so the const comparison members can call it.
void Interpreter::chargeWork(std::size_t bytes, int line) const {
  charged_ += bytes;
  if (charged_ > maxCharged_)
    failLimit("template built or scanned more than " + std::to_string(maxCharged_) + " bytes of values", line);
}

// The usual way to create result strings, so their size is charged.
Value Interpreter::makeString(std::string s, int line) {
  charge(s.size(), line);
  return Value::string(std::move(s));
}

// Charges element count times sizeof(Value), not the deep size of the elements: a 1000-item list
// costs 1000 * sizeof(Value) whatever the items hold.
Value Interpreter::makeList(List items, int line) {
  charge(items.size() * sizeof(Value), line);
  return Value::list(std::move(items));
}

// A total over every loop in the render. It includes the filtering pass of a for loop with a
// condition, which counts each candidate item before the body runs at all.
void Interpreter::countIterations(std::uint64_t n, int line) {
  iterations_ += n;
  if (iterations_ > options_.limits.maxLoopIterations)
    failLimit("template ran more than " + std::to_string(options_.limits.maxLoopIterations) + " loop iterations",
              line);
}

// Checks the buffer being written, which may be the capture buffer of a set or filter block rather
// than the final output.
void Interpreter::checkOutput(const std::string& out, int line) const {
  if (out.size() > options_.limits.maxOutputBytes)
    failLimit("template output exceeds " + std::to_string(options_.limits.maxOutputBytes) + " bytes", line);
}

// Strings are appended directly, and other kinds format themselves through appendStr, whose
// std::invalid_argument becomes a render error at this line. The size check follows the append, so
// one value can push the buffer past the limit just before failing.
void Interpreter::append(std::string& out, const Value& v, int line) {
  if (v.isString()) {
    out += v.asString();
  } else {
    try {
      v.appendStr(out);
    } catch (const std::invalid_argument& e) {
      fail(e.what(), line);
    }
  }
  checkOutput(out, line);
}

// ---- statements ----

Interpreter::Flow Interpreter::execBody(const Body& body, std::string& out) {
  // Runs statements in order and stops at the first Break or Continue, returning it so the
  // enclosing loop in execFor can act on it; Normal means the body ran to its end.
  for (const StmtPtr& s : body) {
    Flow f = exec(*s, out);
    if (f != Flow::Normal) return f;
  }
  return Flow::Normal;
}

// Executes one statement. Only Break and Continue, or bodies that hit one, return a flow other
// than Normal.
Interpreter::Flow Interpreter::exec(const Stmt& s, std::string& out) {
  switch (s.kind) {
    case StmtKind::Text:
      out += s.text;
      checkOutput(out, s.line);
      return Flow::Normal;
    case StmtKind::Print:
      append(out, eval(*s.expr), s.line);
      return Flow::Normal;
    case StmtKind::If: {
      // Branches are tried in order, and a branch without a condition is the else. Only the chosen
      // body runs, under a depth guard, and its flow is passed up so a break inside an if reaches
      // the enclosing loop.
      for (const Branch& b : s.branches) {
        if (!b.condition || eval(*b.condition).truthy()) {
          DepthGuard guard(*this, s.line);
          return execBody(b.body, out);
        }
      }
      return Flow::Normal;
    }
    case StmtKind::For:
      execFor(s, out);
      return Flow::Normal;
    case StmtKind::Set:
      execSet(s);
      return Flow::Normal;
    // Renders the body into its own buffer, charges it, applies the filters in order, and binds
    // the result to the single target name in the current frame.
    case StmtKind::SetBlock: {
      Value v = makeString(capture(s.body), s.line);
      scope_->set(s.target.names[0], applyFilters(s.filters, std::move(v)));
      return Flow::Normal;
    }
    case StmtKind::Macro:
      // Defining a macro only binds a Macro callable to its name in the current frame; the body
      // runs when the macro is called.
      scope_->set(s.text, Value::callable(std::make_shared<Macro>(s, this)));
      return Flow::Normal;
    // Creates caller(), passes it to the called macro as the keyword "caller", and prints the
    // result. Expire's destructor runs on every exit from this block, including exceptions, so the
    // Caller is disabled even if a copy outlives the statement.
    case StmtKind::CallBlock: {
      auto caller = std::make_shared<Caller>(s, scope_, this);
      std::shared_ptr<bool> alive = caller->alive_;
      struct Expire {
        std::shared_ptr<bool> alive;
        ~Expire() { *alive = false; }
      } expire{alive};
      const Expr& callExpr = *s.expr;
      // The callee is evaluated before its arguments, as in evalCall for a plain name.
      Value callee = eval(*callExpr.children[0]);
      Arguments args;
      evalArguments(callExpr, args);
      args.keyword.emplace_back("caller", Value::callable(caller));
      append(out, call(callee, args, s.line), s.line);
      return Flow::Normal;
    }
    // The rendered body becomes the input of the filter chain, and the filtered value is printed.
    case StmtKind::FilterBlock: {
      Value v = makeString(capture(s.body), s.line);
      append(out, applyFilters(s.filters, std::move(v)), s.line);
      return Flow::Normal;
    }
    // Each value is evaluated before the new frame is installed, so one assignment of a with
    // cannot see another from the same with. Restore puts scope_ back even when the body throws.
    case StmtKind::With: {
      DepthGuard guard(*this, s.line);
      Frame frame{scope_, {}};
      for (const Parameter& p : s.params) frame.set(p.name, eval(*p.defaultValue));
      Frame* saved = scope_;
      scope_ = &frame;
      struct Restore {
        Interpreter& in;
        Frame* saved;
        ~Restore() { in.scope_ = saved; }
      } restore{*this, saved};
      return execBody(s.body, out);
    }
    // Adds only nesting depth; no frame is made, so a set inside writes to the current frame.
    case StmtKind::Scope: {
      DepthGuard guard(*this, s.line);
      return execBody(s.body, out);
    }
    // Outside a loop, these flows travel up to render, which discards them.
    case StmtKind::Break: return Flow::Break;
    case StmtKind::Continue: return Flow::Continue;
  }
  return Flow::Normal;
}

// Renders a body into a fresh string. The depth guard reports the first statement's line, or 0 for
// an empty body.
std::string Interpreter::capture(const Body& body) {
  DepthGuard guard(*this, body.empty() ? 0 : body.front()->line);
  std::string out;
  execBody(body, out);
  return out;
}

// Filters apply left to right, each taking the previous result as input.
Value Interpreter::applyFilters(const std::vector<ExprPtr>& filters, Value v) {
  for (const ExprPtr& f : filters) v = evalFilter(*f, std::move(v));
  return v;
}

// One name binds the value as is. Several names unpack a list or tuple of exactly that length: "a,
// b" given [1, 2, 3] fails with "too many values to unpack (expected 2, got 3)".
void Interpreter::assign(const Target& target, Value v, int line) {
  if (target.names.size() == 1) {
    scope_->set(target.names[0], std::move(v));
    return;
  }
  if (!v.isList()) fail("cannot unpack a value of type '" + std::string(v.typeName()) + "'", line);
  const List& items = v.asList();
  if (items.size() != target.names.size())
    fail((items.size() > target.names.size() ? "too many values to unpack (expected "
                                              : "not enough values to unpack (expected ") +
             std::to_string(target.names.size()) + ", got " + std::to_string(items.size()) + ")",
         line);
  for (std::size_t i = 0; i < items.size(); ++i) scope_->set(target.names[i], items[i]);
}

// A plain target assigns into the current frame. An "ns.attr" target must name a namespace whose
// owner() matches this Interpreter's, and sets the attribute on that namespace's attribute map.
void Interpreter::execSet(const Stmt& s) {
  Value v = eval(*s.expr);
  if (s.target.attribute.empty()) {
    assign(s.target, std::move(v), s.line);
    return;
  }
  Value ns = lookup(s.target.names[0]);
  if (!ns.isNamespace())
    fail("cannot assign attribute on non-namespace object '" + s.target.names[0] + "'", s.line);
  Namespace& target = ns.asNamespace();
  if (target.owner() != owner()) fail("cannot assign to a namespace made outside this template", s.line);
  target.attributes().set(s.target.attribute, std::move(v));
}

// Turns the iterable into a list (lists are used as they are) and opens a frame for the loop
// variables. It optionally filters the items by the condition, then runs the body once per kept
// item with loop bound. Restore resets scope_ even if the body throws.
void Interpreter::execFor(const Stmt& s, std::string& out) {
  DepthGuard guard(*this, s.line);
  Value iterable = eval(*s.expr);
  Value all = iterable.isList() ? iterable : Value::list(items(iterable, s.line));
  Frame frame{scope_, {}};
  Frame* saved = scope_;
  scope_ = &frame;
  struct Restore {
    Interpreter& in;
    Frame* saved;
    ~Restore() { in.scope_ = saved; }
  } restore{*this, saved};

  // With a condition, each item is bound to the target and tested before the body ever runs, so
  // loop.length and loop.index count only kept items. For x in [1, 2, 3, 4] if x is even, length
  // is 2.
  if (s.condition) {
    List kept;
    for (const Value& item : all.asList()) {
      countIterations(1, s.line);
      assign(s.target, item, s.line);
      if (eval(*s.condition).truthy()) kept.push_back(item);
    }
    all = Value::list(std::move(kept));
  }
  // An empty result runs the else body in the enclosing scope, since scope_ is reset first;
  // Restore later sets the same pointer again.
  if (all.asList().empty()) {
    scope_ = saved;
    execBody(s.elseBody, out);
    return;
  }
  // loop.depth counts recursive loops only, which are not supported: always 1.
  auto loop = std::make_shared<LoopObject>(std::move(all), 1);
  frame.set("loop", Value::object(loop));
  const List& visited = loop->items();
  for (std::size_t i = 0; i < visited.size(); ++i) {
    countIterations(1, s.line);
    loop->index0 = static_cast<std::int64_t>(i);
    assign(s.target, visited[i], s.line);
    // Continue just ends execBody early and the loop moves on; only Break stops it. The frame with
    // the target and loop is dropped when this function returns.
    if (execBody(s.body, out) == Flow::Break) break;
  }
}

// Shared by macros and caller(). Runs def.body in a new frame parented on parent and filled with
// the bound variables, and restores scope_ on every exit.
std::string Interpreter::renderMacroBody(const Stmt& def, Frame* parent,
                                         std::vector<std::pair<std::string_view, Value>> vars, int line) {
  DepthGuard guard(*this, line);
  Frame frame{parent, std::move(vars)};
  Frame* saved = scope_;
  scope_ = &frame;
  struct Restore {
    Interpreter& in;
    Frame* saved;
    ~Restore() { in.scope_ = saved; }
  } restore{*this, saved};
  // Defaults are evaluated at call time, in the macro's own scope.
  if (def.kind == StmtKind::Macro) {
    // Defaults are evaluated with scope_ already on the new frame, so a default can use earlier
    // parameters. macro m(a, b=a*2) called as m(3) finds a = 3 in the frame and sets b to 6.
    for (const Parameter& p : def.params) {
      Value* v = frame.find(p.name);
      if (v && v->isUndefined() && p.defaultValue) *v = eval(*p.defaultValue);
      // A parameter with neither argument nor default becomes an undefined value whose hint names
      // it, so using it reports which parameter was missing.
      if (v && v->isUndefined() && v->undefinedHint().empty()) *v = Value::undefined("'" + p.name + "' is undefined");
    }
  }
  std::string out;
  execBody(def.body, out);
  return out;
}

// ---- values ----

List Interpreter::items(const Value& v, int line) {
  // Gives the elements of an iterable as a list. Lists are copied, dicts give their keys in
  // iteration order, strings split at each step decodeUtf8 takes, and undefined gives an empty
  // list; other kinds fail.
  switch (v.kind()) {
    case Value::Kind::List:
      chargeWork(v.asList().size() * sizeof(Value), line);
      return v.asList();
    case Value::Kind::Dict: {
      chargeWork(v.asDict().size() * sizeof(Value), line);
      List keys;
      keys.reserve(v.asDict().size());
      for (const auto& e : v.asDict()) keys.push_back(Value::string(e.first));
      return keys;
    }
    case Value::Kind::String: {
      const std::string& s = v.asString();
      List chars;
      chars.reserve(s.size());
      for (std::size_t pos = 0; pos < s.size();) {
        std::size_t start = pos;
        decodeUtf8(s, pos);
        chars.push_back(Value::string(s.substr(start, pos - start)));
      }
      // The string case is charged as building, one Value's size per byte, since it creates a new
      // string value for every character.
      charge(s.size() * sizeof(Value), line);
      return chars;
    }
    case Value::Kind::Undefined: return {};
    // fail throws, so no return value is needed after the switch.
    default: fail("'" + std::string(v.typeName()) + "' object is not iterable", line);
  }
}

namespace {

// obj.method without a call: a callable bound to its object, as in Python.
class BoundMethod final : public Callable {
 public:
  BoundMethod(Value object, std::string_view name) : object_(std::move(object)), name_(name) {}
  std::string_view name() const override { return name_; }
  // Lets a method read without a call, such as d.items, be stored and called later. Errors are
  // thrown as std::invalid_argument, which Interpreter::call turns into "name(): message" render
  // errors at the call's line.
  Value call(const Arguments& args, CallContext& context) const override {
    auto* in = dynamic_cast<Interpreter*>(&context);
    if (!in) throw std::invalid_argument("called outside a render");
    Value result;
    if (!callMethod(*in, object_, name_, args, 0, result)) throw std::invalid_argument("no such method");
    return result;
  }

 private:
  Value object_;
  std::string name_;
};

}  // namespace

// Attribute lookup prefers the methods of the value's type (d.items is the
// method even when d has a key "items"), then the keys of a dictionary.
Value Interpreter::getAttribute(const Value& object, std::string_view name, int line) {
  // Each kind is searched only where it can hold names. Dicts check methods then keys, strings and
  // lists only methods, namespaces their attributes, and objects delegate wholly to attribute(). A
  // missing name yields an undefined value that fails only when used.
  switch (object.kind()) {
    case Value::Kind::Dict:
      if (hasMethod(object, name)) return Value::callable(std::make_shared<BoundMethod>(object, name));
      if (const Value* v = object.asDict().find(name)) return *v;
      break;
    case Value::Kind::String:
    case Value::Kind::List:
      if (hasMethod(object, name)) return Value::callable(std::make_shared<BoundMethod>(object, name));
      break;
    case Value::Kind::Namespace:
      if (const Value* v = object.asNamespace().attributes().find(name)) return *v;
      break;
    case Value::Kind::Object: return object.asObject().attribute(name);
    // Reading any attribute of an undefined value fails at once, unlike a missing attribute, which
    // returns undefined. failUndefined throws, so the case does not fall through.
    case Value::Kind::Undefined: failUndefined(object, line);
    default: break;
  }
  return Value::undefined("'" + objectName(object) + "' has no attribute '" + std::string(name) + "'");
}

// Item lookup prefers the keys of a dictionary, then its methods.
Value Interpreter::getItem(const Value& object, const Value& key, int line) {
  // A string key on a dict is tried as a key first, so d['items'] finds a key named items before
  // the method. Integer or bool keys index lists and strings with Python-style negative indices:
  // for a list of 3, -1 becomes 2, and -4 stays out of range and yields undefined.
  if (object.isUndefined()) failUndefined(object, line);
  if (key.isString() && object.isDict()) {
    if (const Value* v = object.asDict().find(key.asString())) return *v;
  }
  // Any other string key is looked up as an attribute name, so obj['x'] and obj.x agree.
  if (key.isString()) return getAttribute(object, key.asString(), line);
  if ((object.isList() || object.isString()) && (key.isInt() || key.isBool())) {
    std::int64_t i = key.asInt();
    if (object.isList()) {
      const List& items = object.asList();
      auto n = static_cast<std::int64_t>(items.size());
      if (i < 0) i += n;
      if (i >= 0 && i < n) return items[static_cast<std::size_t>(i)];
      return Value::undefined("list object has no element " + std::to_string(key.asInt()));
    }
    const std::string& s = object.asString();
    // ASCII strings are indexed by byte. Others use code point offsets, which hold one more entry
    // than characters (the end), hence size - 1. For "aé" the offsets are {0, 1, 3}, so n is 2 and
    // index 1 yields bytes 1 to 3.
    if (isAscii(s)) {
      auto n = static_cast<std::int64_t>(s.size());
      if (i < 0) i += n;
      if (i >= 0 && i < n) return Value::string(s.substr(static_cast<std::size_t>(i), 1));
    } else {
      std::vector<std::size_t> offsets = codePointOffsets(s);
      auto n = static_cast<std::int64_t>(offsets.size() - 1);
      if (i < 0) i += n;
      if (i >= 0 && i < n)
        return Value::string(s.substr(offsets[static_cast<std::size_t>(i)],
                                      offsets[static_cast<std::size_t>(i) + 1] - offsets[static_cast<std::size_t>(i)]));
    }
    return Value::undefined("str object has no element " + std::to_string(key.asInt()));
  }
  return Value::undefined("'" + objectName(object) + "' has no attribute " + key.repr());
}

Value Interpreter::call(const Value& callee, const Arguments& args, int line) {
  if (callee.isCallable()) {
    try {
      return callee.asCallable().call(args, *this);
    } catch (const TemplateRaisedError& e) {
      if (e.line() == 0) throw TemplateRaisedError(e.message(), line);
      throw;
    } catch (const TemplateLimitError& e) {
      if (e.line() == 0) throw TemplateLimitError(e.message(), line);
      throw;
    } catch (const TemplateError& e) {
      if (e.line() == 0) throw TemplateRenderError(e.message(), line);
      throw;
    } catch (const std::exception& e) {
      fail(std::string(callee.asCallable().name()) + "(): " + e.what(), line);
    }
  }
  // Calling undefined reports what was undefined; any other non-callable reports its type.
  if (callee.isUndefined()) failUndefined(callee, line);
  fail("'" + std::string(callee.typeName()) + "' object is not callable", line);
}

// Numbers compare by value (1 == 1.0), and two non-floats compare as exact integers rather than
// through double. A list never equals a tuple, dicts compare keys and values regardless of order,
// and callables, namespaces and objects compare by identity. Scans are charged to the work budget.
bool Interpreter::equal(const Value& a, const Value& b, int line) const {
  if (a.isNumber() && b.isNumber()) {
    if (!a.isFloat() && !b.isFloat()) return a.asInt() == b.asInt();
    return a.asDouble() == b.asDouble();
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Undefined:
    case Value::Kind::None: return true;
    case Value::Kind::String:
      // Lengths are compared first, so strings of different sizes cost nothing against the budget.
      if (a.asString().size() != b.asString().size()) return false;
      chargeWork(a.asString().size(), line);
      return a.asString() == b.asString();
    case Value::Kind::List: {
      const List& x = a.asList();
      const List& y = b.asList();
      if (x.size() != y.size() || a.isTuple() != b.isTuple()) return false;
      chargeWork(x.size() * sizeof(Value), line);
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!equal(x[i], y[i], line)) return false;
      return true;
    }
    case Value::Kind::Dict: {
      const Dict& x = a.asDict();
      const Dict& y = b.asDict();
      if (x.size() != y.size()) return false;
      chargeWork(x.size() * sizeof(Dict::Entry), line);
      for (const auto& [key, value] : x) {
        const Value* other = y.find(key);
        if (!other || !equal(value, *other, line)) return false;
      }
      return true;
    }
    case Value::Kind::Callable: return &a.asCallable() == &b.asCallable();
    case Value::Kind::Namespace: return &a.asNamespace() == &b.asNamespace();
    case Value::Kind::Object: return &a.asObject() == &b.asObject();
    default: return false;
  }
}

// Returns -1, 0 or 1. Numbers compare by value and strings by std::string::compare. Lists compare
// element by element up to the first unequal pair, then by length, so [1, 2] < [1, 3] and [1, 2] <
// [1, 2, 0]. Any other pair fails, and an undefined operand reports its hint.
int Interpreter::compare(const Value& a, const Value& b, int line) const {
  if (a.isNumber() && b.isNumber()) {
    if (!a.isFloat() && !b.isFloat()) return a.asInt() < b.asInt() ? -1 : a.asInt() > b.asInt() ? 1 : 0;
    double x = a.asDouble(), y = b.asDouble();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.isString() && b.isString()) {
    chargeWork(std::min(a.asString().size(), b.asString().size()), line);
    int c = a.asString().compare(b.asString());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  if (a.isList() && b.isList()) {
    const List& x = a.asList();
    const List& y = b.asList();
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
      if (equal(x[i], y[i], line)) continue;
      return compare(x[i], y[i], line);
    }
    return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
  }
  if (a.isUndefined()) failUndefined(a, line);
  if (b.isUndefined()) failUndefined(b, line);
  fail("'<' not supported between instances of '" + std::string(a.typeName()) + "' and '" +
           std::string(b.typeName()) + "'",
       line);
}

// A string container does a substring search and needs a string item. A list scans with equal.
// Dicts and namespaces test key membership and answer false for a non-string item. Undefined
// contains nothing.
bool Interpreter::contains(const Value& container, const Value& item, int line) const {
  switch (container.kind()) {
    case Value::Kind::String:
      if (!item.isString())
        fail("'in <string>' requires string as left operand, not " + std::string(item.typeName()), line);
      chargeWork(container.asString().size(), line);
      return container.asString().find(item.asString()) != std::string::npos;
    case Value::Kind::List:
      chargeWork(container.asList().size() * sizeof(Value), line);
      for (const Value& v : container.asList())
        if (equal(v, item, line)) return true;
      return false;
    case Value::Kind::Dict: return item.isString() && container.asDict().contains(item.asString());
    case Value::Kind::Namespace: return item.isString() && container.asNamespace().attributes().contains(item.asString());
    case Value::Kind::Undefined: return false;  // iterates as empty
    default:
      fail("argument of type '" + std::string(container.typeName()) + "' is not iterable", line);
  }
}

// Follows a dotted path one part at a time: parts made only of digits index lists, and all others
// go through getItem as string keys. An undefined intermediate value is returned as is instead of
// failing. "a.1" on {"a": [x, y]} gives y.
Value Interpreter::attributePath(const Value& v, std::string_view path, int line) {
  Value cur = v;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = path.find('.', start);
    std::string_view part = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    bool numeric = !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
    if (cur.isUndefined()) return cur;
    cur = numeric && cur.isList() ? getItem(cur, Value::integer(std::stoll(std::string(part))), line)
                                  : getItem(cur, Value::string(part), line);
    if (dot == std::string_view::npos) return cur;
    start = dot + 1;
  }
}

// ---- expressions ----

Value Interpreter::lookup(const std::string& name) {
  // Searches frames from the innermost outward, then the render context, then the globals. An
  // unknown name gives an undefined value with a hint, not an error.
  for (Frame* f = scope_; f; f = f->parent)
    if (Value* v = f->find(name)) return *v;
  if (const Value* v = context_.find(name)) return *v;
  if (const Value* v = findGlobal(name)) return *v;
  return Value::undefined("'" + name + "' is undefined");
}

Value Interpreter::eval(const Expr& e) {
  // Evaluates recursively. Undefined values flow through until an operation needs their content,
  // and errors throw.
  switch (e.kind) {
    case ExprKind::Literal: return e.value;
    case ExprKind::Name: return lookup(e.name);
    case ExprKind::List:
    // Elements are evaluated left to right, then charged by element count.
    case ExprKind::Tuple: {
      List items;
      items.reserve(e.args.size());
      for (const ExprPtr& a : e.args) items.push_back(eval(*a));
      charge(items.size() * sizeof(Value), e.line);
      return e.kind == ExprKind::Tuple ? Value::tuple(std::move(items)) : Value::list(std::move(items));
    }
    // Keys sit in children and values in args at the same index, and each key must evaluate to a
    // string before its value is evaluated.
    case ExprKind::Dict: {
      Dict d;
      d.reserve(e.args.size());
      for (std::size_t i = 0; i < e.args.size(); ++i) {
        Value key = eval(*e.children[i]);
        if (!key.isString()) fail("dictionary keys must be strings, not " + std::string(key.typeName()), e.line);
        d.set(key.asString(), eval(*e.args[i]));
      }
      charge(d.size() * sizeof(Dict::Entry), e.line);
      return Value::dict(std::move(d));
    }
    case ExprKind::Attr: return getAttribute(eval(*e.children[0]), e.name, e.line);
    case ExprKind::Item: {
      // The object is evaluated before the key.
      Value object = eval(*e.children[0]);
      return getItem(object, eval(*e.children[1]), e.line);
    }
    case ExprKind::Slice: return evalSlice(e);
    case ExprKind::Call: return evalCall(e);
    case ExprKind::Filter: return evalFilter(e, eval(*e.children[0]));
    // A test expression calls the function held in e.test with the evaluated input and arguments;
    // negated covers "is not".
    case ExprKind::Test: {
      Value input = eval(*e.children[0]);
      Arguments args;
      evalArguments(e, args);
      bool r = e.test(*this, input, args, e.line);
      return Value::boolean(e.negated ? !r : r);
    }
    case ExprKind::Neg:
    case ExprKind::Pos: {
      Value v = eval(*e.children[0]);
      if (v.isUndefined()) failUndefined(v, e.line);
      if (!v.isNumber())
        fail(std::string("bad operand type for unary ") + (e.kind == ExprKind::Neg ? "-" : "+") + ": '" +
                 std::string(v.typeName()) + "'",
             e.line);
      // Unary plus turns a bool into an int and leaves other numbers alone. Negating INT64_MIN
      // would overflow, because its positive does not fit in int64.
      if (e.kind == ExprKind::Pos) return v.isBool() ? Value::integer(v.asInt()) : v;
      if (v.isFloat()) return Value::number(-v.asDouble());
      if (v.asInt() == std::numeric_limits<std::int64_t>::min()) fail("integer overflow", e.line);
      return Value::integer(-v.asInt());
    }
    case ExprKind::Not: return Value::boolean(!eval(*e.children[0]).truthy());
    // And and Or return an operand rather than a bool, and evaluate the right side only when
    // needed: 0 or "x" gives "x", and in 0 and f() f is never called.
    case ExprKind::And: {
      Value a = eval(*e.children[0]);
      return a.truthy() ? eval(*e.children[1]) : a;
    }
    case ExprKind::Or: {
      Value a = eval(*e.children[0]);
      return a.truthy() ? a : eval(*e.children[1]);
    }
    case ExprKind::Binary: return evalBinary(e);
    // Non-strings are stringified through append. The size test inside the loop fails as soon as
    // the running string passes the output limit, instead of after all parts are built.
    case ExprKind::Concat: {
      std::string s;
      for (const ExprPtr& c : e.children) {
        Value v = eval(*c);
        if (v.isString())
          s += v.asString();
        else
          append(s, v, e.line);
        if (s.size() > options_.limits.maxOutputBytes) charge(s.size(), e.line);
      }
      return makeString(std::move(s), e.line);
    }
    // Chained as in Python: in a < b < c, b is evaluated once and evaluation stops at the first
    // false link, leaving later operands unevaluated. For in and not in, the right operand is the
    // container.
    case ExprKind::Compare: {
      Value left = eval(*e.children[0]);
      for (std::size_t i = 0; i < e.compareOps.size(); ++i) {
        Value right = eval(*e.children[i + 1]);
        bool r = false;
        switch (e.compareOps[i]) {
          case CompareOp::Eq: r = equal(left, right, e.line); break;
          case CompareOp::Ne: r = !equal(left, right, e.line); break;
          case CompareOp::Lt: r = compare(left, right, e.line) < 0; break;
          case CompareOp::Le: r = compare(left, right, e.line) <= 0; break;
          case CompareOp::Gt: r = compare(left, right, e.line) > 0; break;
          case CompareOp::Ge: r = compare(left, right, e.line) >= 0; break;
          case CompareOp::In: r = contains(right, left, e.line); break;
          case CompareOp::NotIn: r = !contains(right, left, e.line); break;
        }
        if (!r) return Value::boolean(false);
        left = std::move(right);
      }
      return Value::boolean(true);
    }
    // Without an else, a false condition yields undefined with a hint rather than an empty string.
    case ExprKind::Cond:
      if (eval(*e.children[0]).truthy()) return eval(*e.children[1]);
      return e.children[2] ? eval(*e.children[2]) : Value::undefined("the condition was false and there is no else");
  }
  // Reached only for kinds outside the listed cases.
  return Value();
}

// Positional arguments come first, then keywords. A *args value (any iterable, through items) is
// appended after the positionals, and a **kwargs dict after the keywords. Duplicate names are not
// checked here; receivers such as Macro::bind decide.
void Interpreter::evalArguments(const Expr& e, Arguments& args) {
  args.positional.reserve(e.args.size());
  for (const ExprPtr& a : e.args) args.positional.push_back(eval(*a));
  for (const auto& [name, value] : e.kwargs) args.keyword.emplace_back(name, eval(*value));
  if (e.starArgs) {
    Value extra = eval(*e.starArgs);
    for (Value& v : items(extra, e.line)) args.positional.push_back(std::move(v));
  }
  if (e.starKwargs) {
    Value extra = eval(*e.starKwargs);
    if (!extra.isDict()) fail("argument after ** must be a mapping", e.line);
    for (const auto& [name, value] : extra.asDict()) args.keyword.emplace_back(name, value);
  }
}

// For obj.name(...), methods are tried without making a BoundMethod: first Object::callMethod,
// then the built-in methods of strings, dicts and lists. Otherwise getAttribute's result is
// called, such as a callable stored in a dict or namespace. Strings and lists fail here with "has
// no method"; for dicts, namespaces and objects the undefined goes to call, which reports it.
Value Interpreter::evalCall(const Expr& e) {
  const Expr& callee = *e.children[0];
  Arguments args;
  if (callee.kind == ExprKind::Attr) {
    Value object = eval(*callee.children[0]);
    evalArguments(e, args);
    Value result;
    if (object.isObject() && object.asObject().callMethod(callee.name, args, result)) return result;
    if ((object.isString() || object.isDict() || object.isList()) &&
        callMethod(*this, object, callee.name, args, e.line, result))
      return result;
    Value fn = getAttribute(object, callee.name, e.line);
    if (fn.isUndefined() && !object.isDict() && !object.isNamespace() && !object.isObject())
      fail("'" + std::string(object.typeName()) + "' object has no method '" + callee.name + "'", e.line);
    return call(fn, args, e.line);
  }
  Value fn = eval(callee);
  evalArguments(e, args);
  return call(fn, args, e.line);
}

Value Interpreter::evalFilter(const Expr& e, Value input) {
  Arguments args;
  evalArguments(e, args);
  return e.filter(*this, input, args, e.line);
}

namespace {

struct SliceRange {
  std::int64_t start, stop, step, count;
};

}  // namespace

// Python slicing for lists and strings. Bounds may be missing or None, a missing step is 1, and a
// zero step fails. Strings are sliced by code point, using byte offsets for non-ASCII text.
Value Interpreter::evalSlice(const Expr& e) {
  Value object = eval(*e.children[0]);
  auto bound = [&](const ExprPtr& p, bool& given) -> std::int64_t {
    given = false;
    if (!p) return 0;
    Value v = eval(*p);
    if (v.isNone()) return 0;
    if (!v.isInt() && !v.isBool()) fail("slice indices must be integers or None", e.line);
    given = true;
    return v.asInt();
  };
  bool hasStart, hasStop, hasStep;
  std::int64_t start = bound(e.args[0], hasStart);
  std::int64_t stop = bound(e.args[1], hasStop);
  std::int64_t step = bound(e.args[2], hasStep);
  if (!hasStep) step = 1;
  if (step == 0) fail("slice step cannot be zero", e.line);
  if (object.isUndefined()) failUndefined(object, e.line);
  if (!object.isList() && !object.isString())
    fail("'" + std::string(object.typeName()) + "' object is not subscriptable", e.line);

  std::vector<std::size_t> offsets;
  std::int64_t length;
  bool ascii = object.isString() && isAscii(object.asString());
  if (object.isList()) {
    length = static_cast<std::int64_t>(object.asList().size());
  } else if (ascii) {
    length = static_cast<std::int64_t>(object.asString().size());
  } else {
    offsets = codePointOffsets(object.asString());
    length = static_cast<std::int64_t>(offsets.size() - 1);
  }
  // Python's slice index adjustment.
  std::int64_t lower = step > 0 ? 0 : -1, upper = step > 0 ? length : length - 1;
  // Negative indices count from the end and clamp at lower, large ones clamp at upper, and missing
  // ones take the fallback. With length 5 and step 1, [-2:] gives start 3 and stop 5. With step -1
  // and no bounds, start is 4 and stop -1, visiting 4, 3, 2, 1, 0.
  auto adjust = [&](std::int64_t v, bool given, std::int64_t fallback) {
    if (!given) return fallback;
    if (v < 0) {
      v += length;
      if (v < lower) v = lower;
    } else if (v > upper) {
      v = upper;
    }
    return v;
  };
  start = adjust(start, hasStart, step > 0 ? lower : upper);
  stop = adjust(stop, hasStop, step > 0 ? upper : lower);

  if (object.isList()) {
    const List& items = object.asList();
    List out;
    // After adjustment every visited index lies in [0, length). When stop is not past start in the
    // step's direction, the loop does nothing and the result is empty.
    for (std::int64_t i = start; step > 0 ? i < stop : i > stop; i += step) out.push_back(items[static_cast<std::size_t>(i)]);
    return makeList(std::move(out), e.line);
  }
  const std::string& s = object.asString();
  std::string out;
  // Step 1 copies one contiguous range with a single substr; other steps pick characters one at a
  // time, through the offset table for non-ASCII strings.
  if (step == 1) {
    if (stop > start) {
      if (ascii)
        out = s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(stop - start));
      else
        out = s.substr(offsets[static_cast<std::size_t>(start)],
                       offsets[static_cast<std::size_t>(stop)] - offsets[static_cast<std::size_t>(start)]);
    }
  } else {
    for (std::int64_t i = start; step > 0 ? i < stop : i > stop; i += step) {
      auto k = static_cast<std::size_t>(i);
      if (ascii)
        out.push_back(s[k]);
      else
        out.append(s, offsets[k], offsets[k + 1] - offsets[k]);
    }
  }
  // The result is charged through makeString like any built string.
  return makeString(std::move(out), e.line);
}

// Both operands are evaluated before either is checked for undefined. Numbers stay ints with
// overflow checks unless a float is involved, and / always gives a float. Non-numbers support
// string and list +, repetition with *, and % formatting of strings.
Value Interpreter::evalBinary(const Expr& e) {
  Value a = eval(*e.children[0]);
  Value b = eval(*e.children[1]);
  if (a.isUndefined()) failUndefined(a, e.line);
  if (b.isUndefined()) failUndefined(b, e.line);
  BinaryOp op = e.binaryOp;
  // fail throws, so this lambda never actually returns the Value its type names.
  auto unsupported = [&]() -> Value {
    fail(std::string("unsupported operand type(s) for ") + opSymbol(op) + ": '" + std::string(a.typeName()) +
             "' and '" + std::string(b.typeName()) + "'",
         e.line);
  };
  if (a.isNumber() && b.isNumber()) {
    bool ints = !a.isFloat() && !b.isFloat();
    // Both the integer and double views are read up front; each case uses the pair that ints
    // selects.
    std::int64_t x = a.asInt(), y = b.asInt(), r = 0;
    double dx = a.asDouble(), dy = b.asDouble();
    switch (op) {
      case BinaryOp::Add:
        if (!ints) return Value::number(dx + dy);
        if (addOverflows(x, y, r)) fail("integer overflow", e.line);
        return Value::integer(r);
      case BinaryOp::Sub:
        if (!ints) return Value::number(dx - dy);
        if (subOverflows(x, y, r)) fail("integer overflow", e.line);
        return Value::integer(r);
      case BinaryOp::Mul:
        if (!ints) return Value::number(dx * dy);
        if (mulOverflows(x, y, r)) fail("integer overflow", e.line);
        return Value::integer(r);
      case BinaryOp::Div:
        if (dy == 0) fail("division by zero", e.line);
        return Value::number(dx / dy);
      // Rounds toward negative infinity as Python does. C++ truncates -7 / 2 to -3, and since the
      // remainder is nonzero with mixed signs, q becomes -4. INT64_MIN // -1 cannot be represented
      // and fails.
      case BinaryOp::FloorDiv:
        if (ints) {
          if (y == 0) fail("integer division or modulo by zero", e.line);
          if (x == std::numeric_limits<std::int64_t>::min() && y == -1) fail("integer overflow", e.line);
          std::int64_t q = x / y;
          if ((x % y != 0) && ((x < 0) != (y < 0))) --q;
          return Value::integer(q);
        }
        if (dy == 0) fail("float floor division by zero", e.line);
        return Value::number(std::floor(dx / dy));
      case BinaryOp::Mod:
        if (ints) {
          if (y == 0) fail("integer division or modulo by zero", e.line);
          // Any x % -1 is 0, and returning early avoids INT64_MIN % -1, which is undefined in C++.
          // Otherwise the result takes the divisor's sign: -7 % 3 is -1 in C++ and is adjusted to
          // 2.
          if (y == -1) return Value::integer(0);
          std::int64_t m = x % y;
          if (m != 0 && ((m < 0) != (y < 0))) m += y;
          return Value::integer(m);
        }
        if (dy == 0) fail("float modulo", e.line);
        {
          // Float modulo also takes the divisor's sign: fmod(-7.0, 3.0) is -1.0, adjusted to 2.0.
          double m = std::fmod(dx, dy);
          if (m != 0 && ((m < 0) != (dy < 0))) m += dy;
          return Value::number(m);
        }
      case BinaryOp::Pow:
        // Non-negative integer powers use square-and-multiply with overflow checks. For 3 ** 5
        // (binary 101), result becomes 3, base goes 9 then 81, and result becomes 243. Negative
        // exponents and floats go to std::pow and give floats.
        if (ints && y >= 0) {
          std::int64_t result = 1, base = x;
          std::int64_t exp = y;
          while (exp > 0) {
            if (exp & 1)
              if (mulOverflows(result, base, result)) fail("integer overflow", e.line);
            exp >>= 1;
            // The square is skipped after the last bit, so squaring a large base that is no longer
            // needed cannot raise a false overflow.
            if (exp > 0 && mulOverflows(base, base, base)) fail("integer overflow", e.line);
          }
          return Value::integer(result);
        }
        // Zero raised to a negative power fails instead of yielding an infinity.
        if (dx == 0 && dy < 0) fail("0.0 cannot be raised to a negative power", e.line);
        return Value::number(std::pow(dx, dy));
    }
  }
  // String plus string charges the combined size before building; list plus list is charged
  // through makeList. Strings and lists do not mix.
  if (op == BinaryOp::Add) {
    if (a.isString() && b.isString()) {
      charge(a.asString().size() + b.asString().size(), e.line);
      std::string s;
      s.reserve(a.asString().size() + b.asString().size());
      s += a.asString();
      s += b.asString();
      return Value::string(std::move(s));
    }
    if (a.isList() && b.isList()) {
      List items;
      items.reserve(a.asList().size() + b.asList().size());
      items.insert(items.end(), a.asList().begin(), a.asList().end());
      items.insert(items.end(), b.asList().begin(), b.asList().end());
      return makeList(std::move(items), e.line);
    }
    return unsupported();
  }
  // Repetition accepts the sequence on either side, so 3 * "ab" equals "ab" * 3, and a count below
  // zero gives an empty result. The count is checked by dividing the limit by the unit size before
  // multiplying, so unit * n cannot overflow; "ab" * 3 charges 6 bytes.
  if (op == BinaryOp::Mul) {
    const Value* seq = a.isString() || a.isList() ? &a : b.isString() || b.isList() ? &b : nullptr;
    const Value* count = seq == &a ? &b : &a;
    if (!seq || !(count->isInt() || count->isBool())) return unsupported();
    std::int64_t n = std::max<std::int64_t>(count->asInt(), 0);
    std::size_t unit = seq->isString() ? seq->asString().size() : seq->asList().size() * sizeof(Value);
    if (unit != 0 && static_cast<std::uint64_t>(n) > options_.limits.maxOutputBytes / unit)
      failLimit("template built a value of more than " + std::to_string(options_.limits.maxOutputBytes) + " bytes",
                e.line);
    charge(unit * static_cast<std::size_t>(n), e.line);
    if (seq->isString()) {
      std::string s;
      s.reserve(unit * static_cast<std::size_t>(n));
      for (std::int64_t i = 0; i < n; ++i) s += seq->asString();
      return Value::string(std::move(s));
    }
    List items;
    for (std::int64_t i = 0; i < n; ++i) items.insert(items.end(), seq->asList().begin(), seq->asList().end());
    return Value::list(std::move(items));
  }
  // str % value is printf-style formatting through percentFormat; every other % combination is
  // unsupported.
  if (op == BinaryOp::Mod && a.isString()) return makeString(percentFormat(*this, a.asString(), b, e.line), e.line);
  return unsupported();
}

// Looks a filter up by name and runs it on an already-evaluated input; an unknown name fails.
Value Interpreter::applyFilter(std::string_view name, const Value& input, const Arguments& args, int line) {
  FilterFn fn = findFilter(name);
  if (!fn) fail("no filter named '" + std::string(name) + "'", line);
  return fn(*this, input, args, line);
}

// Looks a test up by name and runs it on an already-evaluated input; an unknown name fails.
bool Interpreter::applyTest(std::string_view name, const Value& input, const Arguments& args, int line) {
  TestFn fn = findTest(name);
  if (!fn) fail("no test named '" + std::string(name) + "'", line);
  return fn(*this, input, args, line);
}

}  // namespace platform::jinja::detail

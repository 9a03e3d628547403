#pragma once

// The parsed template: expressions and statements, immutable once built.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Jinja/Value.h"

namespace platform::jinja::detail {

class Interpreter;
struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

using FilterFn = Value (*)(Interpreter&, const Value& input, const Arguments& args, int line);
using TestFn = bool (*)(Interpreter&, const Value& input, const Arguments& args, int line);

enum class ExprKind : std::uint8_t {
  Literal,
  Name,
  List,     // args: items
  Tuple,    // args: items (a list value)
  Dict,     // children: keys, args: values
  Attr,     // children[0].name
  Item,     // children[0][children[1]]
  Slice,    // children[0][args[0]:args[1]:args[2]], absent parts null
  Call,     // children[0](args, kwargs)
  Filter,   // children[0] | name(args); no child inside a filter block
  Test,     // children[0] is [not] name(args)
  Neg,
  Pos,
  Not,
  And,
  Or,
  Binary,   // children[0] op children[1]
  Concat,   // children joined with ~
  Compare,  // children[0] ops[0] children[1] ops[1] ...
  Cond,     // children[1] if children[0] else children[2] (may be absent)
};

enum class BinaryOp : std::uint8_t { Add, Sub, Mul, Div, FloorDiv, Mod, Pow };
enum class CompareOp : std::uint8_t { Eq, Ne, Lt, Le, Gt, Ge, In, NotIn };

struct Expr {
  ExprKind kind;
  int line;
  Value value;       // Literal
  std::string name;  // Name, Attr, Filter, Test
  std::vector<ExprPtr> children;
  std::vector<ExprPtr> args;
  std::vector<std::pair<std::string, ExprPtr>> kwargs;
  ExprPtr starArgs;    // *args of a call
  ExprPtr starKwargs;  // **kwargs of a call
  std::vector<CompareOp> compareOps;
  BinaryOp binaryOp = BinaryOp::Add;
  bool negated = false;  // is not
  int depth = 1;         // height of the tree below, bounded at parse time
  FilterFn filter = nullptr;
  TestFn test = nullptr;
};

struct Stmt;
using StmtPtr = std::unique_ptr<Stmt>;
using Body = std::vector<StmtPtr>;

enum class StmtKind : std::uint8_t {
  Text,
  Print,
  If,
  For,
  Set,
  SetBlock,
  Macro,
  CallBlock,
  FilterBlock,
  With,
  Scope,  // a body rendered in place: {% generation %}, {% block %}
  Break,
  Continue,
};

// Where set and for store: names (more than one unpacks) or ns.attr.
struct Target {
  std::vector<std::string> names;
  std::string attribute;  // set only: the attribute of names[0]
};

struct Branch {
  ExprPtr condition;  // null for else
  Body body;
};

struct Parameter {
  std::string name;
  ExprPtr defaultValue;  // may be null
};

struct Stmt {
  StmtKind kind;
  int line;
  std::string text;   // Text; the name of a macro
  ExprPtr expr;       // Print, Set value, For iterable, CallBlock call
  ExprPtr condition;  // For ... if condition
  Target target;
  std::vector<Branch> branches;  // If
  Body body;
  Body elseBody;                     // For ... else
  std::vector<Parameter> params;     // Macro, CallBlock caller parameters, With assignments
  std::vector<ExprPtr> filters;      // SetBlock, FilterBlock: filters applied in order
};

struct Program {
  Body body;
};

}  // namespace platform::jinja::detail

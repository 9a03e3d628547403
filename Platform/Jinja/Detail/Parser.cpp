/*
 * Turns template source into a Program tree by recursive descent over the token list that tokenize
 * produces. parseBody gathers text, print and tag statements until it meets one of the end tags it
 * was given. It consumes that tag's block begin and name, reports which tag matched through
 * endTag, and leaves the closing block end for the statement parser, which then calls
 * expectBlockEnd. Expressions go down a ladder of levels: conditional, or, and, not, comparison, +
 * and -, ~, * / // %, **, then unary, postfix and filter/test chains. The cursor pos_ is shared by
 * all methods, loopDepth_ decides where break and continue are legal, and blockDepth_, nesting_
 * and finish bound the nesting. Every error throws TemplateSyntaxError with a line number.
 */
#include "Platform/Jinja/Detail/Parser.h"

#include <algorithm>
#include <initializer_list>

#include "Platform/Jinja/Detail/Lexer.h"
#include "Platform/Jinja/Error.h"
#include "Platform/Jinja/Template.h"

namespace platform::jinja::detail {

namespace {

// Deeper templates are refused at compile time, so rendering and freeing
// the tree stay within a small stack.
constexpr int kMaxExpressionDepth = 96;
// Counted by blockDepth_ in parseBody, one level per body. Example: a for inside an if inside a
// macro is depth 4, because the top-level body counts as 1.
constexpr int kMaxBlockDepth = 64;

// Names a token for error messages. Structural and literal tokens get a fixed phrase; names and
// operators show their own text.
std::string describe(const Token& t) {
  switch (t.type) {
    case TokenType::Text: return "template text";
    case TokenType::VariableBegin: return "begin of print statement";
    case TokenType::VariableEnd: return "end of print statement";
    case TokenType::BlockBegin: return "begin of statement block";
    case TokenType::BlockEnd: return "end of statement block";
    case TokenType::String: return "string";
    case TokenType::Integer: return "integer";
    case TokenType::Float: return "float";
    case TokenType::End: return "end of template";
    default: return t.text;
  }
}

// Holds the token vector and a single cursor, so each instance parses its tokens once through run.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  // The top-level body has no end tags, so parseBody stops only at the End token; the unused end
  // string stays empty.
  std::unique_ptr<Program> run() {
    auto program = std::make_unique<Program>();
    std::string end;
    program->body = parseBody({}, end);
    return program;
  }

 private:
  [[noreturn]] void fail(const std::string& message, int line) { throw TemplateSyntaxError(message, line); }
  // Reports the error at the line of the token under the cursor.
  [[noreturn]] void fail(const std::string& message) { fail(message, cur().line); }

  const Token& cur() const { return tokens_[pos_]; }
  // Clamps to the last token, so looking past the end returns that token again instead of reading
  // out of range.
  const Token& peek(std::size_t n = 1) const { return tokens_[std::min(pos_ + n, tokens_.size() - 1)]; }
  // Never moves past the last token, so cur() stays valid and keeps returning that token once it
  // is reached.
  void advance() {
    if (pos_ + 1 < tokens_.size()) ++pos_;
  }
  bool isOp(const char* op) const { return cur().type == TokenType::Operator && cur().text == op; }
  bool isName(const char* name) const { return cur().type == TokenType::Name && cur().text == name; }
  // Consumes the token only when it matches, and tells the caller whether it did.
  bool skipOp(const char* op) {
    if (!isOp(op)) return false;
    advance();
    return true;
  }
  bool skipName(const char* name) {
    if (!isName(name)) return false;
    advance();
    return true;
  }
  void expectOp(const char* op) {
    if (!skipOp(op)) fail(std::string("expected '") + op + "', got '" + describe(cur()) + "'");
  }
  void expectName(const char* name) {
    if (!skipName(name)) fail(std::string("expected '") + name + "', got '" + describe(cur()) + "'");
  }
  // Accepts any Name token, including words such as "in" or "if" that other parsers treat as
  // keywords.
  std::string expectIdentifier() {
    if (cur().type != TokenType::Name) fail("expected a name, got '" + describe(cur()) + "'");
    std::string name = cur().text;
    advance();
    return name;
  }
  void expectBlockEnd() {
    if (cur().type != TokenType::BlockEnd) fail("expected end of statement block, got '" + describe(cur()) + "'");
    advance();
  }

  // The depth field is left for finish to set once the children are attached.
  ExprPtr node(ExprKind kind, int line) {
    auto e = std::make_unique<Expr>();
    e->kind = kind;
    e->line = line;
    return e;
  }

  // Checks the depth of a finished node; its children are checked already.
  ExprPtr finish(ExprPtr e) {
    // Null children, such as a missing else or slice bound, are skipped. Example: an Add over two
    // Name leaves of depth 1 gets depth 2; any node whose depth passes 96 fails.
    int depth = 0;
    auto visit = [&](const ExprPtr& c) {
      if (c) depth = std::max(depth, c->depth);
    };
    for (const auto& c : e->children) visit(c);
    for (const auto& c : e->args) visit(c);
    for (const auto& kv : e->kwargs) visit(kv.second);
    visit(e->starArgs);
    visit(e->starKwargs);
    e->depth = depth + 1;
    if (e->depth > kMaxExpressionDepth) fail("expression nested too deeply", e->line);
    return e;
  }

  // ---- statements ----

  Body parseBody(std::initializer_list<const char*> endTags, std::string& endTag) {
    // Each call adds one level and both return paths take it back off, so sibling bodies do not
    // add up.
    if (++blockDepth_ > kMaxBlockDepth) fail("blocks nested too deeply");
    Body body;
    for (;;) {
      const Token& t = cur();
      if (t.type == TokenType::End) {
        // With no end tags, reaching End is the normal finish of the template; otherwise the
        // message lists the wanted tags, e.g. 'elif' or 'else' or 'endif'.
        if (endTags.size() == 0) break;
        std::string expected;
        for (const char* tag : endTags) expected += (expected.empty() ? "'" : " or '") + std::string(tag) + "'";
        fail("unexpected end of template, expected " + expected);
      }
      if (t.type == TokenType::Text) {
        auto s = std::make_unique<Stmt>();
        s->kind = StmtKind::Text;
        s->line = t.line;
        s->text = t.text;
        body.push_back(std::move(s));
        advance();
      } else if (t.type == TokenType::VariableBegin) {
        auto s = std::make_unique<Stmt>();
        s->kind = StmtKind::Print;
        s->line = t.line;
        advance();
        // Conditional expressions and tuples are allowed here, so {{ a, b }} prints a Tuple node.
        s->expr = parseTuple(true, false);
        if (cur().type != TokenType::VariableEnd)
          fail("expected end of print statement, got '" + describe(cur()) + "'");
        advance();
        body.push_back(std::move(s));
      } else if (t.type == TokenType::BlockBegin) {
        // The tag name is read with peek so the BlockBegin stays current until it is known whether
        // this tag closes the body.
        const Token& name = peek();
        if (name.type != TokenType::Name) fail("expected a statement name, got '" + describe(name) + "'", name.line);
        for (const char* tag : endTags) {
          if (name.text == tag) {
            // Consumes only the BlockBegin and the tag name. The caller must parse whatever
            // follows, such as an elif condition, and the block end.
            advance();
            advance();
            endTag = tag;
            --blockDepth_;
            return body;
          }
        }
        // Steps past BlockBegin so parseStatement starts on the tag name.
        advance();
        body.push_back(parseStatement());
      } else {
        fail("unexpected '" + describe(t) + "'");
      }
    }
    --blockDepth_;
    return body;
  }

  StmtPtr stmt(StmtKind kind, int line) {
    auto s = std::make_unique<Stmt>();
    s->kind = kind;
    s->line = line;
    return s;
  }

  // Starts on the tag name. Each handler consumes the rest of the tag, its body and its closing
  // tag.
  StmtPtr parseStatement() {
    const Token& t = cur();
    int line = t.line;
    std::string name = t.text;
    advance();
    if (name == "if") return parseIf(line);
    if (name == "for") return parseFor(line);
    if (name == "set") return parseSet(line);
    if (name == "macro") return parseMacro(line);
    if (name == "call") return parseCallBlock(line);
    if (name == "filter") return parseFilterBlock(line);
    if (name == "with") return parseWith(line);
    // Both tags become a plain Scope. A block's name is read and dropped, and one optional name
    // after endblock is skipped.
    if (name == "generation" || name == "block") {
      auto s = stmt(StmtKind::Scope, line);
      if (name == "block") expectIdentifier();
      expectBlockEnd();
      std::string end;
      s->body = name == "block" ? parseBody({"endblock"}, end) : parseBody({"endgeneration"}, end);
      if (name == "block" && cur().type == TokenType::Name) advance();
      expectBlockEnd();
      return s;
    }
    if (name == "break" || name == "continue") {
      // Macros and call blocks reset loopDepth_, so a loop around their definition does not make
      // break legal inside them.
      if (loopDepth_ == 0) fail("'" + name + "' outside of a loop", line);
      expectBlockEnd();
      return stmt(name == "break" ? StmtKind::Break : StmtKind::Continue, line);
    }
    if (name == "include" || name == "import" || name == "from" || name == "extends")
      fail("'" + name + "' is not supported: a template here stands alone", line);
    // An end tag, elif or else that reaches this point did not match the end tags of the enclosing
    // body.
    if (name.rfind("end", 0) == 0 || name == "elif" || name == "else")
      fail("unexpected '" + name + "'", line);
    fail("unknown tag '" + name + "'", line);
  }

  // The condition is parsed without inline conditionals. Each elif adds a branch; a trailing else
  // adds a branch with a null condition. Example: if a / elif b / else / endif gives three
  // branches.
  StmtPtr parseIf(int line) {
    auto s = stmt(StmtKind::If, line);
    ExprPtr cond = parseTuple(false, false);
    for (;;) {
      expectBlockEnd();
      std::string end;
      Body body = parseBody({"elif", "else", "endif"}, end);
      s->branches.push_back(Branch{std::move(cond), std::move(body)});
      if (end == "elif") {
        // parseBody already consumed 'elif', so the condition follows directly and the loop then
        // expects its block end.
        cond = parseTuple(false, false);
        continue;
      }
      if (end == "else") {
        expectBlockEnd();
        Body elseBody = parseBody({"endif"}, end);
        s->branches.push_back(Branch{nullptr, std::move(elseBody)});
      }
      // Closes the endif tag; parseBody had stopped just after its name.
      expectBlockEnd();
      return s;
    }
  }

  // Reads one or more loop or assignment names, optionally in parentheses. A trailing comma is
  // allowed: "k, v" gives {k, v} and "x," gives {x}. A comma followed by "in" stops the list.
  Target parseNames() {
    Target target;
    bool paren = skipOp("(");
    target.names.push_back(expectIdentifier());
    while (skipOp(",")) {
      if (cur().type != TokenType::Name || isName("in")) break;
      target.names.push_back(expectIdentifier());
    }
    if (paren) expectOp(")");
    return target;
  }

  StmtPtr parseFor(int line) {
    auto s = stmt(StmtKind::For, line);
    s->target = parseNames();
    expectName("in");
    // isTupleEnd stops the iterable at 'if' and 'recursive', so a following filter condition is
    // not swallowed into it.
    s->expr = parseTuple(false, false);
    if (isName("recursive")) fail("recursive loops are not supported");
    if (skipName("if")) s->condition = parseExpression(true);
    expectBlockEnd();
    // Only the loop body counts as inside the loop; the else body is parsed after the decrement,
    // so break there fails.
    ++loopDepth_;
    std::string end;
    s->body = parseBody({"endfor", "else"}, end);
    --loopDepth_;
    if (end == "else") {
      expectBlockEnd();
      s->elseBody = parseBody({"endfor"}, end);
    }
    expectBlockEnd();
    return s;
  }

  StmtPtr parseSet(int line) {
    auto s = stmt(StmtKind::Set, line);
    // A name followed by '.' selects attribute assignment, e.g. "set ns.count = 1" gives names
    // {ns} and attribute count.
    if (cur().type == TokenType::Name && peek().type == TokenType::Operator && peek().text == ".") {
      s->target.names.push_back(expectIdentifier());
      advance();
      s->target.attribute = expectIdentifier();
    } else {
      s->target = parseNames();
    }
    if (skipOp("=")) {
      // Tuples are accepted, so "set a, b = 1, 2" assigns a Tuple expression.
      s->expr = parseTuple(true, false);
      expectBlockEnd();
      return s;
    }
    // Without '=' the tag captures its body, which needs exactly one plain name. Any filters get a
    // null input and apply to the captured body.
    if (!s->target.attribute.empty() || s->target.names.size() != 1)
      fail("a block set takes one plain name");
    s->kind = StmtKind::SetBlock;
    while (skipOp("|")) s->filters.push_back(parseFilter(nullptr));
    expectBlockEnd();
    std::string end;
    s->body = parseBody({"endset"}, end);
    expectBlockEnd();
    return s;
  }

  // Parses "(name, name=default, ...)". A comma is required between entries and a trailing one is
  // allowed, e.g. "(a, b=1,)" gives two parameters.
  std::vector<Parameter> parseParameters() {
    std::vector<Parameter> params;
    expectOp("(");
    while (!isOp(")")) {
      if (!params.empty()) expectOp(",");
      if (isOp(")")) break;
      Parameter p;
      p.name = expectIdentifier();
      if (skipOp("=")) p.defaultValue = parseExpression(true);
      params.push_back(std::move(p));
    }
    expectOp(")");
    return params;
  }

  // The macro name goes into text. The loop depth is saved and cleared so break inside the macro
  // cannot bind to an outer loop, and one optional name after endmacro is skipped.
  StmtPtr parseMacro(int line) {
    auto s = stmt(StmtKind::Macro, line);
    s->text = expectIdentifier();
    s->params = parseParameters();
    expectBlockEnd();
    int savedLoops = loopDepth_;
    loopDepth_ = 0;
    std::string end;
    s->body = parseBody({"endmacro"}, end);
    loopDepth_ = savedLoops;
    if (cur().type == TokenType::Name) advance();
    expectBlockEnd();
    return s;
  }

  // Optional parameters for the body come first; the expression after them must parse to a Call
  // node, e.g. "call(x) f(1)". The loop depth is cleared as for macros.
  StmtPtr parseCallBlock(int line) {
    auto s = stmt(StmtKind::CallBlock, line);
    if (isOp("(")) s->params = parseParameters();
    s->expr = parseExpression(true);
    if (s->expr->kind != ExprKind::Call) fail("expected a call in the call block", line);
    expectBlockEnd();
    int savedLoops = loopDepth_;
    loopDepth_ = 0;
    std::string end;
    s->body = parseBody({"endcall"}, end);
    loopDepth_ = savedLoops;
    expectBlockEnd();
    return s;
  }

  // Takes at least one filter, chained with '|'. Each filter gets a null input because it applies
  // to the rendered body.
  StmtPtr parseFilterBlock(int line) {
    auto s = stmt(StmtKind::FilterBlock, line);
    s->filters.push_back(parseFilter(nullptr));
    while (skipOp("|")) s->filters.push_back(parseFilter(nullptr));
    expectBlockEnd();
    std::string end;
    s->body = parseBody({"endfilter"}, end);
    expectBlockEnd();
    return s;
  }

  StmtPtr parseWith(int line) {
    auto s = stmt(StmtKind::With, line);
    // Reads comma-separated name = expression pairs up to the block end and stores each value as
    // the parameter's default. A bare "with" gives no pairs.
    while (cur().type != TokenType::BlockEnd) {
      if (!s->params.empty()) expectOp(",");
      Parameter p;
      p.name = expectIdentifier();
      expectOp("=");
      p.defaultValue = parseExpression(true);
      s->params.push_back(std::move(p));
    }
    expectBlockEnd();
    std::string end;
    s->body = parseBody({"endwith"}, end);
    expectBlockEnd();
    return s;
  }

  // ---- expressions ----

  bool isTupleEnd() const {
    // Tokens that end a tuple before any further item: the end of a print or block, ')', or the
    // keywords 'if' and 'recursive'.
    const Token& t = cur();
    return t.type == TokenType::VariableEnd || t.type == TokenType::BlockEnd ||
           (t.type == TokenType::Operator && t.text == ")") ||
           (t.type == TokenType::Name && (t.text == "if" || t.text == "recursive"));
  }

  // A single item without a comma is returned unwrapped, so "(x)" is just x. A trailing comma
  // makes a tuple: "1," gives a one-item Tuple. With no items, only explicit parentheses are
  // accepted, which gives the empty tuple "()".
  ExprPtr parseTuple(bool withCondExpr, bool explicitParens) {
    int line = cur().line;
    std::vector<ExprPtr> items;
    bool isTuple = false;
    for (;;) {
      if (!items.empty()) expectOp(",");
      if (isTupleEnd()) break;
      items.push_back(parseExpression(withCondExpr));
      if (isOp(","))
        isTuple = true;
      else
        break;
    }
    if (!isTuple) {
      if (!items.empty()) return std::move(items[0]);
      if (!explicitParens) fail("expected an expression, got '" + describe(cur()) + "'");
    }
    auto e = node(ExprKind::Tuple, line);
    e->args = std::move(items);
    return finish(std::move(e));
  }

  ExprPtr parseExpression(bool withCondExpr) {
    return withCondExpr ? parseCondExpr() : parseOr();
  }

  // "a if c else b" gives children [c, a, b]; with no else the third child is null. The else
  // branch recurses, so "a if x else b if y else c" nests to the right.
  ExprPtr parseCondExpr() {
    ExprPtr expr = parseOr();
    while (isName("if")) {
      int line = cur().line;
      advance();
      ExprPtr cond = parseOr();
      ExprPtr otherwise;
      if (skipName("else")) otherwise = parseCondExpr();
      auto e = node(ExprKind::Cond, line);
      e->children.push_back(std::move(cond));
      e->children.push_back(std::move(expr));
      e->children.push_back(std::move(otherwise));
      expr = finish(std::move(e));
    }
    return expr;
  }

  ExprPtr binaryNode(ExprKind kind, ExprPtr left, ExprPtr right, int line) {
    auto e = node(kind, line);
    e->children.push_back(std::move(left));
    e->children.push_back(std::move(right));
    return e;
  }

  // Left-associative: "a or b or c" becomes Or(Or(a, b), c).
  ExprPtr parseOr() {
    ExprPtr left = parseAnd();
    while (isName("or")) {
      int line = cur().line;
      advance();
      left = finish(binaryNode(ExprKind::Or, std::move(left), parseAnd(), line));
    }
    return left;
  }

  ExprPtr parseAnd() {
    ExprPtr left = parseNot();
    while (isName("and")) {
      int line = cur().line;
      advance();
      left = finish(binaryNode(ExprKind::And, std::move(left), parseNot(), line));
    }
    return left;
  }

  // Handled by recursion rather than by parseUnary, so it bumps nesting_ itself. Not binds looser
  // than comparison: "not a == b" is Not(Compare).
  ExprPtr parseNot() {
    if (isName("not")) {
      int line = cur().line;
      advance();
      if (++nesting_ > kMaxExpressionDepth) fail("expression nested too deeply");
      auto e = node(ExprKind::Not, line);
      e->children.push_back(parseNot());
      --nesting_;
      return finish(std::move(e));
    }
    return parseCompare();
  }

  // A chain stays one node: "a < b <= c" gives children [a, b, c] and ops [Lt, Le]. "not in" needs
  // two tokens of lookahead; a lone 'not' ends the chain.
  ExprPtr parseCompare() {
    int line = cur().line;
    ExprPtr first = parseMath1();
    std::vector<ExprPtr> operands;
    std::vector<CompareOp> ops;
    for (;;) {
      const Token& t = cur();
      CompareOp op;
      if (t.type == TokenType::Operator && (t.text == "==" || t.text == "!=" || t.text == "<" ||
                                            t.text == ">" || t.text == "<=" || t.text == ">=")) {
        op = t.text == "==" ? CompareOp::Eq : t.text == "!=" ? CompareOp::Ne : t.text == "<" ? CompareOp::Lt
             : t.text == ">" ? CompareOp::Gt : t.text == "<=" ? CompareOp::Le : CompareOp::Ge;
        advance();
      } else if (isName("in")) {
        op = CompareOp::In;
        advance();
      } else if (isName("not") && peek().type == TokenType::Name && peek().text == "in") {
        op = CompareOp::NotIn;
        advance();
        advance();
      } else {
        break;
      }
      ops.push_back(op);
      operands.push_back(parseMath1());
    }
    if (ops.empty()) return first;
    auto e = node(ExprKind::Compare, line);
    e->children.push_back(std::move(first));
    for (auto& o : operands) e->children.push_back(std::move(o));
    e->compareOps = std::move(ops);
    return finish(std::move(e));
  }

  ExprPtr binary(BinaryOp op, ExprPtr left, ExprPtr right, int line) {
    auto e = binaryNode(ExprKind::Binary, std::move(left), std::move(right), line);
    e->binaryOp = op;
    return finish(std::move(e));
  }

  // Left-associative: "a - b - c" becomes Sub(Sub(a, b), c). '~' sits below this level, so it
  // binds tighter than + and -.
  ExprPtr parseMath1() {
    ExprPtr left = parseConcat();
    while (isOp("+") || isOp("-")) {
      BinaryOp op = isOp("+") ? BinaryOp::Add : BinaryOp::Sub;
      int line = cur().line;
      advance();
      left = binary(op, std::move(left), parseConcat(), line);
    }
    return left;
  }

  // A run of '~' becomes one flat node: "a ~ b ~ c" gives children [a, b, c].
  ExprPtr parseConcat() {
    int line = cur().line;
    ExprPtr first = parseMath2();
    if (!isOp("~")) return first;
    auto e = node(ExprKind::Concat, line);
    e->children.push_back(std::move(first));
    while (skipOp("~")) e->children.push_back(parseMath2());
    return finish(std::move(e));
  }

  ExprPtr parseMath2() {
    ExprPtr left = parsePow();
    for (;;) {
      BinaryOp op;
      if (isOp("*"))
        op = BinaryOp::Mul;
      else if (isOp("/"))
        op = BinaryOp::Div;
      else if (isOp("//"))
        op = BinaryOp::FloorDiv;
      else if (isOp("%"))
        op = BinaryOp::Mod;
      else
        break;
      int line = cur().line;
      advance();
      left = binary(op, std::move(left), parsePow(), line);
    }
    return left;
  }

  // Left-associative: "2 ** 3 ** 2" becomes Pow(Pow(2, 3), 2). Both sides take filters, so "a **
  // b|f" filters b alone.
  ExprPtr parsePow() {
    ExprPtr left = parseUnary(true);
    while (isOp("**")) {
      int line = cur().line;
      advance();
      left = binary(BinaryOp::Pow, std::move(left), parseUnary(true), line);
    }
    return left;
  }

  ExprPtr parseUnary(bool withFilter) {
    // Counts recursion depth here because input such as "((((" or "----" recurses before any node
    // is finished, so finish alone could not stop it.
    if (++nesting_ > kMaxExpressionDepth) fail("expression nested too deeply");
    int line = cur().line;
    ExprPtr e;
    if (isOp("-") || isOp("+")) {
      ExprKind kind = isOp("-") ? ExprKind::Neg : ExprKind::Pos;
      advance();
      e = node(kind, line);
      // The sign's operand is parsed without filters, so "-x|f" applies f to Neg(x) through the
      // filter step below.
      e->children.push_back(parseUnary(false));
      e = finish(std::move(e));
    } else {
      e = parsePrimary();
    }
    e = parsePostfix(std::move(e));
    if (withFilter) e = parseFilterExpr(std::move(e));
    --nesting_;
    return e;
  }

  ExprPtr literal(Value v, int line) {
    auto e = node(ExprKind::Literal, line);
    e->value = std::move(v);
    return finish(std::move(e));
  }

  // true/True, false/False and none/None become literals; any other name becomes a Name node.
  // Adjacent strings are joined: 'a' 'b' gives "ab".
  ExprPtr parsePrimary() {
    const Token& t = cur();
    int line = t.line;
    switch (t.type) {
      case TokenType::Name: {
        std::string name = t.text;
        advance();
        if (name == "true" || name == "True") return literal(Value::boolean(true), line);
        if (name == "false" || name == "False") return literal(Value::boolean(false), line);
        if (name == "none" || name == "None") return literal(Value::none(), line);
        auto e = node(ExprKind::Name, line);
        e->name = std::move(name);
        return finish(std::move(e));
      }
      case TokenType::String: {
        std::string s = t.text;
        advance();
        while (cur().type == TokenType::String) {
          s += cur().text;
          advance();
        }
        return literal(Value::string(std::move(s)), line);
      }
      case TokenType::Integer: {
        std::int64_t i = t.integer;
        advance();
        return literal(Value::integer(i), line);
      }
      case TokenType::Float: {
        double d = t.number;
        advance();
        return literal(Value::number(d), line);
      }
      case TokenType::Operator:
        if (t.text == "(") {
          advance();
          // With explicit parentheses the empty "()" is a tuple, while "(x)" returns x itself.
          ExprPtr e = parseTuple(true, true);
          expectOp(")");
          return e;
        }
        if (t.text == "[") {
          advance();
          // A trailing comma is allowed, e.g. [1, 2,] gives two items.
          auto e = node(ExprKind::List, line);
          while (!isOp("]")) {
            if (!e->args.empty()) expectOp(",");
            if (isOp("]")) break;
            e->args.push_back(parseExpression(true));
          }
          expectOp("]");
          return finish(std::move(e));
        }
        if (t.text == "{") {
          advance();
          // Keys go in children and values in args at the same index: {'a': 1} gives children
          // ['a'] and args [1].
          auto e = node(ExprKind::Dict, line);
          while (!isOp("}")) {
            if (!e->children.empty()) expectOp(",");
            if (isOp("}")) break;
            e->children.push_back(parseExpression(true));
            expectOp(":");
            e->args.push_back(parseExpression(true));
          }
          expectOp("}");
          return finish(std::move(e));
        }
        break;
      default:
        break;
    }
    // Reached for tokens that cannot start an operand; t still refers to that token because the
    // cursor did not move on this path.
    fail("unexpected '" + describe(t) + "'");
  }

  // Loops so chains such as "a.b[1](c)" build inside out. ".name" gives Attr, and ".0" gives the
  // same Item node as "[0]".
  ExprPtr parsePostfix(ExprPtr e) {
    for (;;) {
      int line = cur().line;
      if (isOp(".")) {
        advance();
        if (cur().type == TokenType::Name) {
          auto a = node(ExprKind::Attr, line);
          a->name = cur().text;
          advance();
          a->children.push_back(std::move(e));
          e = finish(std::move(a));
        } else if (cur().type == TokenType::Integer) {
          auto index = literal(Value::integer(cur().integer), line);
          advance();
          e = finish(binaryNode(ExprKind::Item, std::move(e), std::move(index), line));
        } else {
          fail("expected a name after '.'");
        }
      } else if (isOp("[")) {
        advance();
        e = parseSubscript(std::move(e), line);
        expectOp("]");
      } else if (isOp("(")) {
        e = parseCall(std::move(e));
      } else {
        return e;
      }
    }
  }

  // "x[1]" gives an Item node. Anything with a colon gives a Slice with args [start, stop, step],
  // null where a bound is missing. Example: "x[::2]" leaves start and stop null and sets step to
  // 2.
  ExprPtr parseSubscript(ExprPtr target, int line) {
    ExprPtr start;
    if (!isOp(":")) {
      start = parseExpression(true);
      if (!isOp(":")) return finish(binaryNode(ExprKind::Item, std::move(target), std::move(start), line));
    }
    advance();  // ':'
    ExprPtr stop, step;
    if (!isOp("]") && !isOp(":")) stop = parseExpression(true);
    if (skipOp(":") && !isOp("]")) step = parseExpression(true);
    auto e = node(ExprKind::Slice, line);
    e->children.push_back(std::move(target));
    e->args.push_back(std::move(start));
    e->args.push_back(std::move(stop));
    e->args.push_back(std::move(step));
    return finish(std::move(e));
  }

  // Fills e with positional args, name=value kwargs, *expr and **expr. A second *expr or **expr
  // replaces the first, and a positional after a keyword fails. A trailing comma is allowed.
  void parseArguments(Expr& e) {
    expectOp("(");
    bool first = true;
    while (!isOp(")")) {
      if (!first) expectOp(",");
      first = false;
      if (isOp(")")) break;
      if (skipOp("*")) {
        e.starArgs = parseExpression(true);
      } else if (skipOp("**")) {
        e.starKwargs = parseExpression(true);
      } else if (cur().type == TokenType::Name && peek().type == TokenType::Operator && peek().text == "=") {
        std::string name = cur().text;
        advance();
        advance();
        e.kwargs.emplace_back(std::move(name), parseExpression(true));
      } else {
        if (!e.kwargs.empty()) fail("positional argument after keyword argument");
        e.args.push_back(parseExpression(true));
      }
    }
    expectOp(")");
  }

  ExprPtr parseCall(ExprPtr callee) {
    // The node takes the line of the '(' token.
    auto e = node(ExprKind::Call, cur().line);
    e->children.push_back(std::move(callee));
    parseArguments(*e);
    return finish(std::move(e));
  }

  // Joins names such as "a.b.c"; a '.' not followed by a name is left for the caller.
  std::string dottedName() {
    std::string name = expectIdentifier();
    while (isOp(".") && peek().type == TokenType::Name) {
      advance();
      name += "." + expectIdentifier();
    }
    return name;
  }

  // input is null inside a filter block or a block set.
  ExprPtr parseFilter(ExprPtr input) {
    // The filter is looked up at compile time, so an unknown name fails here. The input, if any,
    // becomes the first child and is followed by the optional arguments.
    int line = cur().line;
    auto e = node(ExprKind::Filter, line);
    e->name = dottedName();
    e->filter = findFilter(e->name);
    if (!e->filter) fail("no filter named '" + e->name + "'", line);
    if (input) e->children.push_back(std::move(input));
    if (isOp("(")) parseArguments(*e);
    return finish(std::move(e));
  }

  // "x is not t" sets negated. One argument may follow without parentheses, e.g. "x is t 3" gives
  // args [3]. That argument is a primary with postfixes only, and else/or/and are not taken as
  // arguments.
  ExprPtr parseTest(ExprPtr input) {
    int line = cur().line;
    auto e = node(ExprKind::Test, line);
    e->negated = skipName("not");
    e->name = dottedName();
    e->test = findTest(e->name);
    if (!e->test) fail("no test named '" + e->name + "'", line);
    e->children.push_back(std::move(input));
    const Token& t = cur();
    if (isOp("(")) {
      parseArguments(*e);
    } else if ((t.type == TokenType::Name || t.type == TokenType::String || t.type == TokenType::Integer ||
                t.type == TokenType::Float || isOp("[") || isOp("{")) &&
               !(t.type == TokenType::Name && (t.text == "else" || t.text == "or" || t.text == "and"))) {
      // Rejects a second 'is' in place of the bare argument, e.g. "x is t is u".
      if (isName("is")) fail("tests cannot be chained with 'is'");
      e->args.push_back(parsePostfix(parsePrimary()));
    }
    return finish(std::move(e));
  }

  // Applies '|filter', 'is test' and calls in source order, so a '(' after a filter that already
  // took its own arguments calls the filter's result.
  ExprPtr parseFilterExpr(ExprPtr e) {
    for (;;) {
      if (skipOp("|")) {
        e = parseFilter(std::move(e));
      } else if (skipName("is")) {
        e = parseTest(std::move(e));
      } else if (isOp("(")) {
        e = parseCall(std::move(e));
      } else {
        return e;
      }
    }
  }

  // Read only through cur() and peek(); pos_ is the sole cursor.
  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  // Counts enclosing for bodies for break and continue; macros and call blocks save it and reset
  // it to zero.
  int loopDepth_ = 0;
  int blockDepth_ = 0;
  // Depth of the unary and not recursion that is in progress.
  int nesting_ = 0;
};

}  // namespace

// Tokenizes with the given options, then parses the tokens once.
std::unique_ptr<Program> parse(std::string_view source, const CompileOptions& options) {
  return Parser(tokenize(source, options)).run();
}

}  // namespace platform::jinja::detail

#include "tmpl/parse.hpp"

#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tmpl/format.hpp"
#include "tmpl/lex.hpp"
#include "tmpl/value.hpp"

namespace tmpl {

namespace {

// Each builtin beside its name. The two checks below make the table name every builtin exactly
// once (as many rows as builtins, in the enum's order), so the enum and the names cannot drift.
struct BuiltinName {
  Builtin fn;
  std::string_view name;
};
constexpr BuiltinName kBuiltins[] = {
    {kFnAnd, "and"},         {kFnOr, "or"},       {kFnNot, "not"},     {kFnLen, "len"},
    {kFnIndex, "index"},     {kFnSlice, "slice"}, {kFnPrint, "print"}, {kFnPrintf, "printf"},
    {kFnPrintln, "println"}, {kFnHtml, "html"},   {kFnJs, "js"},       {kFnUrlquery, "urlquery"},
    {kFnEq, "eq"},           {kFnNe, "ne"},       {kFnLt, "lt"},       {kFnLe, "le"},
    {kFnGt, "gt"},           {kFnGe, "ge"},       {kFnCall, "call"},
};
static_assert(std::size(kBuiltins) == kFnCount, "every builtin needs a name");
constexpr bool BuiltinsInEnumOrder() {
  for (std::size_t i = 0; i < std::size(kBuiltins); ++i) {
    if (kBuiltins[i].fn != static_cast<int>(i)) return false;
  }
  return true;
}
static_assert(BuiltinsInEnumOrder(), "the table of builtins follows the enum's order");

// Nesting of parentheses and control structures is bounded so that hostile templates cannot
// exhaust the stack of the parser or the executor.
constexpr int kMaxDepth = 1000;

// Thrown from deep inside the recursive descent and caught in ParseTemplate, the one way out:
// the first error ends the parse, and unwinding is simpler than threading a result through every
// production. It never leaves this file.
struct ParseError {
  std::string text;
};

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One character of a quoted text at s[i] (Go's UnquoteChar); false on bad syntax. `quote` is the
// quote the text is enclosed in: that quote must be escaped, and only it may be. \x and octal
// escapes give a single byte, \u and \U a whole character (never a surrogate).
bool UnquoteChar(std::string_view s, std::size_t& i, char quote, std::string& out) {
  const char c = s[i];
  if (c == quote && (quote == '\'' || quote == '"')) return false;
  if (static_cast<unsigned char>(c) >= 0x80) {
    std::size_t len = 1;
    const char32_t r = DecodeRune(s.substr(i), len);
    (void)r;
    out.append(s.substr(i, len));
    i += len;
    return true;
  }
  if (c != '\\') {
    out.push_back(c);
    ++i;
    return true;
  }
  if (i + 1 >= s.size()) return false;
  const char e = s[i + 1];
  i += 2;
  switch (e) {
    case 'a':
      out.push_back('\a');
      return true;
    case 'b':
      out.push_back('\b');
      return true;
    case 'f':
      out.push_back('\f');
      return true;
    case 'n':
      out.push_back('\n');
      return true;
    case 'r':
      out.push_back('\r');
      return true;
    case 't':
      out.push_back('\t');
      return true;
    case 'v':
      out.push_back('\v');
      return true;
    case '\\':
      out.push_back('\\');
      return true;
    case '\'':
    case '"':
      if (e != quote) return false;
      out.push_back(e);
      return true;
    case 'x':
    case 'u':
    case 'U': {
      const std::size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (i + n > s.size()) return false;
      std::uint32_t v = 0;
      for (std::size_t k = 0; k < n; ++k) {
        const int h = HexVal(s[i + k]);
        if (h < 0) return false;
        v = v * 16 + static_cast<std::uint32_t>(h);
      }
      i += n;
      if (e == 'x') {
        out.push_back(static_cast<char>(v));
        return true;
      }
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
      AppendRune(out, v);
      return true;
    }
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7': {
      if (i + 2 > s.size()) return false;
      std::uint32_t v = static_cast<std::uint32_t>(e - '0');
      for (std::size_t k = 0; k < 2; ++k) {
        const char d = s[i + k];
        if (d < '0' || d > '7') return false;
        v = v * 8 + static_cast<std::uint32_t>(d - '0');
      }
      if (v > 255) return false;
      i += 2;
      out.push_back(static_cast<char>(v));
      return true;
    }
    default:
      return false;
  }
}

// Go's strconv.Unquote for "..." and `...` texts.
bool Unquote(std::string_view q, std::string& out) {
  if (q.size() < 2) return false;
  if (q[0] == '`') {
    for (char c : q.substr(1, q.size() - 2)) {
      if (c != '\r') out.push_back(c);  // raw texts drop carriage returns
    }
    return true;
  }
  const std::string_view s = q.substr(1, q.size() - 2);
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '\n') return false;
    if (!UnquoteChar(s, i, '"', out)) return false;
  }
  return true;
}

std::string Quote(std::string_view s) {
  std::string out;
  const Value v = Value::StringRef(s);
  AppendSprintf(out, "%q", &v, 1);
  return out;
}

// Go's ParseUint/ParseInt with base 0 (prefixes 0x, 0o, 0b, leading 0 for octal, underscores).
bool ParseUnsigned(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  int base = 10;
  bool prefixed = false;
  if (s.size() > 1 && s[0] == '0') {
    const char p = s[1];
    if (p == 'x' || p == 'X') {
      base = 16;
      s.remove_prefix(2);
      prefixed = true;
    } else if (p == 'o' || p == 'O') {
      base = 8;
      s.remove_prefix(2);
      prefixed = true;
    } else if (p == 'b' || p == 'B') {
      base = 2;
      s.remove_prefix(2);
      prefixed = true;
    } else {
      base = 8;
      s.remove_prefix(1);
      prefixed = true;
    }
  }
  std::uint64_t v = 0;
  bool any = false;
  char prev = prefixed ? '_' : '\0';
  for (char c : s) {
    if (c == '_') {
      if (prev == '_' && !(prefixed && !any)) return false;
      prev = c;
      continue;
    }
    const int d = HexVal(c);
    if (d < 0 || d >= base) return false;
    if (v > (UINT64_MAX - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base))
      return false;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    any = true;
    prev = c;
  }
  if (prev == '_') return false;
  if (!any && !(prefixed && base == 8 && s.empty())) return false;
  out = v;
  return true;
}

bool ParseSigned(std::string_view s, std::int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  std::uint64_t u = 0;
  if (!ParseUnsigned(s, u)) return false;
  if (neg) {
    if (u > static_cast<std::uint64_t>(INT64_MAX) + 1) return false;
    out = static_cast<std::int64_t>(0 - u);
  } else {
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(u);
  }
  return true;
}

bool ParseFloat(std::string_view s, double& out) {
  std::string clean;
  for (char c : s) {
    if (c != '_') clean.push_back(c);
  }
  if (clean.empty()) return false;
  // strtod would also read "inf", "nan" and hexadecimal integers without an exponent.
  const bool hex = clean.find("0x") != std::string::npos || clean.find("0X") != std::string::npos;
  if (hex && clean.find_first_of("pP") == std::string::npos) return false;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return false;
  if (errno == ERANGE && (v > 1 || v < -1)) return false;  // out of range
  out = v;
  return true;
}

// A recursive-descent parser over the lexer's tokens, one function per production of the
// grammar; each function's comment gives its production. The grammar is almost LL(1), but a few
// decisions need to see further ahead before committing: the parser keeps up to three tokens it
// has read and "backed up" (see Next and Backup below) and hands them out again in order.
class Parser {
 public:
  Parser(std::string_view name, std::shared_ptr<const std::string> text, TreeSet& set,
         std::span<const Func> funcs)
      : lex_(*text), name_(name), text_(std::move(text)), set_(set), funcs_(funcs) {}

  void ParseTop();

 private:
  [[noreturn]] void Errorf(const std::string& msg) {
    throw ParseError{"template: " + name_ + ":" + std::to_string(last_line_) + ": " + msg};
  }
  [[noreturn]] void Unexpected(const Token& t, std::string_view context) {
    if (t.type == Item::kError) {
      std::string extra;
      if (action_line_ != 0 && action_line_ != t.line) {
        extra = " in action started at " + name_ + ":" + std::to_string(action_line_);
        if (t.error.ends_with(" action"))
          extra = extra.substr(std::string_view(" in action").size());
      }
      Errorf(t.error + extra);
    }
    Errorf("unexpected " + TokenString(t) + " in " + std::string(context));
  }

  // Lookahead. token_ is a small stack of tokens read but not yet consumed: peek_count_ of them
  // wait, and token_[peek_count_ - 1] is the next one Next returns. token_[0] always holds the
  // latest token taken from the lexer, so Backup() puts that one back; Backup2 and Backup3 put
  // back older tokens the caller still holds, in front of it. Three is the most any decision
  // needs: "$x", a blank, and what follows (see Pipeline).
  Token Next() {
    if (peek_count_ > 0) {
      --peek_count_;
    } else {
      token_[0] = lex_.Next();
      last_line_ = token_[0].line;
    }
    return token_[peek_count_];
  }
  void Backup() { ++peek_count_; }
  // Puts back `t1` and the latest token: Next returns t1 first.
  void Backup2(const Token& t1) {
    token_[1] = t1;
    peek_count_ = 2;
  }
  // Puts back `t2`, `t1` and the latest token, to be read again in that order.
  void Backup3(const Token& t2, const Token& t1) {
    token_[1] = t1;
    token_[2] = t2;
    peek_count_ = 3;
  }
  Token Peek() {
    if (peek_count_ > 0) return token_[peek_count_ - 1];
    peek_count_ = 1;
    token_[0] = lex_.Next();
    last_line_ = token_[0].line;
    return token_[0];
  }
  // Blanks inside actions are tokens because they separate operands ("$x .F" is two, "$x.F" is
  // one); most productions skip them.
  Token NextNonSpace() {
    Token t;
    do {
      t = Next();
    } while (t.type == Item::kSpace);
    return t;
  }
  Token PeekNonSpace() {
    Token t = NextNonSpace();
    Backup();
    return t;
  }
  Token Expect(Item type, std::string_view context) {
    Token t = NextNonSpace();
    if (t.type != type) Unexpected(t, context);
    return t;
  }

  void AddTree(std::unique_ptr<Tree> tree);
  static bool IsEmptyTree(const Node* n);
  std::unique_ptr<ListNode> ItemList(NodePtr& end);
  NodePtr TextOrAction();
  NodePtr Action();
  std::unique_ptr<PipeNode> Pipeline(std::string_view context, Item end);
  void CheckPipeline(const PipeNode& pipe, std::string_view context);
  NodePtr Control(NodeType type, std::string_view context);
  NodePtr IfControl() { return Control(NodeType::kIf, "if"); }
  NodePtr WithControl() { return Control(NodeType::kWith, "with"); }
  NodePtr ElseControl();
  NodePtr BlockControl();
  NodePtr TemplateControl();
  void ParseDefinition();
  std::string ParseTemplateName(const Token& t, std::string_view context);
  std::unique_ptr<CommandNode> Command();
  NodePtr Operand();
  NodePtr Term();
  NodePtr NewNumber(const Token& t);
  std::unique_ptr<VariableNode> NewVariable(std::size_t pos, std::string_view text);
  std::string UnquoteOrFail(std::string_view q) {
    std::string s;
    if (!Unquote(q, s)) Errorf("invalid syntax");
    return s;
  }
  // Variables are numbered per template set: "$" has its global id, each other name one of its
  // own above every interned name.
  std::uint32_t VarId(std::string_view name) {
    if (name == "$") return InternName("$");
    const auto it = var_ids_.find(std::string(name));
    if (it != var_ids_.end()) return it->second;
    const auto id = static_cast<std::uint32_t>(0x80000000u + var_ids_.size());
    var_ids_.emplace(std::string(name), id);
    return id;
  }
  // Counts one more level of nesting; paired with --depth_ where the construct ends.
  void Deeper() {
    if (++depth_ > kMaxDepth) Errorf("max expression depth exceeded");
  }

  Lexer lex_;
  std::string name_;
  std::shared_ptr<const std::string> text_;
  TreeSet& set_;
  std::span<const Func> funcs_;
  Token token_[3];
  int peek_count_ = 0;
  int last_line_ = 1;    // the line of the latest token read: errors name it
  int action_line_ = 0;  // the line of the "{{" being parsed, 0 between actions
  int range_depth_ = 0;  // {{range}} bodies around the current point: {{break}} needs one
  int depth_ = 0;
  // The variables in scope, innermost last. Control structures truncate it back at {{end}}; a
  // definition starts again from "$" alone.
  std::vector<std::string> vars_{"$"};
  std::map<std::string, std::uint32_t> var_ids_;
};

// Whether a tree holds only blank text: such a definition may be replaced by a later one of the
// same name, and does not replace a non-empty one.
bool Parser::IsEmptyTree(const Node* n) {
  if (n == nullptr) return true;
  switch (n->type) {
    case NodeType::kList:
      for (const auto& c : static_cast<const ListNode*>(n)->nodes) {
        if (!IsEmptyTree(c.get())) return false;
      }
      return true;
    case NodeType::kText: {
      for (char c : static_cast<const TextNode*>(n)->text) {
        if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'))
          return false;
      }
      return true;
    }
    default:
      return false;
  }
}

void Parser::AddTree(std::unique_ptr<Tree> tree) {
  auto it = set_.trees.find(tree->name);
  if (it == set_.trees.end() || IsEmptyTree(it->second->root.get())) {
    set_.trees[tree->name] = std::move(tree);
    return;
  }
  if (!IsEmptyTree(tree->root.get())) {
    Errorf("template: multiple definition of template " + Quote(tree->name));
  }
}

// The whole text: (textOrAction | define)* EOF.
// Definitions are lifted out into trees of their own. Telling one apart takes two tokens, "{{"
// and "define"; for any other action both are put back for TextOrAction to read.
void Parser::ParseTop() {
  auto tree = std::make_unique<Tree>();
  tree->name = name_;
  tree->parse_name = name_;
  tree->text = text_;
  tree->root = std::make_unique<ListNode>(Peek().pos);
  while (Peek().type != Item::kEOF) {
    if (Peek().type == Item::kLeftDelim) {
      Token delim = Next();
      if (NextNonSpace().type == Item::kDefine) {
        ParseDefinition();
        continue;
      }
      Backup2(delim);
    }
    NodePtr n = TextOrAction();
    if (n->type == NodeType::kEnd || n->type == NodeType::kElse)
      Errorf("unexpected " + n->String());
    tree->root->nodes.push_back(std::move(n));
  }
  AddTree(std::move(tree));
}

// define: "{{define" stringConstant "}}" itemList "{{end}}"
// Entered after "{{define". The body is a template of its own: its variables start again from
// "$", and the enclosing ones are back afterwards.
void Parser::ParseDefinition() {
  constexpr std::string_view context = "define clause";
  Token name = NextNonSpace();
  if (name.type != Item::kString && name.type != Item::kRawString) Unexpected(name, context);
  auto tree = std::make_unique<Tree>();
  tree->name = UnquoteOrFail(name.val);
  tree->parse_name = name_;
  tree->text = text_;
  Expect(Item::kRightDelim, context);
  const auto saved_vars = vars_;
  vars_ = {"$"};
  NodePtr end;
  tree->root = ItemList(end);
  if (end->type != NodeType::kEnd)
    Errorf("unexpected " + end->String() + " in " + std::string(context));
  vars_ = saved_vars;
  AddTree(std::move(tree));
}

// itemList: textOrAction*
// Ends at "{{end}}" or "{{else}}", which the caller needs to tell apart: the terminating node is
// handed back in `end`, not added to the list. Reaching EOF here means an unclosed structure.
std::unique_ptr<ListNode> Parser::ItemList(NodePtr& end) {
  auto list = std::make_unique<ListNode>(PeekNonSpace().pos);
  while (PeekNonSpace().type != Item::kEOF) {
    NodePtr n = TextOrAction();
    if (n->type == NodeType::kEnd || n->type == NodeType::kElse) {
      end = std::move(n);
      return list;
    }
    list->nodes.push_back(std::move(n));
  }
  Errorf("unexpected EOF");
}

// textOrAction: text | "{{" action
// Comments never get here: the lexer drops them.
NodePtr Parser::TextOrAction() {
  Token t = NextNonSpace();
  switch (t.type) {
    case Item::kText:
      return std::make_unique<TextNode>(t.pos, std::string(t.val));
    case Item::kLeftDelim: {
      action_line_ = t.line;
      NodePtr n = Action();
      action_line_ = 0;
      return n;
    }
    default:
      Unexpected(t, "input");
  }
}

// action: control | pipeline "}}"
// control: block | break | continue | else | end | if | range | template | with
// Entered after "{{": a keyword picks the control structure; anything else is put back and read
// as a pipeline, whose position is that of its first token.
NodePtr Parser::Action() {
  Token t = NextNonSpace();
  switch (t.type) {
    case Item::kBlock:
      return BlockControl();
    case Item::kBreak:
    case Item::kContinue: {
      const bool brk = t.type == Item::kBreak;
      Token n = NextNonSpace();
      if (n.type != Item::kRightDelim) Unexpected(n, brk ? "{{break}}" : "{{continue}}");
      if (range_depth_ == 0)
        Errorf(brk ? "{{break}} outside {{range}}" : "{{continue}} outside {{range}}");
      return std::make_unique<SimpleNode>(brk ? NodeType::kBreak : NodeType::kContinue, t.pos,
                                          t.line);
    }
    case Item::kElse:
      return ElseControl();
    case Item::kEnd: {
      Token e = Expect(Item::kRightDelim, "end");
      return std::make_unique<SimpleNode>(NodeType::kEnd, e.pos, e.line);
    }
    case Item::kIf:
      return IfControl();
    case Item::kRange:
      return Control(NodeType::kRange, "range");
    case Item::kTemplate:
      return TemplateControl();
    case Item::kWith:
      return WithControl();
    default:
      break;
  }
  Backup();
  Token p = Peek();
  auto pipe = Pipeline("command", Item::kRightDelim);
  return std::make_unique<ActionNode>(p.pos, p.line, std::move(pipe));
}

// variable: "$" name? ("." field)*
// The first part is the variable, with its id in the set; the rest are field names.
std::unique_ptr<VariableNode> Parser::NewVariable(std::size_t pos, std::string_view text) {
  auto v = std::make_unique<VariableNode>(pos);
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    v->idents.push_back(Ident{std::string(part), start == 0 ? VarId(part) : FindName(part)});
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return v;
}

// pipeline: declarations? command ("|" command)*
// declarations: variable (":=" | "=")
//             | variable "," variable (":=" | "=")    only in range
// Ends at `end`: "}}" for actions and controls, ")" inside parentheses.
//
// A pipeline that starts with a variable is ambiguous until the token after it is seen: "$x :="
// declares, "$x =" assigns, "$k, $v :=" declares two, while "$x", "$x.F" and "$x 1" use it.
// So the parser reads the variable, the token right after it (perhaps a blank) and the next
// non-blank one. When that is no declaration, all of them go back, the blank included: it
// decides later whether "$x .F" is one operand or two. This is the three-token lookahead.
std::unique_ptr<PipeNode> Parser::Pipeline(std::string_view context, Item end) {
  Token first = PeekNonSpace();
  auto pipe = std::make_unique<PipeNode>(first.pos, first.line);
decls:
  if (Token v = PeekNonSpace(); v.type == Item::kVariable) {
    Next();
    Token after = Peek();
    Token next = PeekNonSpace();
    if (next.type == Item::kAssign || next.type == Item::kDeclare) {
      pipe->is_assign = next.type == Item::kAssign;
      NextNonSpace();
      pipe->decl.push_back(NewVariable(v.pos, v.val));
      vars_.emplace_back(v.val);
    } else if (next.type == Item::kChar && next.val == ",") {
      // "{{range $k, $v := ...}}": the second variable is read by going round again, and must
      // be followed by ":=" or "=" there.
      NextNonSpace();
      pipe->decl.push_back(NewVariable(v.pos, v.val));
      vars_.emplace_back(v.val);
      if (context == "range" && pipe->decl.size() < 2) {
        const Item k = PeekNonSpace().type;
        if (k == Item::kVariable || k == Item::kRightDelim || k == Item::kRightParen) goto decls;
        Errorf("range can only initialize variables");
      }
      Errorf("too many declarations in " + std::string(context));
    } else if (after.type == Item::kSpace) {
      Backup3(v, after);
    } else {
      Backup2(v);
    }
  }
  // The commands, each starting with a token that can begin an operand; Command consumes the
  // "|" after it, and the loop ends at `end`.
  for (;;) {
    Token t = NextNonSpace();
    if (t.type == end) {
      CheckPipeline(*pipe, context);
      return pipe;
    }
    switch (t.type) {
      case Item::kBool:
      case Item::kCharConstant:
      case Item::kComplex:
      case Item::kDot:
      case Item::kField:
      case Item::kIdentifier:
      case Item::kNumber:
      case Item::kNil:
      case Item::kRawString:
      case Item::kString:
      case Item::kVariable:
      case Item::kLeftParen:
        Backup();
        pipe->cmds.push_back(Command());
        break;
      default:
        Unexpected(t, context);
    }
  }
}

// Every stage after the first gets the previous stage's result as its last argument. A constant
// or a lone dot cannot take an argument, so it may only start a pipeline.
void Parser::CheckPipeline(const PipeNode& pipe, std::string_view context) {
  if (pipe.cmds.empty()) Errorf("missing value for " + std::string(context));
  for (std::size_t i = 1; i < pipe.cmds.size(); ++i) {
    switch (pipe.cmds[i]->args[0]->type) {
      case NodeType::kBool:
      case NodeType::kDot:
      case NodeType::kNil:
      case NodeType::kNumber:
      case NodeType::kString:
        Errorf("non executable command in pipeline stage " + std::to_string(i + 1));
      default:
        break;
    }
  }
}

// if:    "{{if" pipeline "}}" itemList ("{{else}}" itemList)? "{{end}}"
//      | "{{if" pipeline "}}" itemList "{{else if" ... "}}"     (likewise for with)
// range: "{{range" pipeline "}}" itemList ("{{else}}" itemList)? "{{end}}"
// with:  as if
// Entered after the keyword. Variables declared in the pipeline or the body go out of scope at
// the end of the structure.
NodePtr Parser::Control(NodeType type, std::string_view context) {
  Deeper();
  const std::size_t nvars = vars_.size();
  auto node = std::make_unique<BranchNode>(type, 0, 0);
  node->pipe = Pipeline(context, Item::kRightDelim);
  node->pos = node->pipe->pos;
  node->line = node->pipe->line;
  if (type == NodeType::kRange) ++range_depth_;
  NodePtr next;
  node->list = ItemList(next);
  if (type == NodeType::kRange) --range_depth_;
  if (next->type == NodeType::kElse) {
    // "else if" and "else with" nest the second branch in the else list and share the {{end}}.
    if (type == NodeType::kIf && Peek().type == Item::kIf) {
      Next();
      node->else_list = std::make_unique<ListNode>(next->pos);
      node->else_list->nodes.push_back(IfControl());
    } else if (type == NodeType::kWith && Peek().type == Item::kWith) {
      Next();
      node->else_list = std::make_unique<ListNode>(next->pos);
      node->else_list->nodes.push_back(WithControl());
    } else {
      NodePtr end;
      node->else_list = ItemList(end);
      if (end->type != NodeType::kEnd) Errorf("expected end; found " + end->String());
    }
  }
  vars_.resize(nvars);
  --depth_;
  return node;
}

// else: "{{else}}" | "{{else if" ... | "{{else with" ...
// Entered after "else". For a chained branch the "if" or "with" is only peeked at, not consumed:
// Control sees it after the else node and parses the branch as a nested structure.
NodePtr Parser::ElseControl() {
  Token p = PeekNonSpace();
  if (p.type == Item::kIf || p.type == Item::kWith)
    return std::make_unique<SimpleNode>(NodeType::kElse, p.pos, p.line);
  Token t = Expect(Item::kRightDelim, "else");
  return std::make_unique<SimpleNode>(NodeType::kElse, t.pos, t.line);
}

// The name of a template: a string constant, quoted or raw.
std::string Parser::ParseTemplateName(const Token& t, std::string_view context) {
  if (t.type != Item::kString && t.type != Item::kRawString) Unexpected(t, context);
  return UnquoteOrFail(t.val);
}

// block: "{{block" stringConstant pipeline "}}" itemList "{{end}}"
// Entered after "block". A definition and a {{template}} call of it in one: the body becomes a
// template of its own, with a fresh variable scope and outside any {{range}}.
NodePtr Parser::BlockControl() {
  constexpr std::string_view context = "block clause";
  Token t = NextNonSpace();
  std::string name = ParseTemplateName(t, context);
  auto pipe = Pipeline(context, Item::kRightDelim);
  Deeper();
  auto tree = std::make_unique<Tree>();
  tree->name = name;
  tree->parse_name = name_;
  tree->text = text_;
  const auto saved_vars = vars_;
  const int saved_range = range_depth_;
  vars_ = {"$"};
  range_depth_ = 0;
  NodePtr end;
  tree->root = ItemList(end);
  if (end->type != NodeType::kEnd)
    Errorf("unexpected " + end->String() + " in " + std::string(context));
  vars_ = saved_vars;
  range_depth_ = saved_range;
  --depth_;
  AddTree(std::move(tree));
  return std::make_unique<TemplateNode>(t.pos, t.line, name, std::move(pipe));
}

// template: "{{template" stringConstant pipeline? "}}"
// Entered after "template"; without a pipeline the called template gets no data.
NodePtr Parser::TemplateControl() {
  constexpr std::string_view context = "template clause";
  Token t = NextNonSpace();
  std::string name = ParseTemplateName(t, context);
  std::unique_ptr<PipeNode> pipe;
  if (NextNonSpace().type != Item::kRightDelim) {
    Backup();
    pipe = Pipeline(context, Item::kRightDelim);
  }
  return std::make_unique<TemplateNode>(t.pos, t.line, name, std::move(pipe));
}

// command: operand (blank operand)*
// Operands are separated by blanks. A command ends at "|", which it consumes, or at "}}" or ")",
// which it leaves for Pipeline or the enclosing term to check.
std::unique_ptr<CommandNode> Parser::Command() {
  auto cmd = std::make_unique<CommandNode>(PeekNonSpace().pos);
  for (;;) {
    PeekNonSpace();
    NodePtr operand = Operand();
    if (operand) cmd->args.push_back(std::move(operand));
    Token t = Next();
    if (t.type == Item::kSpace) continue;
    if (t.type == Item::kRightDelim || t.type == Item::kRightParen) {
      Backup();
    } else if (t.type != Item::kPipe) {
      Unexpected(t, "operand");
    }
    break;
  }
  if (cmd->args.empty()) Errorf("empty command");
  return cmd;
}

// operand: term field*
// Fields written right after a term ("$x.A.B", "(index .L 0).Name") chain onto it: a field or
// variable takes them as more names of its own, anything else is wrapped in a chain node.
// Constants and a lone dot have no fields.
NodePtr Parser::Operand() {
  NodePtr node = Term();
  if (!node) return nullptr;
  if (Peek().type == Item::kField) {
    auto chain = std::make_unique<ChainNode>(Peek().pos, nullptr);
    while (Peek().type == Item::kField) {
      const std::string_view f = Next().val.substr(1);
      chain->fields.push_back(Ident{std::string(f), FindName(f)});
    }
    switch (node->type) {
      case NodeType::kField: {
        auto* field = static_cast<FieldNode*>(node.get());
        for (auto& id : chain->fields) field->idents.push_back(std::move(id));
        field->pos = chain->pos;
        return node;
      }
      case NodeType::kVariable: {
        auto* var = static_cast<VariableNode*>(node.get());
        for (auto& id : chain->fields) var->idents.push_back(std::move(id));
        var->pos = chain->pos;
        return node;
      }
      case NodeType::kBool:
      case NodeType::kString:
      case NodeType::kNumber:
      case NodeType::kNil:
      case NodeType::kDot:
        Errorf("unexpected . after term " + Quote(node->String()));
      default:
        chain->node = std::move(node);
        return chain;
    }
  }
  return node;
}

// term: literal | function | nil | "." | field | variable | "(" pipeline ")"
// literal: bool | number | character | string | raw string
// Returns null, with the token put back, when the token cannot start a term: Command then
// decides whether the command is over. Functions are the program's and the builtins, checked
// here so that a misspelt name fails at parse time.
NodePtr Parser::Term() {
  Token t = NextNonSpace();
  switch (t.type) {
    case Item::kIdentifier: {
      for (const Func& fn : funcs_) {
        if (fn.name == t.val)
          return std::make_unique<IdentifierNode>(t.pos, std::string(t.val), -1, fn.append);
      }
      const int f = LookupBuiltin(t.val);
      if (f < 0) Errorf("function " + Quote(t.val) + " not defined");
      return std::make_unique<IdentifierNode>(t.pos, std::string(t.val), f);
    }
    case Item::kDot:
      return std::make_unique<DotNode>(t.pos);
    case Item::kNil:
      return std::make_unique<NilNode>(t.pos);
    case Item::kVariable: {
      auto v = NewVariable(t.pos, t.val);
      for (const auto& name : vars_) {
        if (name == v->idents[0].name) return v;
      }
      Errorf("undefined variable " + Quote(v->idents[0].name));
    }
    case Item::kField: {
      auto f = std::make_unique<FieldNode>(t.pos);
      const std::string_view name = t.val.substr(1);
      f->idents.push_back(Ident{std::string(name), FindName(name)});
      return f;
    }
    case Item::kBool:
      return std::make_unique<BoolNode>(t.pos, t.val == "true");
    case Item::kCharConstant:
    case Item::kComplex:
    case Item::kNumber:
      return NewNumber(t);
    case Item::kLeftParen: {
      Deeper();
      auto pipe = Pipeline("parenthesized pipeline", Item::kRightParen);
      --depth_;
      return pipe;
    }
    case Item::kString:
    case Item::kRawString:
      return std::make_unique<StringNode>(t.pos, std::string(t.val), UnquoteOrFail(t.val));
    default:
      Backup();
      return nullptr;
  }
}

// A numeric constant is untyped, as in the language: one text can be an int, a uint and a float
// at once ("1" is all three, "-1" not a uint, "1.5" only a float, "1e3" all three), and the use
// picks the form. A character constant is a number too, its code point. Complex constants are
// lexed but not supported.
NodePtr Parser::NewNumber(const Token& t) {
  auto n = std::make_unique<NumberNode>(t.pos, std::string(t.val));
  const std::string_view text = t.val;
  if (t.type == Item::kCharConstant) {
    std::string ch;
    std::size_t i = 1;
    if (text.size() < 3 || !UnquoteChar(text, i, '\'', ch)) Errorf("invalid syntax");
    if (text.substr(i) != "'") Errorf("malformed character constant: " + std::string(text));
    std::size_t len = 1;
    const char32_t r = ch.size() == 1 ? static_cast<unsigned char>(ch[0]) : DecodeRune(ch, len);
    n->is_int = n->is_uint = n->is_float = true;
    n->i = static_cast<std::int64_t>(r);
    n->u = r;
    n->f = static_cast<double>(r);
    return n;
  }
  if (t.type == Item::kComplex || (!text.empty() && text.back() == 'i')) {
    Errorf("complex constant " + Quote(text) + " is not supported");
  }
  std::uint64_t u = 0;
  std::string_view utext = text;
  if (!utext.empty() && utext[0] == '+') utext.remove_prefix(1);
  if (ParseUnsigned(utext, u)) {
    n->is_uint = true;
    n->u = u;
  }
  std::int64_t i = 0;
  if (ParseSigned(text, i)) {
    n->is_int = true;
    n->i = i;
    if (i == 0) {
      n->is_uint = true;
      n->u = 0;
    }
  }
  if (n->is_int) {
    n->is_float = true;
    n->f = static_cast<double>(n->i);
  } else if (n->is_uint) {
    n->is_float = true;
    n->f = static_cast<double>(n->u);
  } else {
    double f = 0;
    if (ParseFloat(text, f)) {
      if (text.find_first_of(".eEpP") == std::string_view::npos)
        Errorf("integer overflow: " + Quote(text));
      n->is_float = true;
      n->f = f;
      if (f >= -9.2233720368547758e18 && f < 9.2233720368547758e18 &&
          static_cast<double>(static_cast<std::int64_t>(f)) == f) {
        n->is_int = true;
        n->i = static_cast<std::int64_t>(f);
      }
      if (f >= 0 && f < 1.8446744073709552e19 &&
          static_cast<double>(static_cast<std::uint64_t>(f)) == f) {
        n->is_uint = true;
        n->u = static_cast<std::uint64_t>(f);
      }
    }
  }
  if (!n->is_int && !n->is_uint && !n->is_float) Errorf("illegal number syntax: " + Quote(text));
  return n;
}

}  // namespace

// Recognises the few action shapes that templates use most ("{{.Name}}", "{{js .Name}}") so the
// executor can run them without the general pipeline machinery.
ActionNode::ActionNode(std::size_t p, int l, std::unique_ptr<PipeNode> pp)
    : Node(NodeType::kAction, p), line(l), pipe(std::move(pp)) {
  if (!pipe->decl.empty() || pipe->cmds.size() != 1) return;
  const auto& args = pipe->cmds[0]->args;
  auto simple = [](const Node* n) {
    return n->type == NodeType::kField || n->type == NodeType::kVariable ||
           n->type == NodeType::kDot;
  };
  if (args.size() == 1 &&
      (args[0]->type == NodeType::kField || args[0]->type == NodeType::kVariable)) {
    fast = FastAction::kPrint;
    fast_arg = args[0].get();
  } else if (args.size() == 2 && args[0]->type == NodeType::kIdentifier && simple(args[1].get())) {
    const auto* id = static_cast<const IdentifierNode*>(args[0].get());
    if (id->append != nullptr) {
      fast = FastAction::kFunc;
      fast_func = id->append;
      fast_arg = args[1].get();
      return;
    }
    switch (id->func) {
      case kFnJs:
        fast = FastAction::kJs;
        break;
      case kFnHtml:
        fast = FastAction::kHtml;
        break;
      case kFnUrlquery:
        fast = FastAction::kUrlquery;
        break;
      default:
        return;
    }
    fast_arg = args[1].get();
  }
}

void ChainNode::Write(std::string& out) const {
  if (node->type == NodeType::kPipe) {
    out.push_back('(');
    node->Write(out);
    out.push_back(')');
  } else {
    node->Write(out);
  }
  for (const auto& f : fields) {
    out.push_back('.');
    out.append(f.name);
  }
}

void CommandNode::Write(std::string& out) const {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out.push_back(' ');
    if (args[i]->type == NodeType::kPipe) {
      out.push_back('(');
      args[i]->Write(out);
      out.push_back(')');
    } else {
      args[i]->Write(out);
    }
  }
}

void PipeNode::Write(std::string& out) const {
  if (!decl.empty()) {
    for (std::size_t i = 0; i < decl.size(); ++i) {
      if (i > 0) out.append(", ");
      decl[i]->Write(out);
    }
    out.append(is_assign ? " = " : " := ");
  }
  for (std::size_t i = 0; i < cmds.size(); ++i) {
    if (i > 0) out.append(" | ");
    cmds[i]->Write(out);
  }
}

void BranchNode::Write(std::string& out) const {
  const char* name = type == NodeType::kIf ? "if" : type == NodeType::kRange ? "range" : "with";
  out.append("{{");
  out.append(name);
  out.push_back(' ');
  pipe->Write(out);
  out.append("}}");
  list->Write(out);
  if (else_list) {
    out.append("{{else}}");
    else_list->Write(out);
  }
  out.append("{{end}}");
}

void TemplateNode::Write(std::string& out) const {
  out.append("{{template ");
  out.append(Quote(name));
  if (pipe) {
    out.push_back(' ');
    pipe->Write(out);
  }
  out.append("}}");
}

int LookupBuiltin(std::string_view name) {
  for (const BuiltinName& b : kBuiltins) {
    if (b.name == name) return b.fn;
  }
  return -1;
}

support::Result<std::shared_ptr<TreeSet>> ParseTemplate(std::string_view name,
                                                        std::string_view text,
                                                        std::span<const Func> funcs) {
  // One copy of the text, shared by the trees: the lexer's tokens are views into it, and
  // execution errors count lines and columns in it from a node's offset.
  auto set = std::make_shared<TreeSet>();
  auto owned = std::make_shared<const std::string>(text);
  try {
    Parser p(name, owned, *set, funcs);
    p.ParseTop();
  } catch (const ParseError& e) {
    return support::Error::New(e.text);
  }
  return set;
}

}  // namespace tmpl

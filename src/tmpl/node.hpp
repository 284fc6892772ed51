#pragma once

// The parse tree of a template. Nodes print themselves back in the template syntax, which is how
// execution errors show where they happened ("at <.Ch.Number>").

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tmpl/func.hpp"
#include "tmpl/time.hpp"

namespace tmpl {

enum class NodeType : std::uint8_t {
  kText,
  kAction,
  kBool,
  kChain,
  kCommand,
  kDot,
  kField,
  kIdentifier,
  kIf,
  kList,
  kNil,
  kNumber,
  kPipe,
  kRange,
  kString,
  kTemplate,
  kVariable,
  kWith,
  kBreak,
  kContinue,
  kEnd,
  kElse,
};

struct Tree;

struct Node {
  Node(NodeType t, std::size_t p) : type(t), pos(p) {}
  virtual ~Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  // Appends the node in template syntax.
  virtual void Write(std::string& out) const = 0;
  std::string String() const {
    std::string s;
    Write(s);
    return s;
  }
  NodeType type;
  std::size_t pos;  // byte offset in the template text
};

using NodePtr = std::unique_ptr<Node>;

// A field or variable name with its interned id (see InternName).
struct Ident {
  std::string name;
  std::uint32_t id = 0;
};

struct TextNode : Node {
  TextNode(std::size_t p, std::string t) : Node(NodeType::kText, p), text(std::move(t)) {}
  void Write(std::string& out) const override { out.append(text); }
  std::string text;
};

struct ListNode : Node {
  explicit ListNode(std::size_t p) : Node(NodeType::kList, p) {}
  void Write(std::string& out) const override {
    for (const auto& n : nodes) n->Write(out);
  }
  std::vector<NodePtr> nodes;
};

struct DotNode : Node {
  explicit DotNode(std::size_t p) : Node(NodeType::kDot, p) {}
  void Write(std::string& out) const override { out.push_back('.'); }
};

struct NilNode : Node {
  explicit NilNode(std::size_t p) : Node(NodeType::kNil, p) {}
  void Write(std::string& out) const override { out.append("nil"); }
};

struct BoolNode : Node {
  BoolNode(std::size_t p, bool v) : Node(NodeType::kBool, p), value(v) {}
  void Write(std::string& out) const override { out.append(value ? "true" : "false"); }
  bool value;
};

struct NumberNode : Node {
  NumberNode(std::size_t p, std::string t) : Node(NodeType::kNumber, p), text(std::move(t)) {}
  void Write(std::string& out) const override { out.append(text); }
  std::string text;
  bool is_int = false;
  bool is_uint = false;
  bool is_float = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
};

struct StringNode : Node {
  StringNode(std::size_t p, std::string q, std::string t)
      : Node(NodeType::kString, p), quoted(std::move(q)), text(std::move(t)), layout(text) {}
  void Write(std::string& out) const override { out.append(quoted); }
  std::string quoted;
  std::string text;
  // The text split as a time layout, for constants that are passed to Format.
  TimeLayout layout;
};

struct FieldNode : Node {
  explicit FieldNode(std::size_t p) : Node(NodeType::kField, p) {}
  void Write(std::string& out) const override {
    for (const auto& id : idents) {
      out.push_back('.');
      out.append(id.name);
    }
  }
  std::vector<Ident> idents;
};

struct VariableNode : Node {
  explicit VariableNode(std::size_t p) : Node(NodeType::kVariable, p) {}
  void Write(std::string& out) const override {
    for (std::size_t i = 0; i < idents.size(); ++i) {
      if (i > 0) out.push_back('.');
      out.append(idents[i].name);
    }
  }
  std::vector<Ident> idents;  // idents[0] is the variable ("$x"), then fields
};

struct IdentifierNode : Node {
  IdentifierNode(std::size_t p, std::string n, int f, FuncAppend a = nullptr)
      : Node(NodeType::kIdentifier, p), name(std::move(n)), func(f), append(a) {}
  void Write(std::string& out) const override { out.append(name); }
  std::string name;
  int func;                     // the builtin (see Builtin in parse.hpp), or -1 for `append`
  FuncAppend append = nullptr;  // a function of the program (see func.hpp), or null
};

struct PipeNode;

struct ChainNode : Node {
  ChainNode(std::size_t p, NodePtr n) : Node(NodeType::kChain, p), node(std::move(n)) {}
  void Write(std::string& out) const override;
  NodePtr node;
  std::vector<Ident> fields;
};

struct CommandNode : Node {
  explicit CommandNode(std::size_t p) : Node(NodeType::kCommand, p) {}
  void Write(std::string& out) const override;
  std::vector<NodePtr> args;
};

struct PipeNode : Node {
  PipeNode(std::size_t p, int l) : Node(NodeType::kPipe, p), line(l) {}
  void Write(std::string& out) const override;
  int line;
  bool is_assign = false;
  std::vector<std::unique_ptr<VariableNode>> decl;
  std::vector<std::unique_ptr<CommandNode>> cmds;
};

// Actions of the commonest shapes, {{.Field}} and {{js .Field}}, which the executor runs
// without the general call machinery (with the same results and errors).
enum class FastAction : std::uint8_t { kNone, kPrint, kJs, kHtml, kUrlquery, kFunc };

struct ActionNode : Node {
  ActionNode(std::size_t p, int l, std::unique_ptr<PipeNode> pp);
  void Write(std::string& out) const override {
    out.append("{{");
    pipe->Write(out);
    out.append("}}");
  }
  int line;
  std::unique_ptr<PipeNode> pipe;
  FastAction fast = FastAction::kNone;
  const Node* fast_arg = nullptr;  // the field, variable or dot the fast shape prints
  FuncAppend fast_func = nullptr;  // the program's function of kFunc
};

// if, range and with.
struct BranchNode : Node {
  BranchNode(NodeType t, std::size_t p, int l) : Node(t, p), line(l) {}
  void Write(std::string& out) const override;
  int line;
  std::unique_ptr<PipeNode> pipe;
  std::unique_ptr<ListNode> list;
  std::unique_ptr<ListNode> else_list;
};

struct TemplateNode : Node {
  TemplateNode(std::size_t p, int l, std::string n, std::unique_ptr<PipeNode> pp)
      : Node(NodeType::kTemplate, p), line(l), name(std::move(n)), pipe(std::move(pp)) {}
  void Write(std::string& out) const override;
  int line;
  std::string name;
  std::unique_ptr<PipeNode> pipe;  // may be null
};

struct SimpleNode : Node {
  SimpleNode(NodeType t, std::size_t p, int l) : Node(t, p), line(l) {}
  void Write(std::string& out) const override {
    switch (type) {
      case NodeType::kBreak:
        out.append("{{break}}");
        break;
      case NodeType::kContinue:
        out.append("{{continue}}");
        break;
      case NodeType::kEnd:
        out.append("{{end}}");
        break;
      default:
        out.append("{{else}}");
        break;
    }
  }
  int line;
};

// One named template: its body and the text it was parsed from (for error locations).
struct Tree {
  std::string name;
  std::string parse_name;
  std::shared_ptr<const std::string> text;
  std::unique_ptr<ListNode> root;
};

// Every template defined by one parse, by name.
struct TreeSet {
  std::map<std::string, std::unique_ptr<Tree>, std::less<>> trees;
};

}  // namespace tmpl

// The executor: walks a parse tree over a value, writing into the caller's buffer.
//
// Execution errors unwind through a private exception that Execute turns back into an Error:
// every evaluation step can fail, and checking a result after each of them would double the
// code on the paths that matter for speed. Nothing outside this file sees the exception.

#include <array>
#include <new>
#include <vector>

#include "tmpl/format.hpp"
#include "tmpl/funcs.hpp"
#include "tmpl/methods.hpp"
#include "tmpl/node.hpp"
#include "tmpl/parse.hpp"
#include "tmpl/template.hpp"

namespace tmpl {

namespace {

// Templates calling templates: deep enough for any sensible recursion, shallow enough for the
// stack of a worker thread.
constexpr int kMaxTemplateDepth = 1000;
// Nested control structures, parenthesised pipelines and template calls together.
constexpr int kMaxNesting = 2000;

// The private exception: it carries the finished message from Errorf through the evaluation frames
// to Execute, which copies the text into an Error.
struct ExecAbort {
  std::string text;
};

// How a node ended. A break or continue travels up as a return value through lists and if/with
// bodies until WalkRange sees it, so `Nest` guards and variable marks on the way are unwound
// normally.
enum class Flow { kNormal, kBreak, kContinue };

// One entry of the variable stack. Lookups compare `id`, the interned name, and so need no string
// comparison; `name` points into the parse tree or at kDollar, which both outlive the execution.
struct Var {
  std::uint32_t id;
  const std::string* name;
  Value value;
};

// Arguments of one call, kept on the stack for the usual few.
class ArgList {
 public:
  // The first four values go into the inline array. The fifth moves those four to the heap,
  // reserving room for eight, and from then on values are added there, so data() is one contiguous
  // run in both cases. A Push can move the values, so take data() after the last one.
  void Push(Value v) {
    if (!spilled_ && n_ < kInline) {
      inline_[n_++] = std::move(v);
      return;
    }
    if (!spilled_) {
      heap_.reserve(n_ + 4);
      for (std::size_t i = 0; i < n_; ++i) heap_.push_back(std::move(inline_[i]));
      spilled_ = true;
    }
    heap_.push_back(std::move(v));
    ++n_;
  }
  const Value* data() const { return spilled_ ? heap_.data() : inline_.data(); }
  std::size_t size() const { return n_; }
  const Value& operator[](std::size_t i) const { return data()[i]; }

 private:
  static constexpr std::size_t kInline = 4;
  std::array<Value, kInline> inline_;
  std::size_t n_ = 0;
  bool spilled_ = false;
  std::vector<Value> heap_;
};

// A command's words: p[0] is the command itself, then its arguments. Empty when a field, a
// variable or a function is used as an argument of another command.
struct Args {
  // When `n` is above 1 the command has arguments and they start at p[1]. An empty Args goes
  // together with a null `final`, since code that reports an argument error names p[0].
  const NodePtr* p = nullptr;
  std::size_t n = 0;
};

// The name is interned once, on first use, and the id is then shared by the executions of the
// program.
std::uint32_t DollarId() {
  static const std::uint32_t id = InternName("$");
  return id;
}

// Has static storage because entries of the variable stack keep a pointer to it.
const std::string kDollar = "$";

// The value borrows `s` for the length of the call, which is enough because the quoted copy is
// built before returning.
std::string QuoteText(std::string_view s) {
  std::string out;
  const Value v = Value::StringRef(s);
  AppendSprintf(out, "%q", &v, 1);
  return out;
}

std::string PrintV(const Value& v) {
  std::string out;
  AppendSprint(out, &v, 1);
  return out;
}

// The result is a view, either of a[0]'s own text or of the per-thread scratch text. Use it before
// the next call on the same thread and while the arguments are still alive.
std::string_view EscaperInput(const Value* a, std::size_t n);

// Per thread, so that warm executions allocate nothing: the variable stack and the scratch text
// of the escaping functions.
thread_local std::vector<Var> tls_vars;
// Cleared at the start of each EscaperInput call but not released, so its capacity is reused by
// later calls.
thread_local std::string tls_scratch;

// The state of one execution. Walk handles nodes that produce output or control flow, and the Eval
// methods compute values. `final` is the value piped in from the previous command, null if there
// is none. `sink` and `printed` go together: when a sink is given, a text result may be written
// straight into it, `*printed` is set, and the returned value is then empty.
class State {
 public:
  State(const TreeSet& set, const Tree* tree, std::string& out, const ExecLimits& limits)
      : set_(set),
        tree_(tree),
        out_(out),
        max_output_(limits.max_output),
        max_steps_(limits.max_steps),
        output_error_(limits.output_error),
        start_(out.size()),
        vars_(tls_vars) {}

  // The stack belongs to one execution at a time on this thread, as it is cleared here first. `$`
  // is put at the bottom with the data, and base_ = 0 makes it visible to the root template. The
  // clear at the end drops the values but keeps the capacity.
  void Run(const Value& data) {
    vars_.clear();
    vars_.push_back(Var{DollarId(), &kDollar, data});
    base_ = 0;
    if (tree_->root == nullptr)
      Errorf(QuoteText(tree_->name) + " is an incomplete or empty template");
    Walk(data, tree_->root.get());
    vars_.clear();
  }

 private:
  // Builds the message and throws. The position comes from node_, so a caller that has evaluated
  // something since must first set node_ back to the node it wants named. With a null node_ the
  // message carries the template name alone, as the limit errors do.
  [[noreturn]] void Errorf(const std::string& msg) {
    std::string s = "template: ";
    if (node_ == nullptr) {
      s += tree_->name + ": " + msg;
    } else {
      const std::string& text = *tree_->text;
      // Lines count from 1 and columns from 0, in bytes. For the text "ab\ncd" and position 4, the
      // last newline before it is at 2, so the column is 4 - 3 = 1 and the line is 2. The position
      // is clamped so that the view stays within the text.
      const std::size_t pos = node_->pos <= text.size() ? node_->pos : text.size();
      const std::string_view before(text.data(), pos);
      const std::size_t nl = before.rfind('\n');
      const std::size_t col = nl == std::string_view::npos ? pos : pos - (nl + 1);
      std::size_t line = 1;
      for (char c : before) line += c == '\n' ? 1 : 0;
      s += tree_->parse_name + ":" + std::to_string(line) + ":" + std::to_string(col) +
           ": executing " + QuoteText(tree_->name) + " at <" + node_->String() + ">: " + msg;
    }
    // The stack is per thread and outlives this State, so the values are released here rather than
    // kept until the next execution.
    vars_.clear();
    throw ExecAbort{std::move(s)};
  }

  // Counts one unit of work; exactly max_steps_ units are allowed and the next one fails. Node
  // visits and range iterations both count, which bounds a loop over a huge integer even if its
  // body is empty.
  void Step() {
    if (++steps_ > max_steps_) {
      node_ = nullptr;
      Errorf("execution step limit exceeded");
    }
  }
  // Runs after an append, so the buffer may already hold the piece that went over the limit. Only
  // bytes added by this execution count: text that was in the buffer before, up to start_, is left
  // out.
  void CheckOutput() {
    if (out_.size() - start_ > max_output_) {
      node_ = nullptr;
      Errorf(std::string(output_error_));
    }
  }

  // Counts one level of nesting for as long as the guard lives. A template that calls itself
  // inside an `if` uses two levels per round, one for the `if` and one for the call, so 1000
  // rounds reach the limit of 2000.
  struct Nest {
    explicit Nest(State& s) : s_(s) {
      if (++s_.nest_ > kMaxNesting)
        s_.Errorf("exceeded maximum nesting depth (" + std::to_string(kMaxNesting) + ")");
    }
    ~Nest() { --s_.nest_; }
    State& s_;
  };

  // Ends a scope: drops the variables declared since `mark` was read from vars_.size(). A
  // declaration does not pop itself, so it lives until the enclosing control structure or template
  // call ends.
  void Pop(std::size_t mark) { vars_.resize(mark); }

  // Searches from the newest entry down to base_, so an inner declaration hides an outer one of
  // the same name and the caller's variables stay out of reach. The reference points into the
  // stack and is invalid after the next declaration that makes the vector grow.
  const Value& VarValue(const Ident& id) {
    for (std::size_t i = vars_.size(); i-- > base_;) {
      if (vars_[i].id == id.id) return vars_[i].value;
    }
    Errorf("undefined variable: " + id.name);
  }
  // Changes the innermost visible variable of that name in place and declares nothing, so an
  // assignment inside an `if` or `range` is still seen after that block ends.
  void SetVar(const Ident& id, const Value& v) {
    for (std::size_t i = vars_.size(); i-- > base_;) {
      if (vars_[i].id == id.id) {
        vars_[i].value = v;
        return;
      }
    }
    Errorf("undefined variable: " + id.name);
  }

  Flow Walk(const Value& dot, const Node* node);
  Flow WalkIfOrWith(const Value& dot, const BranchNode* n);
  Flow WalkRange(const Value& dot, const BranchNode* n);
  void WalkTemplate(const Value& dot, const TemplateNode* n);

  Value EvalPipeline(const Value& dot, const PipeNode* pipe, std::string* sink, bool* printed);
  Value EvalCommand(const Value& dot, const CommandNode* cmd, const Value* final, std::string* sink,
                    bool* printed);
  // Rejects arguments, written or piped, for a thing that is a plain value. args.n counts the
  // command word itself, hence the test for more than one.
  void NotAFunction(Args args, const Value* final) {
    if (args.n > 1 || final != nullptr)
      Errorf("can't give argument to non-function " + args.p[0]->String());
  }
  Value IdealConstant(const NumberNode* n);
  Value EvalFieldChain(const Value& dot, const Value& receiver, const Node* node,
                       const Ident* idents, std::size_t n, Args args, const Value* final,
                       std::string* sink, bool* printed);
  // A field of a record, the commonest case, stays small; references, methods and errors take
  // the general path.
  Value EvalField(const Value& dot, const Ident& name, const Node* node, Args args,
                  const Value* final, const Value& receiver, std::string* sink, bool* printed) {
    // The same lookup and error as in EvalFieldGeneral, for a receiver that is a record itself and
    // not a pointer to one. A change to how record fields behave has to be made in both places.
    if (receiver.Valid() && receiver.kind() == Kind::kRecord) {
      if (const FieldDef* f = receiver.type()->record->Find(name.id)) {
        if (args.n > 1 || final != nullptr)
          Errorf(name.name + " has arguments but cannot be invoked as function");
        return f->get(receiver.Ptr());
      }
    }
    return EvalFieldGeneral(dot, name, node, args, final, receiver, sink, printed);
  }
  Value EvalFieldGeneral(const Value& dot, const Ident& name, const Node* node, Args args,
                         const Value* final, const Value& receiver, std::string* sink,
                         bool* printed);
  Value EvalMethod(const Value& dot, const Method& m, const Ident& name, const Node* node,
                   Args args, const Value* final, const Value& recv, std::string* sink,
                   bool* printed);
  Value EvalArgOf(const Value& dot, Param p, const Node* n);
  // Passes `v` on unchanged if it already has the parameter's type. An invalid value becomes the
  // parameter's nil where it has one and is an error otherwise; no conversion takes place here.
  Value ValidateArg(Value v, Param p) {
    if (!v.Valid()) {
      if (ParamCanBeNil(p)) return ParamNil(p);
      Errorf("invalid value; expected " + std::string(ParamType(p)->name));
    }
    if (!ParamAccepts(p, v)) {
      Errorf("wrong type for value; expected " + std::string(ParamType(p)->name) + "; got " +
             std::string(v.type()->name));
    }
    return v;
  }
  Value EvalFunction(const Value& dot, const IdentifierNode* id, const Node* cmd, Args args,
                     const Value* final, std::string* sink, bool* printed);
  Value EvalArgAny(const Value& dot, const Node* n);
  Value EvalArgString(const Value& dot, const Node* n);
  Value ValidateString(Value v) {
    if (!v.Valid()) Errorf("invalid value; expected string");
    if (v.kind() != Kind::kString)
      Errorf("wrong type for value; expected string; got " + std::string(v.type()->name));
    return v;
  }
  // Handles fields applied to a computed value, such as `(f x).A.B`: the inner node is evaluated
  // on its own first, and its result is the receiver of the field chain. Arguments and a piped
  // value go to the last field.
  Value EvalChain(const Value& dot, const ChainNode* chain, Args args, const Value* final,
                  std::string* sink, bool* printed) {
    node_ = chain;
    if (chain->node->type == NodeType::kNil)
      Errorf("indirection through explicit nil in " + chain->String());
    const Value pipe = EvalArgAny(dot, chain->node.get());
    return EvalFieldChain(dot, pipe, chain, chain->fields.data(), chain->fields.size(), args, final,
                          sink, printed);
  }
  Value EvalVariable(const Value& dot, const VariableNode* var, Args args, const Value* final,
                     std::string* sink, bool* printed) {
    node_ = var;
    // A copy: evaluating method arguments may declare variables and so move the stack.
    const Value value = VarValue(var->idents[0]);
    // A lone variable is a value and takes no arguments. In `$x.A.B` the first identifier names
    // the variable and the remaining ones form a field chain on it.
    if (var->idents.size() == 1) {
      NotAFunction(args, final);
      return value;
    }
    return EvalFieldChain(dot, value, var, var->idents.data() + 1, var->idents.size() - 1, args,
                          final, sink, printed);
  }
  // Text results go to `sink` when the caller prints them anyway, else into an owned text.
  template <typename F>
  Value Text(std::string* sink, bool* printed, F&& write) {
    // The sink already holds earlier output, so only the growth is charged. The limit on the
    // output is not checked here; Walk does it once the action has finished. `printed` must be
    // non-null whenever `sink` is.
    if (sink != nullptr) {
      const std::size_t before = sink->size();
      write(*sink);
      Charge(sink->size() - before);
      *printed = true;
      return {};
    }
    std::string s;
    write(s);
    // An owned text does not pass through the output buffer, so CheckOutput would not see it. It
    // is held to the output limit here, by its own size.
    ChargeMade(s.size());
    return Value::StringOwned(std::move(s));
  }
  // Texts that feed other texts (escaping an escaped text doubles it) are charged and bounded
  // like the output itself.
  void ChargeMade(std::size_t bytes) {
    Charge(bytes);
    if (bytes > max_output_) {
      node_ = nullptr;
      Errorf(std::string(output_error_));
    }
  }
  // Making long texts counts as steps, one per 64 bytes.
  void Charge(std::size_t bytes) {
    // The division rounds down for each call: a text of 640 bytes adds 10 steps, one of 63 bytes
    // adds none. Short texts are still bounded through the steps of the nodes that make them.
    steps_ += bytes / 64;
    if (steps_ > max_steps_) {
      node_ = nullptr;
      Errorf("execution step limit exceeded");
    }
  }

  const TreeSet& set_;
  // The template being executed; WalkTemplate switches it for the length of a call so that error
  // positions are worked out in the right source text.
  const Tree* tree_;
  std::string& out_;
  const std::size_t max_output_;
  const std::uint64_t max_steps_;
  const std::string_view output_error_;
  // Size of the caller's buffer at the start; output is appended after it.
  const std::size_t start_;
  std::vector<Var>& vars_;
  // Index of the running template's `$` in the stack, and the lower end of variable lookups.
  std::size_t base_ = 0;
  // The node an error would be reported at. It moves on with each evaluation step and is not
  // restored afterwards.
  const Node* node_ = nullptr;
  // Template calls in progress; nest_ counts these too, along with the other nested constructs.
  int depth_ = 0;
  int nest_ = 0;
  std::uint64_t steps_ = 0;
};

// Writes one node's output. Apart from break and continue, which are passed up, the result is
// kNormal; `dot` is the current value that field nodes start from.
Flow State::Walk(const Value& dot, const Node* node) {
  node_ = node;
  Step();
  switch (node->type) {
    case NodeType::kAction: {
      const auto* a = static_cast<const ActionNode*>(node);
      // A shortcut for actions that print one argument, directly or through one escaper. It
      // evaluates the argument without going through EvalPipeline and writes straight to the
      // output, but it must charge and check the output just as the general path does.
      if (a->fast != FastAction::kNone) {
        const Value v = EvalArgAny(dot, a->fast_arg);
        const std::size_t before = out_.size();
        if (a->fast == FastAction::kPrint) {
          AppendPrintable(out_, v);
        } else {
          const std::string_view s = EscaperInput(&v, 1);
          if (a->fast == FastAction::kFunc) {
            a->fast_func(out_, v, s);
          } else if (a->fast == FastAction::kJs) {
            AppendJsEscaped(out_, s);
          } else if (a->fast == FastAction::kHtml) {
            AppendHtmlEscaped(out_, s);
          } else {
            AppendQueryEscaped(out_, s);
          }
        }
        Charge(out_.size() - before);
        CheckOutput();
        return Flow::kNormal;
      }
      // Without a declaration the value of the pipeline is output. Passing out_ as the sink lets
      // the last command write its text there directly, and `printed` tells whether that happened.
      if (a->pipe->decl.empty()) {
        bool printed = false;
        const Value v = EvalPipeline(dot, a->pipe.get(), &out_, &printed);
        if (!printed) {
          // Evaluating the pipeline has moved node_ to some inner node, so it is set back to the
          // action before the value is printed.
          node_ = a;
          const std::size_t before = out_.size();
          AppendPrintable(out_, v);
          Charge(out_.size() - before);
        }
        CheckOutput();
      } else {
        // A declaration or assignment prints nothing. It needs no Pop: the variable must stay
        // visible to the nodes that follow.
        EvalPipeline(dot, a->pipe.get(), nullptr, nullptr);
      }
      return Flow::kNormal;
    }
    case NodeType::kIf:
    case NodeType::kWith:
      return WalkIfOrWith(dot, static_cast<const BranchNode*>(node));
    case NodeType::kList:
      for (const auto& n : static_cast<const ListNode*>(node)->nodes) {
        const Flow f = Walk(dot, n.get());
        // A break or continue skips the rest of this list and is handed to the enclosing node.
        if (f != Flow::kNormal) return f;
      }
      return Flow::kNormal;
    case NodeType::kRange:
      return WalkRange(dot, static_cast<const BranchNode*>(node));
    case NodeType::kTemplate:
      WalkTemplate(dot, static_cast<const TemplateNode*>(node));
      return Flow::kNormal;
    case NodeType::kText:
      out_.append(static_cast<const TextNode*>(node)->text);
      CheckOutput();
      return Flow::kNormal;
    case NodeType::kBreak:
      return Flow::kBreak;
    case NodeType::kContinue:
      return Flow::kContinue;
    default:
      Errorf("unknown node: " + node->String());
  }
}

Flow State::WalkIfOrWith(const Value& dot, const BranchNode* n) {
  Nest nest(*this);
  // Taken before the pipeline runs, so that a variable declared in the condition is visible in
  // both branches and gone after the end.
  const std::size_t mark = vars_.size();
  const Value val = EvalPipeline(dot, n->pipe.get(), nullptr, nullptr);
  Flow f = Flow::kNormal;
  if (Truth(val)) {
    // `with` makes the value the new dot for its main branch; the else branch keeps the old dot in
    // both forms. `val` lives until the branch has been walked, as the branch holds a reference to
    // it.
    f = Walk(n->type == NodeType::kWith ? val : dot, n->list.get());
  } else if (n->else_list) {
    f = Walk(dot, n->else_list.get());
  }
  Pop(mark);
  return f;
}

Flow State::WalkRange(const Value& dot, const BranchNode* r) {
  Nest nest(*this);
  node_ = r;
  // Two marks are kept. `mark` lies below the loop's own variables and is restored when the loop
  // ends; `mark2` lies above them and is restored after each iteration, which drops what the body
  // declared but keeps the loop variables.
  const std::size_t mark = vars_.size();
  Value val = EvalPipeline(dot, r->pipe.get(), nullptr, nullptr);
  // One level of pointer is followed. A null pointer is left as it is and ends in the "can't
  // iterate" error below, while an invalid value counts as an empty range and runs the else
  // branch.
  if (val.Valid() && val.kind() == Kind::kPointer && val.Ptr() != nullptr) val = val.Deref();
  const std::size_t mark2 = vars_.size();
  const auto& decl = r->pipe->decl;
  // Runs the body once. EvalPipeline has already pushed the declared variables with the whole
  // value, so their slots are overwritten here: for `$i, $e := ...` the top slot is $e and the one
  // below it $i. With `=` nothing was pushed, and the existing variables are assigned by name. A
  // lone variable gets the element, not the index.
  auto one = [&](const Value& index, const Value& elem) {
    Step();
    if (!decl.empty()) {
      if (r->pipe->is_assign) {
        SetVar(decl[0]->idents[0], decl.size() > 1 ? index : elem);
      } else {
        vars_[vars_.size() - 1].value = elem;
      }
    }
    if (decl.size() > 1) {
      if (r->pipe->is_assign) {
        SetVar(decl[1]->idents[0], elem);
      } else {
        vars_[vars_.size() - 2].value = index;
      }
    }
    const Flow f = Walk(elem, r->list.get());
    Pop(mark2);
    return f;
  };
  bool ran = false;
  if (val.Valid()) {
    switch (val.kind()) {
      case Kind::kList:
        for (std::size_t i = 0; i < val.ListLen(); ++i) {
          ran = true;
          // This break leaves the `for` loop, not the switch. A kContinue result needs no
          // handling: the body has already been cut short, and the loop goes on as after kNormal.
          if (one(Value::Int(static_cast<std::int64_t>(i)), val.ListAt(i)) == Flow::kBreak) break;
        }
        break;
      case Kind::kBytes: {
        const std::string_view bytes = val.AsString();
        for (std::size_t i = 0; i < bytes.size(); ++i) {
          ran = true;
          const Value elem = Value::Uint(static_cast<unsigned char>(bytes[i]), &kUint8Type);
          if (one(Value::Int(static_cast<std::int64_t>(i)), elem) == Flow::kBreak) break;
        }
        break;
      }
      case Kind::kInt:
      case Kind::kUint: {
        // Counting has no separate index and element, so two variables are refused; `one` can then
        // be given an empty index, because it uses that only with two.
        if (decl.size() > 1)
          Errorf("can't use " + PrintV(val) + " to iterate over more than one variable");
        const bool is_int = val.kind() == Kind::kInt;
        // A negative or zero count gives no iterations: for -3, n is 0, `ran` stays false and the
        // else branch runs. The elements go from 0 to n - 1 and keep the type of the count.
        const std::uint64_t n =
            is_int ? (val.AsInt() > 0 ? static_cast<std::uint64_t>(val.AsInt()) : 0) : val.AsUint();
        for (std::uint64_t i = 0; i < n; ++i) {
          ran = true;
          const Value elem = is_int ? Value::Int(static_cast<std::int64_t>(i), val.type())
                                    : Value::Uint(i, val.type());
          if (one(Value(), elem) == Flow::kBreak) break;
        }
        break;
      }
      default:
        Errorf("range can't iterate over " + PrintV(val));
    }
  }
  if (!ran && r->else_list) Walk(dot, r->else_list.get());
  Pop(mark);
  return Flow::kNormal;
}

// Calls another template of the same set, whose output goes into the same buffer. The saved fields
// are restored by plain assignments, since an error ends the whole execution and this State is not
// used again.
void State::WalkTemplate(const Value& dot, const TemplateNode* t) {
  Nest nest(*this);
  node_ = t;
  const auto it = set_.trees.find(t->name);
  if (it == set_.trees.end() || it->second->root == nullptr)
    Errorf("template " + QuoteText(t->name) + " not defined");
  if (depth_ >= kMaxTemplateDepth)
    Errorf("exceeded maximum template depth (" + std::to_string(kMaxTemplateDepth) + ")");
  // Evaluated before base_ and tree_ change, because the argument belongs to the caller: it may
  // use the caller's variables, and its errors refer to the caller's text. Without a pipeline the
  // new dot is invalid.
  const Value newdot = EvalPipeline(dot, t->pipe.get(), nullptr, nullptr);
  const std::size_t mark = vars_.size();
  const std::size_t saved_base = base_;
  const Tree* saved_tree = tree_;
  // No dynamic scoping: the called template sees only its own $.
  vars_.push_back(Var{DollarId(), &kDollar, newdot});
  // With three variables on the stack, the new `$` is at index 3 and base_ becomes 3, so lookups
  // in the called template stop there and do not reach the caller's entries 0 to 2.
  base_ = mark;
  tree_ = it->second.get();
  ++depth_;
  Walk(newdot, tree_->root.get());
  --depth_;
  tree_ = saved_tree;
  base_ = saved_base;
  Pop(mark);
}

// Runs the commands from left to right, each receiving the previous result as `final`, then
// declares or assigns the variables. A null pipeline gives an invalid value.
Value State::EvalPipeline(const Value& dot, const PipeNode* pipe, std::string* sink,
                          bool* printed) {
  if (pipe == nullptr) return {};
  node_ = pipe;
  Value value;
  bool have = false;
  const std::size_t n = pipe->cmds.size();
  for (std::size_t i = 0; i < n; ++i) {
    const bool last = i + 1 == n;
    // Only the last command may write to the sink; the text of an earlier one is input for the
    // next and must come back as a value. The first command gets a null `final`, which differs
    // from a piped value that is invalid.
    Value next = EvalCommand(dot, pipe->cmds[i].get(), have ? &value : nullptr,
                             last ? sink : nullptr, last ? printed : nullptr);
    value = std::move(next);
    have = true;
  }
  for (const auto& v : pipe->decl) {
    // `:=` pushes a new entry even if the name exists, while `=` must find one. With two
    // variables, as in a range, both get the whole value here and WalkRange replaces it for each
    // iteration.
    if (pipe->is_assign) {
      SetVar(v->idents[0], value);
    } else {
      vars_.push_back(Var{v->idents[0].id, &v->idents[0].name, value});
    }
  }
  return value;
}

// Dispatches on the first word of the command. Fields, chains, functions and variables take the
// arguments with them; the remaining kinds are plain values and refuse arguments.
Value State::EvalCommand(const Value& dot, const CommandNode* cmd, const Value* final,
                         std::string* sink, bool* printed) {
  const Node* first = cmd->args[0].get();
  const Args args{cmd->args.data(), cmd->args.size()};
  switch (first->type) {
    case NodeType::kField: {
      const auto* f = static_cast<const FieldNode*>(first);
      node_ = f;
      return EvalFieldChain(dot, dot, f, f->idents.data(), f->idents.size(), args, final, sink,
                            printed);
    }
    case NodeType::kChain:
      return EvalChain(dot, static_cast<const ChainNode*>(first), args, final, sink, printed);
    case NodeType::kIdentifier:
      return EvalFunction(dot, static_cast<const IdentifierNode*>(first), cmd, args, final, sink,
                          printed);
    case NodeType::kPipe: {
      NotAFunction(args, final);
      Nest nest(*this);
      // The inner pipeline gets no sink, so its result always comes back as a value and is
      // printed, if at all, by the caller.
      return EvalPipeline(dot, static_cast<const PipeNode*>(first), nullptr, nullptr);
    }
    case NodeType::kVariable:
      return EvalVariable(dot, static_cast<const VariableNode*>(first), args, final, sink, printed);
    default:
      break;
  }
  node_ = first;
  NotAFunction(args, final);
  switch (first->type) {
    case NodeType::kBool:
      return Value::Bool(static_cast<const BoolNode*>(first)->value);
    case NodeType::kDot:
      return dot;
    case NodeType::kNil:
      Errorf("nil is not a command");
    case NodeType::kNumber:
      return IdealConstant(static_cast<const NumberNode*>(first));
    case NodeType::kString:
      // The value refers to the text in the parse tree, which the Template keeps alive during the
      // execution.
      return Value::StringRef(static_cast<const StringNode*>(first)->text);
    default:
      break;
  }
  Errorf("can't evaluate command " + QuoteText(first->String()));
}

// Picks the type of a constant from its spelling, since a number may fit several. `1e3` has an
// exponent and is a float, while `0x1e` is the integer 30 because its `e` is a hex digit. `0x1p4`
// has a binary exponent and is the float 16. A quoted character such as 'e' stays an integer.
Value State::IdealConstant(const NumberNode* n) {
  node_ = n;
  const std::string& t = n->text;
  const bool hex_int = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X') &&
                       t.find_first_of("pP") == std::string::npos;
  const bool rune = !t.empty() && t[0] == '\'';
  if (n->is_float && !hex_int && !rune && t.find_first_of(".eEpP") != std::string::npos)
    return Value::Float(n->f);
  if (n->is_int) return Value::Int(n->i);
  // Fits an unsigned integer but not a signed one; constants do not become unsigned by themselves.
  if (n->is_uint) Errorf(t + " overflows int");
  return {};
}

// Follows one or more names from `receiver`. In `.A.B.C x`, A and B are evaluated without
// arguments and C gets x, the piped value and the sink. `n` must be at least 1.
Value State::EvalFieldChain(const Value& dot, const Value& receiver, const Node* node,
                            const Ident* idents, std::size_t n, Args args, const Value* final,
                            std::string* sink, bool* printed) {
  if (n == 1) return EvalField(dot, idents[0], node, args, final, receiver, sink, printed);
  Value r = EvalField(dot, idents[0], node, Args{}, nullptr, receiver, nullptr, nullptr);
  for (std::size_t i = 1; i + 1 < n; ++i) {
    Value next = EvalField(dot, idents[i], node, Args{}, nullptr, r, nullptr, nullptr);
    r = std::move(next);
  }
  return EvalField(dot, idents[n - 1], node, args, final, r, sink, printed);
}

Value State::EvalFieldGeneral(const Value& dot, const Ident& name, const Node* node, Args args,
                              const Value* final, const Value& receiver, std::string* sink,
                              bool* printed) {
  // A field of an invalid value is again invalid, not an error, so the rest of a longer chain
  // yields the same.
  if (!receiver.Valid()) return {};
  const Type* typ = receiver.type();
  const Value* r = &receiver;
  Value target;
  bool is_nil = false;
  // One level of pointer is followed. `r` then points at `target`, which is declared outside the
  // block so that it lasts until the method or field has been read.
  if (typ->kind == Kind::kPointer) {
    if (receiver.Ptr() == nullptr) {
      is_nil = true;
    } else {
      target = receiver.Deref();
      r = &target;
    }
  }
  const bool has_args = args.n > 1 || final != nullptr;
  // Records have fields only; the time types have methods and fields no template may read.
  if (!is_nil && r->kind() == Kind::kRecord) {
    if (const FieldDef* f = r->type()->record->Find(name.id)) {
      if (has_args) Errorf(name.name + " has arguments but cannot be invoked as function");
      return f->get(r->Ptr());
    }
  } else if (!is_nil) {
    if (const Method* m = FindMethod(r->type(), name.id)) {
      return EvalMethod(dot, *m, name, node, args, final, *r, sink, printed);
    }
    if (IsUnexportedField(r->type(), name.id)) {
      Errorf(name.name + " is an unexported field of struct type " + std::string(typ->name));
    }
  }
  // A null pointer to a record that lacks the field is reported as an unknown field, since a
  // non-null pointer would fail as well. In the other cases the null pointer is named as the
  // cause.
  if (is_nil) {
    const Type* elem = typ->elem;
    const bool no_such_field =
        elem->kind == Kind::kRecord && elem->record->Find(name.id) == nullptr;
    if (!no_such_field)
      Errorf("nil pointer evaluating " + std::string(typ->name) + "." + name.name);
  }
  Errorf("can't evaluate field " + name.name + " in type " + std::string(typ->name));
}

// A method call is checked as the language checks one: the number of arguments, then the
// number of results, then each argument against its parameter's type, in order.
Value State::EvalMethod(const Value& dot, const Method& m, const Ident& name, const Node* node,
                        Args args, const Value* final, const Value& recv, std::string* sink,
                        bool* printed) {
  const std::size_t nargs = args.n > 1 ? args.n - 1 : 0;
  const std::size_t got = nargs + (final != nullptr ? 1 : 0);
  // From here on got equals m.num_in, so `argv` below must have room for the largest parameter
  // count of a method. A piped value counts as the last argument.
  if (got != m.num_in) {
    Errorf("wrong number of args for " + name.name + ": want " + std::to_string(m.num_in) +
           " got " + std::to_string(got));
  }
  if (m.num_out != 1 && !(m.num_out == 2 && m.error_out)) {
    Errorf("can't call method/function " + QuoteText(name.name) + " with " +
           std::to_string(m.num_out) + " results");
  }
  if (m.layout_arg && nargs == 1 && args.p[1]->type == NodeType::kString) {
    // A constant layout, split when the template was parsed.
    node_ = args.p[1].get();
    const TimeLayout& l = static_cast<const StringNode*>(args.p[1].get())->layout;
    // Uses the layout prepared in the string node, which saves splitting the same text at each
    // execution.
    return Text(sink, printed, [&](std::string& out) { l.Append(out, recv.AsTime()); });
  }
  std::array<Value, 3> argv;
  for (std::size_t i = 0; i < nargs; ++i) argv[i] = EvalArgOf(dot, m.in[i], args.p[i + 1].get());
  if (final != nullptr) argv[nargs] = ValidateArg(*final, m.in[nargs]);
  // A method with a `text` function writes its result directly, so it can go to the sink without a
  // temporary text. It has no way to report an error; methods that can fail use `call`.
  if (m.text != nullptr)
    return Text(sink, printed, [&](std::string& out) { m.text(out, recv, argv.data()); });
  std::string err;
  Value v = m.call(recv, argv.data(), err);
  if (!err.empty()) {
    // Evaluating the arguments moved node_, so it is set back to make the message point at the
    // call.
    node_ = node;
    Errorf("error calling " + name.name + ": " + err);
  }
  // Byte strings can be appended to again and again (AppendFormat).
  if (v.Valid() && v.kind() == Kind::kBytes) ChargeMade(v.AsString().size());
  return v;
}

// An argument of a method: constants convert to the parameter's type where the language converts
// them (integers, texts); everything else must have the parameter's type already.
Value State::EvalArgOf(const Value& dot, Param p, const Node* n) {
  node_ = n;
  switch (n->type) {
    case NodeType::kDot:
      return ValidateArg(dot, p);
    case NodeType::kNil:
      if (ParamCanBeNil(p)) return ParamNil(p);
      Errorf("cannot assign nil to " + std::string(ParamType(p)->name));
    case NodeType::kField:
    case NodeType::kVariable:
    case NodeType::kPipe:
    case NodeType::kIdentifier:
    case NodeType::kChain:
      return ValidateArg(EvalArgAny(dot, n), p);
    default:
      break;
  }
  switch (p) {
    case Param::kInt:
    case Param::kDuration:
      // The integer takes the parameter's own type, so the literal 5 becomes a duration of 5 units
      // for a duration parameter. A literal without an integer value is refused.
      if (n->type == NodeType::kNumber && static_cast<const NumberNode*>(n)->is_int) {
        return Value::Int(static_cast<const NumberNode*>(n)->i, ParamType(p));
      }
      Errorf("expected integer; found " + n->String());
    case Param::kString:
      if (n->type == NodeType::kString)
        return Value::StringRef(static_cast<const StringNode*>(n)->text);
      Errorf("expected string; found " + n->String());
    default:
      Errorf("can't handle " + n->String() + " for arg of type " + std::string(ParamType(p)->name));
  }
}

// Evaluates an argument whose type is left open. Fields, variables and functions get an empty Args
// and no sink: as arguments they take none of their own, and their text is needed as a value.
Value State::EvalArgAny(const Value& dot, const Node* n) {
  node_ = n;
  switch (n->type) {
    case NodeType::kDot:
      return dot;
    case NodeType::kNil:
      return {};
    case NodeType::kField: {
      const auto* f = static_cast<const FieldNode*>(n);
      return EvalFieldChain(dot, dot, f, f->idents.data(), f->idents.size(), Args{}, nullptr,
                            nullptr, nullptr);
    }
    case NodeType::kVariable:
      return EvalVariable(dot, static_cast<const VariableNode*>(n), Args{}, nullptr, nullptr,
                          nullptr);
    case NodeType::kPipe: {
      Nest nest(*this);
      return EvalPipeline(dot, static_cast<const PipeNode*>(n), nullptr, nullptr);
    }
    case NodeType::kIdentifier:
      return EvalFunction(dot, static_cast<const IdentifierNode*>(n), n, Args{}, nullptr, nullptr,
                          nullptr);
    case NodeType::kChain:
      return EvalChain(dot, static_cast<const ChainNode*>(n), Args{}, nullptr, nullptr, nullptr);
    case NodeType::kBool:
      return Value::Bool(static_cast<const BoolNode*>(n)->value);
    case NodeType::kNumber:
      return IdealConstant(static_cast<const NumberNode*>(n));
    case NodeType::kString:
      return Value::StringRef(static_cast<const StringNode*>(n)->text);
    default:
      break;
  }
  Errorf("can't handle assignment of " + n->String() + " to empty interface argument");
}

// For printf's format, which must be a text. A literal of another kind is refused without being
// evaluated; other expressions are evaluated and then checked.
Value State::EvalArgString(const Value& dot, const Node* n) {
  node_ = n;
  switch (n->type) {
    case NodeType::kDot:
    case NodeType::kField:
    case NodeType::kVariable:
    case NodeType::kPipe:
    case NodeType::kIdentifier:
    case NodeType::kChain:
      return ValidateString(EvalArgAny(dot, n));
    case NodeType::kNil:
      Errorf("cannot assign nil to string");
    case NodeType::kString:
      return Value::StringRef(static_cast<const StringNode*>(n)->text);
    default:
      Errorf("expected string; found " + n->String());
  }
}

// `fixed` is the exact number of arguments, or the minimum if `variadic` is set. A piped value is
// included in the count.
struct Arity {
  std::size_t fixed;
  bool variadic;
};

// Indexed by the function number of an identifier node, so the entries must stay in the order of
// the kFn constants; a new function needs its entry at the matching place.
constexpr Arity kArity[] = {
    {1, true},   // and
    {1, true},   // or
    {1, false},  // not
    {1, false},  // len
    {1, true},   // index
    {1, true},   // slice
    {0, true},   // print
    {1, true},   // printf
    {0, true},   // println
    {0, true},   // html
    {0, true},   // js
    {0, true},   // urlquery
    {1, true},   // eq
    {2, false},  // ne
    {2, false},  // lt
    {2, false},  // le
    {2, false},  // gt
    {2, false},  // ge
    {1, true},   // call
};

// The text html, js and urlquery escape: a lone text as it is, anything else in its print form.
std::string_view EscaperInput(const Value* a, std::size_t n) {
  tls_scratch.clear();
  if (n == 1 && a[0].Valid()) {
    // The usual cases (one text, one number) without the general printer.
    const Value& v = a[0];
    switch (v.kind()) {
      case Kind::kString:
        return v.AsString();
      case Kind::kUint:
      case Kind::kFloat:
        AppendPrintable(tls_scratch, v);
        return tls_scratch;
      case Kind::kInt:
        // Integers whose type has its own text form leave the switch and go through the general
        // printer below.
        if (v.type()->append_text == nullptr) {
          AppendPrintable(tls_scratch, v);
          return tls_scratch;
        }
        break;
      default:
        break;
    }
  }
  bool prev_string = false;
  for (std::size_t i = 0; i < n; ++i) {
    Value v = a[i];
    if (v.Valid() && v.kind() == Kind::kPointer && v.Ptr() != nullptr) v = v.Deref();
    const bool is_string = !v.Valid() || v.kind() == Kind::kString;
    // A space goes between two neighbours when neither is a string. The values 1, 2, "a", 3 give
    // `1 2a3`. An invalid value counts as a string here and gets no space around it.
    if (i > 0 && !is_string && !prev_string) tls_scratch.push_back(' ');
    if (!v.Valid()) {
      tls_scratch.append("<no value>");
    } else if (v.kind() == Kind::kPointer) {
      tls_scratch.append("<nil>");
    } else {
      AppendSprint(tls_scratch, &v, 1);
    }
    prev_string = is_string;
  }
  return tls_scratch;
}

// Checks the number of arguments first, then evaluates them from left to right with the piped
// value last. `cmd` is the node blamed when the function itself fails.
Value State::EvalFunction(const Value& dot, const IdentifierNode* id, const Node* cmd, Args args,
                          const Value* final, std::string* sink, bool* printed) {
  node_ = id;
  const std::size_t nargs = args.n > 1 ? args.n - 1 : 0;
  const NodePtr* argv = args.n > 1 ? args.p + 1 : nullptr;
  const std::size_t num_in = nargs + (final != nullptr ? 1 : 0);
  // A function supplied by the caller of Parse takes exactly one argument and has no entry in
  // kArity. It receives both the value and the text form of it. If nargs is 0 here, the count of 1
  // proves that `final` is set.
  if (id->append != nullptr) {
    if (num_in != 1) {
      Errorf("wrong number of args for " + id->name + ": want 1 got " + std::to_string(num_in));
    }
    const Value arg = nargs == 1 ? EvalArgAny(dot, argv[0].get()) : *final;
    const std::string_view s = EscaperInput(&arg, 1);
    return Text(sink, printed, [&](std::string& out) { id->append(out, arg, s); });
  }
  const int fn = id->func;
  const Arity arity = kArity[fn];
  if (arity.variadic) {
    if (num_in < arity.fixed) {
      // Printing nargs is enough: no variadic function requires more than one argument, so a piped
      // value would have met the minimum and `final` is null here.
      Errorf("wrong number of args for " + id->name + ": want at least " +
             std::to_string(arity.fixed) + " got " + std::to_string(nargs));
    }
  } else if (num_in != arity.fixed) {
    Errorf("wrong number of args for " + id->name + ": want " + std::to_string(arity.fixed) +
           " got " + std::to_string(num_in));
  }
  // and, or: evaluate only as far as the answer needs.
  if (fn == kFnAnd || fn == kFnOr) {
    Value v;
    for (std::size_t i = 0; i < nargs; ++i) {
      v = EvalArgAny(dot, argv[i].get());
      // `or` stops at the first true value and `and` at the first false one, and the result is
      // that value itself, not a boolean. For `or` with a false, a true and a third argument, the
      // second is returned and the third is not evaluated. If none decides, the last one is the
      // result, with a piped value counting as last.
      if (Truth(v) == (fn == kFnOr)) return v;
    }
    if (final != nullptr) v = *final;
    return v;
  }
  ArgList a;
  for (std::size_t i = 0; i < nargs; ++i) {
    // The format is checked to be a text before the remaining arguments are evaluated, so its
    // error comes first.
    if (fn == kFnPrintf && i == 0) {
      a.Push(EvalArgString(dot, argv[i].get()));
    } else {
      a.Push(EvalArgAny(dot, argv[i].get()));
    }
  }
  if (final != nullptr) {
    if (fn == kFnPrintf && nargs == 0) {
      a.Push(ValidateString(*final));
    } else {
      a.Push(*final);
    }
  }
  std::string err;
  // Does not return, as Errorf throws. node_ is set to the whole command because evaluating the
  // arguments left it on one of them.
  auto fail = [&]() {
    node_ = cmd;
    Errorf("error calling " + id->name + ": " + err);
  };
  switch (fn) {
    case kFnNot:
      return Value::Bool(!Truth(a[0]));
    case kFnLen: {
      Value v = Len(a[0], err);
      if (!err.empty()) fail();
      return v;
    }
    case kFnIndex: {
      // The arity check guarantees a[0]; the remaining values, possibly none, are passed as a
      // pointer and a count.
      Value v = Index(a[0], a.data() + 1, a.size() - 1, err);
      if (!err.empty()) fail();
      return v;
    }
    case kFnSlice: {
      Value v = Slice(a[0], a.data() + 1, a.size() - 1, err);
      if (!err.empty()) fail();
      return v;
    }
    case kFnPrint:
      return Text(sink, printed, [&](std::string& out) { AppendSprint(out, a.data(), a.size()); });
    case kFnPrintf:
      return Text(sink, printed, [&](std::string& out) {
        AppendSprintf(out, a[0].AsString(), a.data() + 1, a.size() - 1);
      });
    case kFnPrintln:
      return Text(sink, printed,
                  [&](std::string& out) { AppendSprintln(out, a.data(), a.size()); });
    case kFnHtml: {
      const std::string_view s = EscaperInput(a.data(), a.size());
      return Text(sink, printed, [&](std::string& out) { AppendHtmlEscaped(out, s); });
    }
    case kFnJs: {
      const std::string_view s = EscaperInput(a.data(), a.size());
      return Text(sink, printed, [&](std::string& out) { AppendJsEscaped(out, s); });
    }
    case kFnUrlquery: {
      const std::string_view s = EscaperInput(a.data(), a.size());
      return Text(sink, printed, [&](std::string& out) { AppendQueryEscaped(out, s); });
    }
    case kFnEq: {
      const bool r = Eq(a[0], a.data() + 1, a.size() - 1, err);
      if (!err.empty()) fail();
      return Value::Bool(r);
    }
    case kFnNe: {
      const bool r = Eq(a[0], a.data() + 1, 1, err);
      if (!err.empty()) fail();
      return Value::Bool(!r);
    }
    case kFnLt:
    case kFnGe: {
      const bool r = Lt(a[0], a[1], err);
      if (!err.empty()) fail();
      // `ge` is the negation of `lt`: for 3 and 3, Lt gives false, so lt is false and ge is true.
      return Value::Bool(fn == kFnLt ? r : !r);
    }
    case kFnLe:
    case kFnGt: {
      bool r = Lt(a[0], a[1], err);
      // Equality is asked only if the first value is not less and Lt reported no error. For 3 and
      // 3, Lt is false and Eq true, so le is true and gt, its negation, false.
      if (err.empty() && !r) r = Eq(a[0], a.data() + 1, 1, err);
      if (!err.empty()) fail();
      return Value::Bool(fn == kFnLe ? r : !r);
    }
    case kFnCall:
      // Ends in an error for both valid and invalid values; `fail` throws, so control does not go
      // on to the default case.
      err = a[0].Valid() ? "non-function of type " + std::string(a[0].type()->name) : "call of nil";
      fail();
    default:
      break;
  }
  Errorf("unknown function " + id->name);
}

}  // namespace

// tree_ points into the set, which set_ keeps alive through shared ownership. A name not found in
// the set leaves tree_ null, and Execute then reports an error.
Template::Template(std::string name, std::shared_ptr<const TreeSet> set)
    : name_(std::move(name)), set_(std::move(set)) {
  const auto it = set_->trees.find(name_);
  tree_ = it == set_->trees.end() ? nullptr : it->second.get();
}

// A parse error is returned unchanged. On success the Template shares the whole set, so templates
// defined inside the text can be called by name.
support::Result<Template> Template::Parse(std::string_view name, std::string_view text,
                                          std::span<const Func> funcs) {
  auto set = ParseTemplate(name, text, funcs);
  if (!set.ok()) return set.error();
  return Template(std::string(name), std::move(set.value()));
}

support::Status Template::Execute(std::string& out, const Value& data) const {
  static const ExecLimits kNone;
  return Execute(out, data, kNone);
}

// Appends to `out`. After an error, whatever was written up to that point is still there, so a
// caller that wants all or nothing must cut the buffer back itself.
support::Status Template::Execute(std::string& out, const Value& data,
                                  const ExecLimits& limits) const {
  if (tree_ == nullptr) {
    return support::Error::New("template: " + QuoteText(name_) +
                               " is an incomplete or empty template");
  }
  try {
    State s(*set_, tree_, out, limits);
    s.Run(data);
  } catch (const ExecAbort& e) {
    return support::Error::New(e.text);
  } catch (const std::bad_alloc&) {
    // This exception does not pass through Errorf, so the variable stack still holds its values
    // and is cleared here.
    tls_vars.clear();
    return support::Error::New("template: " + name_ + ": out of memory");
  }
  return {};
}

}  // namespace tmpl

#pragma once

// The lexer of the template language: splits a template text into text runs and the tokens of
// actions ("{{" ... "}}"), honouring trim markers ("{{- " and " -}}") and comments.

#include <cstddef>
#include <string>
#include <string_view>

namespace tmpl {

enum class Item {
  kError,  // val is the error text
  kBool,
  kChar,          // a printable ASCII character inside an action: ',' and the like
  kCharConstant,  // 'x'
  kComment,
  kComplex,
  kAssign,   // =
  kDeclare,  // :=
  kEOF,
  kField,  // .Name
  kIdentifier,
  kLeftDelim,
  kLeftParen,
  kNumber,
  kPipe,
  kRawString,
  kRightDelim,
  kRightParen,
  kSpace,
  kString,
  kText,
  kVariable,  // $x
  // Keywords follow.
  kKeyword,
  kBlock,
  kBreak,
  kContinue,
  kDot,
  kDefine,
  kElse,
  kEnd,
  kIf,
  kNil,
  kRange,
  kTemplate,
  kWith,
};

struct Token {
  Item type = Item::kEOF;
  std::size_t pos = 0;
  std::string_view val;
  int line = 1;
  std::string error;  // for kError
};

// The quoted form the parser uses in "unexpected ..." messages.
std::string TokenString(const Token& t);

class Lexer {
 public:
  explicit Lexer(std::string_view input) : input_(input) {}
  // The next token; after kEOF or kError, kEOF again.
  Token Next();

 private:
  enum class State { kText, kLeftDelim, kInsideAction, kDone };

  Token Emit(Item type);
  Token Error(std::string text);
  // Drops the input since the last token, keeping the line count.
  void Ignore();
  bool AtRightDelim(bool& trim) const;
  bool AtTerminator() const;
  char Peek() const { return pos_ < input_.size() ? input_[pos_] : '\0'; }
  bool AtEnd() const { return pos_ >= input_.size(); }
  Token LexText();
  Token LexLeftDelim();
  Token LexInsideAction();
  Token LexRightDelim(bool trim);
  bool ScanNumber();

  std::string_view input_;
  std::size_t start_ = 0;
  std::size_t pos_ = 0;
  int line_ = 1;
  int start_line_ = 1;
  int paren_depth_ = 0;
  State state_ = State::kText;
  std::string pending_error_;
};

}  // namespace tmpl

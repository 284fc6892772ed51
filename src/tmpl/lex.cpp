#include "tmpl/lex.hpp"

#include <algorithm>
#include <cstdio>

#include "tmpl/format.hpp"

namespace tmpl {

// The lexer is a small state machine driven by the parser's calls to Next, one token per call:
//
//   kText          plain text up to the next "{{" (or to the end), as one text token
//   kLeftDelim     at "{{": the delimiter, or a whole comment, which is dropped
//   kInsideAction  the tokens of an action up to its "}}": blanks, operators, quoted texts,
//                  numbers, words, variables, fields, parentheses
//   kDone          after the end or an error: EOF from then on
//
// Each state scans from start_ (where the pending token begins) to pos_ and then emits the
// token or ignores the input; emitting moves start_ up and keeps the line count. A state that
// has nothing to emit (a comment, "{{" right at the start of the text) returns a kSpace token
// with no text, and Next goes on to the state it switched to.

namespace {

constexpr std::string_view kLeft = "{{";
constexpr std::string_view kRight = "}}";

// The blanks that separate operands and that trim markers remove.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Bytes of multi-byte characters count as letters: names in other scripts stay usable.
bool IsAlnum(char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         static_cast<unsigned char>(c) >= 0x80;
}
// Trim markers are a minus and a blank on the inner side of a delimiter: "{{- " and " -}}". The
// blank is required so that "{{-3}}" is the number -3.
bool HasLeftTrim(std::string_view s) { return s.size() >= 2 && s[0] == '-' && IsSpace(s[1]); }
bool HasRightTrim(std::string_view s) { return s.size() >= 2 && IsSpace(s[0]) && s[1] == '-'; }

// The keyword spelled `w`, or kError for an ordinary word.
Item Keyword(std::string_view w) {
  if (w == "block") return Item::kBlock;
  if (w == "break") return Item::kBreak;
  if (w == "continue") return Item::kContinue;
  if (w == "define") return Item::kDefine;
  if (w == "else") return Item::kElse;
  if (w == "end") return Item::kEnd;
  if (w == "if") return Item::kIf;
  if (w == "range") return Item::kRange;
  if (w == "nil") return Item::kNil;
  if (w == "template") return Item::kTemplate;
  if (w == "with") return Item::kWith;
  return Item::kError;
}

// "%#U": U+0021 '!'
std::string RuneDesc(std::string_view s) {
  std::size_t len = 1;
  const char32_t r = s.empty() ? 0 : DecodeRune(s, len);
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(r));
  std::string out = buf;
  if (IsPrintRune(r)) {
    out.append(" '");
    AppendRune(out, r);
    out.push_back('\'');
  }
  return out;
}

}  // namespace

std::string TokenString(const Token& t) {
  if (t.type == Item::kEOF) return "EOF";
  if (t.type == Item::kError) return t.error;
  std::string out;
  if (t.type > Item::kKeyword) {
    out = "<";
    out.append(t.val);
    out.push_back('>');
    return out;
  }
  // Go's %q, cut to ten characters for long tokens.
  const Value v = Value::StringRef(t.val);
  if (t.val.size() > 10) {
    AppendSprintf(out, "%.10q...", &v, 1);
  } else {
    AppendSprintf(out, "%q", &v, 1);
  }
  return out;
}

Token Lexer::Emit(Item type) {
  Token t;
  t.type = type;
  t.pos = start_;
  t.val = input_.substr(start_, pos_ - start_);
  t.line = start_line_;
  line_ += static_cast<int>(std::count(input_.begin() + static_cast<std::ptrdiff_t>(start_),
                                       input_.begin() + static_cast<std::ptrdiff_t>(pos_), '\n'));
  start_ = pos_;
  start_line_ = line_;
  return t;
}

Token Lexer::Error(std::string text) {
  Token t;
  t.type = Item::kError;
  t.pos = start_;
  t.line = start_line_;
  t.error = std::move(text);
  state_ = State::kDone;
  return t;
}

Token Lexer::Next() {
  // Loops only over states that emitted nothing (a kSpace token without text).
  for (;;) {
    switch (state_) {
      case State::kText: {
        Token t = LexText();
        if (t.type != Item::kSpace) return t;  // kSpace: nothing to emit, go on
        break;
      }
      case State::kLeftDelim: {
        Token t = LexLeftDelim();
        if (t.type != Item::kSpace) return t;
        break;
      }
      case State::kInsideAction: {
        Token t = LexInsideAction();
        if (t.type != Item::kSpace || !t.val.empty()) return t;
        break;
      }
      case State::kDone: {
        Token t;
        t.type = Item::kEOF;
        t.pos = input_.size();
        t.line = line_;
        return t;
      }
    }
  }
}

void Lexer::Ignore() {
  line_ += static_cast<int>(std::count(input_.begin() + static_cast<std::ptrdiff_t>(start_),
                                       input_.begin() + static_cast<std::ptrdiff_t>(pos_), '\n'));
  start_ = pos_;
  start_line_ = line_;
}

// kText: everything up to the next "{{" is text. A "{{- " cuts the blanks before it from the
// text; when nothing is left the text token is skipped. Then kLeftDelim, or kDone at the end.
Token Lexer::LexText() {
  const std::size_t x = input_.find(kLeft, pos_);
  if (x != std::string_view::npos) {
    pos_ = x;
    std::size_t trim = 0;
    if (HasLeftTrim(input_.substr(pos_ + kLeft.size()))) {
      std::size_t k = pos_;
      while (k > start_ && IsSpace(input_[k - 1])) --k;
      trim = pos_ - k;
    }
    pos_ -= trim;
    state_ = State::kLeftDelim;
    if (pos_ > start_) {
      Token t = Emit(Item::kText);
      pos_ += trim;
      Ignore();
      return t;
    }
    pos_ += trim;
    Ignore();
    Token none;
    none.type = Item::kSpace;
    return none;
  }
  pos_ = input_.size();
  state_ = State::kDone;
  if (pos_ > start_) {
    Token t = Emit(Item::kText);
    // The EOF follows from kDone.
    return t;
  }
  return Emit(Item::kEOF);
}

// Whether the input continues with "}}" or " -}}" (`trim` tells which).
bool Lexer::AtRightDelim(bool& trim) const {
  const std::string_view rest = input_.substr(pos_);
  if (HasRightTrim(rest) && rest.substr(2).starts_with(kRight)) {
    trim = true;
    return true;
  }
  trim = false;
  return rest.starts_with(kRight);
}

// kLeftDelim: at "{{". A comment, "{{/* ... */}}" with optional trim markers, is consumed whole
// and dropped; it must end right at the closing delimiter. Otherwise the delimiter is emitted,
// a "- " after it is dropped, and the action's tokens follow in kInsideAction.
Token Lexer::LexLeftDelim() {
  pos_ += kLeft.size();
  const bool trim = HasLeftTrim(input_.substr(pos_));
  const std::size_t after = trim ? 2 : 0;
  if (input_.substr(pos_ + after).starts_with("/*")) {
    pos_ += after;
    Ignore();
    // A comment.
    pos_ += 2;
    const std::size_t i = input_.find("*/", pos_);
    if (i == std::string_view::npos) return Error("unclosed comment");
    pos_ = i + 2;
    bool rtrim = false;
    if (!AtRightDelim(rtrim)) return Error("comment ends before closing delimiter");
    if (rtrim) pos_ += 2;
    pos_ += kRight.size();
    if (rtrim) {
      while (pos_ < input_.size() && IsSpace(input_[pos_])) ++pos_;
    }
    Ignore();
    state_ = State::kText;
    Token none;
    none.type = Item::kSpace;
    return none;
  }
  Token t = Emit(Item::kLeftDelim);
  pos_ += after;
  Ignore();
  paren_depth_ = 0;
  state_ = State::kInsideAction;
  return t;
}

// Emits "}}", dropping a " -" before it and, with that marker, the blanks after it; back to
// kText.
Token Lexer::LexRightDelim(bool trim) {
  if (trim) {
    pos_ += 2;
    Ignore();
  }
  pos_ += kRight.size();
  Token t = Emit(Item::kRightDelim);
  if (trim) {
    while (pos_ < input_.size() && IsSpace(input_[pos_])) ++pos_;
    Ignore();
  }
  state_ = State::kText;
  return t;
}

// Whether a word, variable or field ends here: at a blank, the end, punctuation that may follow
// an operand, or "}}". Anything else right after one is a bad character.
bool Lexer::AtTerminator() const {
  const char r = Peek();
  if (AtEnd() || IsSpace(r)) return true;
  switch (r) {
    case '.':
    case ',':
    case '|':
    case ':':
    case ')':
    case '(':
      return true;
    default:
      break;
  }
  return input_.substr(pos_).starts_with(kRight);
}

// Scans what looks like a number: a sign, a base prefix (0x, 0o, 0b), digits with underscores,
// a fraction, an exponent (e for decimal, p for hexadecimal) and an imaginary 'i'. It is
// generous on purpose: whether the text is a valid number is decided by the parser, which
// reads it. Only a letter or digit glued to the end fails here ("12ab").
bool Lexer::ScanNumber() {
  auto accept = [&](std::string_view valid) {
    if (!AtEnd() && valid.find(input_[pos_]) != std::string_view::npos) {
      ++pos_;
      return true;
    }
    return false;
  };
  auto accept_run = [&](std::string_view valid) {
    while (!AtEnd() && valid.find(input_[pos_]) != std::string_view::npos) ++pos_;
  };
  accept("+-");
  std::string_view digits = "0123456789_";
  if (accept("0")) {
    if (accept("xX")) {
      digits = "0123456789abcdefABCDEF_";
    } else if (accept("oO")) {
      digits = "01234567_";
    } else if (accept("bB")) {
      digits = "01_";
    }
  }
  accept_run(digits);
  if (accept(".")) accept_run(digits);
  if (digits.size() == 11 && accept("eE")) {
    accept("+-");
    accept_run("0123456789_");
  }
  if (digits.size() == 23 && accept("pP")) {
    accept("+-");
    accept_run("0123456789_");
  }
  accept("i");
  if (!AtEnd() && IsAlnum(Peek())) {
    ++pos_;
    return false;
  }
  return true;
}

// kInsideAction: one token of an action. Strings and character constants are only delimited
// here (escapes are read by the parser); parentheses are counted so that "}}" inside an open
// one is an error, and a ")" too many is reported after the parenthesis itself. Words are
// keywords, true/false or identifiers; other printable ASCII punctuation is a kChar.
Token Lexer::LexInsideAction() {
  if (!pending_error_.empty()) return Error(std::move(pending_error_));
  bool trim = false;
  if (AtRightDelim(trim)) {
    if (paren_depth_ == 0) return LexRightDelim(trim);
    return Error("unclosed left paren");
  }
  if (AtEnd()) return Error("unclosed action");
  const char r = input_[pos_];
  if (IsSpace(r)) {
    // A run of blanks; careful with " -}}", which starts with a blank.
    std::size_t n = 0;
    while (!AtEnd() && IsSpace(input_[pos_])) {
      ++pos_;
      ++n;
    }
    const std::string_view before = input_.substr(pos_ - 1);
    if (HasRightTrim(before) && before.substr(2).starts_with(kRight)) {
      --pos_;
      if (n == 1) {
        bool t2 = false;
        AtRightDelim(t2);
        return LexRightDelim(true);
      }
    }
    return Emit(Item::kSpace);
  }
  ++pos_;
  switch (r) {
    case '=':
      return Emit(Item::kAssign);
    case ':':
      if (Peek() != '=') {
        if (!AtEnd()) ++pos_;
        return Error("expected :=");
      }
      ++pos_;
      return Emit(Item::kDeclare);
    case '|':
      return Emit(Item::kPipe);
    case '"':
      for (;;) {
        if (AtEnd()) return Error("unterminated quoted string");
        const char c = input_[pos_++];
        if (c == '\\') {
          if (AtEnd() || input_[pos_] == '\n') return Error("unterminated quoted string");
          ++pos_;
        } else if (c == '\n') {
          return Error("unterminated quoted string");
        } else if (c == '"') {
          break;
        }
      }
      return Emit(Item::kString);
    case '`':
      for (;;) {
        if (AtEnd()) return Error("unterminated raw quoted string");
        if (input_[pos_++] == '`') break;
      }
      return Emit(Item::kRawString);
    case '$':
    case '.': {
      if (r == '.' && !AtEnd() && Peek() >= '0' && Peek() <= '9') break;  // a number such as .5
      if (AtTerminator()) return Emit(r == '$' ? Item::kVariable : Item::kDot);
      while (!AtEnd() && IsAlnum(Peek())) ++pos_;
      if (!AtTerminator()) return Error("bad character " + RuneDesc(input_.substr(pos_)));
      return Emit(r == '$' ? Item::kVariable : Item::kField);
    }
    case '\'':
      for (;;) {
        if (AtEnd()) return Error("unterminated character constant");
        const char c = input_[pos_++];
        if (c == '\\') {
          if (AtEnd() || input_[pos_] == '\n') return Error("unterminated character constant");
          ++pos_;
        } else if (c == '\n') {
          return Error("unterminated character constant");
        } else if (c == '\'') {
          break;
        }
      }
      return Emit(Item::kCharConstant);
    case '(':
      ++paren_depth_;
      return Emit(Item::kLeftParen);
    case ')': {
      Token t = Emit(Item::kRightParen);
      // The parenthesis itself comes first; the error follows as the next token.
      if (--paren_depth_ < 0) pending_error_ = "unexpected right paren U+0029 ')'";
      return t;
    }
    default:
      break;
  }
  // A sign, a digit or a dot before a digit starts a number. " -}}" never gets here: the blank
  // branch above takes it as a trim marker.
  if (r == '+' || r == '-' || r == '.' || (r >= '0' && r <= '9')) {
    --pos_;
    const bool ok = ScanNumber();
    if (!ok) {
      std::string q;
      const Value v = Value::StringRef(input_.substr(start_, pos_ - start_));
      AppendSprintf(q, "bad number syntax: %q", &v, 1);
      return Error(q);
    }
    if (Peek() == '+' || Peek() == '-') {
      // A complex constant such as 1+2i: no blanks, ends in 'i'.
      if (!ScanNumber() || input_[pos_ - 1] != 'i') {
        std::string q;
        const Value v = Value::StringRef(input_.substr(start_, pos_ - start_));
        AppendSprintf(q, "bad number syntax: %q", &v, 1);
        return Error(q);
      }
      return Emit(Item::kComplex);
    }
    return Emit(Item::kNumber);
  }
  if (IsAlnum(r)) {
    while (!AtEnd() && IsAlnum(Peek())) ++pos_;
    if (!AtTerminator()) return Error("bad character " + RuneDesc(input_.substr(pos_)));
    const std::string_view word = input_.substr(start_, pos_ - start_);
    const Item k = Keyword(word);
    if (k != Item::kError) return Emit(k);
    if (word == "true" || word == "false") return Emit(Item::kBool);
    return Emit(Item::kIdentifier);
  }
  if (static_cast<unsigned char>(r) < 0x80 && r >= 0x20 && r < 0x7F) return Emit(Item::kChar);
  --pos_;
  return Error("unrecognized character in action: " + RuneDesc(input_.substr(pos_)));
}

}  // namespace tmpl

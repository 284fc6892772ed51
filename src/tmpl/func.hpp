#pragma once

// Functions a program adds to the template language for its own templates, as the language
// lets a program add functions to a template before it is parsed. The builtins stay as they are;
// a program function of the same name as a builtin takes its place, as in the language.

#include <string>
#include <string_view>

#include "tmpl/value.hpp"

namespace tmpl {

// Appends the function's result for `arg` to `out`. `text` is `arg` in the form the escaping
// builtins (js, html, urlquery) escape: a text as it is, anything else as print writes it. It is
// valid only during the call.
using FuncAppend = void (*)(std::string& out, const Value& arg, std::string_view text);

// A function of exactly one argument that writes text, like the escaping builtins. `name` must
// be an identifier of the language.
struct Func {
  std::string_view name;
  FuncAppend append;
};

}  // namespace tmpl

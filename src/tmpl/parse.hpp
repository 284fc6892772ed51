#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "support/error.hpp"
#include "tmpl/func.hpp"
#include "tmpl/node.hpp"

namespace tmpl {

// The built-in functions of the language. Their names are in a table in parse.cpp, checked at
// compile time against this order: add a function there too.
enum Builtin : int {
  kFnAnd,
  kFnOr,
  kFnNot,
  kFnLen,
  kFnIndex,
  kFnSlice,
  kFnPrint,
  kFnPrintf,
  kFnPrintln,
  kFnHtml,
  kFnJs,
  kFnUrlquery,
  kFnEq,
  kFnNe,
  kFnLt,
  kFnLe,
  kFnGt,
  kFnGe,
  kFnCall,
  kFnCount,  // the number of builtins, not one of them
};

// The builtin called `name`, or -1.
int LookupBuiltin(std::string_view name);

// Parses `text` as the template `name` with the templates it defines, which may call the
// program's functions `funcs` besides the builtins. Errors read "template: NAME:LINE: ...".
support::Result<std::shared_ptr<TreeSet>> ParseTemplate(std::string_view name,
                                                        std::string_view text,
                                                        std::span<const Func> funcs = {});

}  // namespace tmpl

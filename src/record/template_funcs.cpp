#include "record/template_funcs.hpp"

#include <cmath>

#include "tmpl/funcs.hpp"

namespace record {

namespace {

// jsonesc: a float that is not a finite number has no JSON form and becomes null, the one JSON
// value that says "no reading" and keeps the rest of the message readable; anything else is its
// text escaped as js escapes it wherever that is JSON too.
void JsonEsc(std::string& out, const tmpl::Value& arg, std::string_view text) {
  if (arg.Valid() && arg.kind() == tmpl::Kind::kFloat && !std::isfinite(arg.AsFloat())) {
    out.append("null");
    return;
  }
  tmpl::AppendJsEscaped(out, text, tmpl::JsEscape::kJson);
}

constexpr tmpl::Func kFuncs[] = {{"jsonesc", &JsonEsc}};

}  // namespace

support::Result<tmpl::Template> ParseMessageTemplate(std::string_view name, std::string_view text) {
  return tmpl::Template::Parse(name, text, kFuncs);
}

}  // namespace record

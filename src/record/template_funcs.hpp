#pragma once

// The function that message templates have besides the language's builtins: `jsonesc`, which
// writes a text or a number so that it is valid inside a JSON text. The default value template
// uses it; users' templates may use it too.

#include <string_view>

#include "support/error.hpp"
#include "tmpl/template.hpp"

namespace record {

// Parses a message template under `name`, with `jsonesc` besides the builtins; errors as
// tmpl::Template::Parse.
support::Result<tmpl::Template> ParseMessageTemplate(std::string_view name, std::string_view text);

}  // namespace record

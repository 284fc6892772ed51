#pragma once

// The extended help that explains templates to the user (printed by `publish --help-template`).
// The default templates it quotes are defined once, in record/default_templates.hpp.

#include <string>

namespace app {

// The extended template help, 65 lines each ending with a line break. Built once, at start.
extern const std::string templateHelpText;

}  // namespace app

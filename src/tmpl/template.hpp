#pragma once

// A parsed template of the text-template language: parse once, execute many times into a
// reused buffer. A parsed template is immutable; any number of threads may execute it at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "tmpl/func.hpp"
#include "tmpl/value.hpp"

namespace tmpl {

struct TreeSet;
struct Tree;

// Bounds for executing templates from untrusted sources; the defaults bound nothing.
struct ExecLimits {
  std::size_t max_output = SIZE_MAX;       // bytes appended by one execution
  std::uint64_t max_steps = UINT64_MAX;    // nodes visited and loop iterations
  // What the error says when the output passes max_output: a caller whose bound comes from
  // where the output goes says so.
  std::string_view output_error = "output size limit exceeded";
};

class Template {
 public:
  // Parses `text` under the template name `name` (which appears in error texts), together with
  // the templates it defines. Parse errors read "template: NAME:LINE: ...". The template may
  // call the functions of `funcs` besides the builtins; the table is read only while parsing.
  static support::Result<Template> Parse(std::string_view name, std::string_view text,
                                         std::span<const Func> funcs = {});

  // Executes the template over `data`, appending to `out`. On an execution error, what was
  // rendered before the error stays in `out` and the error reads
  // "template: NAME:LINE:COL: executing "NAME" at <NODE>: ...".
  support::Status Execute(std::string& out, const Value& data) const;
  support::Status Execute(std::string& out, const Value& data, const ExecLimits& limits) const;

  const std::string& Name() const { return name_; }

 private:
  Template(std::string name, std::shared_ptr<const TreeSet> set);
  std::string name_;
  std::shared_ptr<const TreeSet> set_;
  const Tree* tree_;  // the tree called `name_` in `set_`, or null
};

}  // namespace tmpl

#pragma once

// The parsed values of one option set (the global one, or one command's).

#include <string>
#include <string_view>
#include <vector>

#include "cli/definition.hpp"
#include "support/error.hpp"

namespace cli {

// The values of one option set, in definition order. `defs` must outlive it.
class OptionValues {
 public:
  explicit OptionValues(const std::vector<OptionDef>* defs);

  // The definition and state of `name` (long name or alias), or null when it is not defined.
  struct Entry {
    const OptionDef* def = nullptr;
    int count = 0;                   // how often it was given on the command line
    std::vector<std::string> value;  // text: one entry; list: the entries; switch: "true"/"false"
    bool list_replaced = false;      // a list's default was replaced by the first given value
  };
  Entry* Find(std::string_view name);
  const Entry* Find(std::string_view name) const;

  // Applies one value given on the command line; switches take "" (no value given) or a
  // boolean text. Returns the parser's message on a bad value.
  support::Error Apply(Entry& e, std::string_view value, bool has_value);

  const std::vector<Entry>& Entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

}  // namespace cli

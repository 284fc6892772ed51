/*
 * Holds the current value and count of each option in a set. The constructor fills in the
 * defaults, Find locates an entry by name or alias, and Apply changes it for one occurrence on the
 * command line. Entries point at their definitions, so the definition vector must outlive them and
 * must not be resized.
 */
#include "cli/values.hpp"

#include <utility>

namespace cli {
namespace {

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// The boolean texts the command line accepts for a switch given as --name=value.
bool ParseBool(std::string_view s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

}  // namespace

OptionValues::OptionValues(const std::vector<OptionDef>* defs) {
  entries_.reserve(defs->size());
  for (const OptionDef& d : *defs) {
    Entry e;
    e.def = &d;
    if (d.kind == OptionKind::kSwitch) {
      e.value = {"false"};
    } else {
      e.value = d.default_value;
    }
    entries_.push_back(std::move(e));
  }
}

OptionValues::Entry* OptionValues::Find(std::string_view name) {
  // An option without a short name has an empty alias, which an empty name would match.
  if (name.empty()) return nullptr;
  for (Entry& e : entries_) {
    if (e.def->name == name || e.def->alias == name) return &e;
  }
  return nullptr;
}

const OptionValues::Entry* OptionValues::Find(std::string_view name) const {
  return const_cast<OptionValues*>(this)->Find(name);
}

support::Error OptionValues::Apply(Entry& e, std::string_view value, bool has_value) {
  switch (e.def->kind) {
    case OptionKind::kSwitch: {
      bool on = true;
      // A rejected text returns before the value or the count changes.
      if (has_value && !ParseBool(value, on)) {
        return support::Error::Format("invalid boolean value \"{}\" for -{}: parse error", value,
                                      e.def->name);
      }
      e.value = {on ? "true" : "false"};
      break;
    }
    case OptionKind::kText:
      e.value = {std::string(value)};
      break;
    case OptionKind::kTextList: {
      // Only the first occurrence clears the defaults; later ones append.
      if (!e.list_replaced) {
        e.value.clear();
        e.list_replaced = true;
      }
      std::string_view rest = value;
      for (;;) {
        const auto comma = rest.find(',');
        // Empty pieces are kept: "a, b,,c" gives a, b, an empty entry and c, and an empty value
        // gives one empty entry. Without a comma the whole rest is taken.
        e.value.emplace_back(Trim(rest.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      break;
    }
  }
  // Reached only on success; IsSet and the check for required options rely on this count.
  ++e.count;
  return {};
}

}  // namespace cli

/*
 * Stores the values of an option set as text and answers typed lookups over a command's own set
 * and the global one. Each set starts from the defaults in its definitions; from then on the
 * parser and later changes go through the same function, which checks a value, stores it and
 * raises the count. Exit statuses travel inside errors as wrapped sentinels and are read back by
 * identity.
 */
#include "app/cli_context.hpp"

#include <utility>

namespace app {
namespace {

// Exit statuses that an error can carry; one shared value each, recognised by identity.
constexpr support::Sentinel kExitStatus1{"exit status 1"};
constexpr support::Sentinel kExitStatus2{"exit status 2"};
constexpr support::Sentinel kExitStatus3{"exit status 3"};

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
    // Entries point into `defs`, so that vector must outlive this object and must not be resized
    // meanwhile.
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
  // Options without a short name have an empty alias, which an empty `name` would otherwise match.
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
      // Only the first value clears the default: with default "a", giving "b,c" and then "d"
      // leaves b, c, d.
      if (!e.list_replaced) {
        e.value.clear();
        e.list_replaced = true;
      }
      std::string_view rest = value;
      for (;;) {
        const auto comma = rest.find(',');
        // Without a comma the piece is the whole rest. Empty pieces are kept, so "a,,b" gives
        // three entries and an empty value gives one empty entry.
        e.value.emplace_back(Trim(rest.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      break;
    }
  }
  ++e.count;
  return {};
}

CliContext::CliContext(OptionValues* own, const OptionValues* global, Metadata* metadata,
                       support::Context* ctx, std::string command)
    : own_(own), global_(global), metadata_(metadata), ctx_(ctx), command_(std::move(command)) {}

const OptionValues::Entry* CliContext::Lookup(std::string_view name) const {
  // A name defined in both sets, such as "help", resolves to the command's own entry even when
  // only the global one was given.
  if (const auto* e = own_->Find(name)) return e;
  return global_ ? global_->Find(name) : nullptr;
}

bool CliContext::Bool(std::string_view name) const {
  const auto* e = Lookup(name);
  return e != nullptr && e->def->kind == OptionKind::kSwitch && !e->value.empty() &&
         e->value.front() == "true";
}

std::string CliContext::String(std::string_view name) const {
  const auto* e = Lookup(name);
  if (e == nullptr || e->value.empty()) return {};
  return e->value.front();
}

std::vector<std::string> CliContext::StringSlice(std::string_view name) const {
  const auto* e = Lookup(name);
  // A switch keeps its state as the text "true" or "false", which is not handed out as a list.
  if (e == nullptr || e->def->kind == OptionKind::kSwitch) return {};
  return e->value;
}

int CliContext::Count(std::string_view name) const {
  const auto* e = Lookup(name);
  return e ? e->count : 0;
}

bool CliContext::IsSet(std::string_view name) const {
  const auto* e = Lookup(name);
  return e != nullptr && e->count > 0;
}

support::Error CliContext::Set(std::string_view name, std::string_view value) {
  // The global values belong to the same parse: a command's context may change them as the
  // global context could.
  OptionValues* owner = own_;
  OptionValues::Entry* e = own_->Find(name);
  if (e == nullptr && global_ != nullptr) {
    owner = const_cast<OptionValues*>(global_);
    e = owner->Find(name);
  }
  if (e == nullptr) return support::Error::Format("no such flag -{}", name);
  // Passing true for `has_value` makes a switch parse its text, so an empty `value` is an error
  // here instead of turning the switch on.
  return owner->Apply(*e, value, true);
}

support::Error ExitError(std::string message, int status) {
  const support::Sentinel* s = &kExitStatus1;
  if (status == 2) s = &kExitStatus2;
  if (status == 3) s = &kExitStatus3;
  // The sentinel stays inside the wrapped error, where ExitStatusOf finds it whatever the message
  // says.
  return support::Error(*s).WrapAs(std::move(message));
}

int ExitStatusOf(const support::Error& err) {
  if (err.Is(kExitStatus3)) return 3;
  if (err.Is(kExitStatus2)) return 2;
  if (err.Is(kExitStatus1)) return 1;
  return 0;
}

}  // namespace app

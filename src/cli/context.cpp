/*
 * Answers reads of option values by name and carries exit statuses inside errors. Each typed
 * getter goes through one lookup, which tries the command's values, then the global ones, and
 * hands a name found in neither to a handler shared by the whole process; the getter then turns
 * the null result into an empty answer. ExitError and ExitStatusOf work as a pair: the first picks
 * a shared sentinel by status, the second finds it again in the error.
 */
#include "cli/context.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace cli {
namespace {

void DefaultUndefinedOption(std::string_view command, std::string_view name) {
#ifdef NDEBUG
  (void)command;
  (void)name;
#else
  // The name and where it was read, as in: option "topc" is not defined (command subscribe).
  const std::string where = command.empty() ? "global options" : "command " + std::string(command);
  // A string_view need not end in a null byte, so the name is printed with an explicit length.
  std::fprintf(stderr, "internal error: option \"%.*s\" is not defined (%s)\n",
               static_cast<int>(name.size()), name.data(), where.c_str());
  std::abort();
#endif
}

UndefinedOptionHandler undefined_option_handler = &DefaultUndefinedOption;

// Exit statuses that an error can carry; one shared value each, recognised by identity.
constexpr support::Sentinel kExitStatus1{"exit status 1"};
constexpr support::Sentinel kExitStatus2{"exit status 2"};
constexpr support::Sentinel kExitStatus3{"exit status 3"};

}  // namespace

CliContext::CliContext(const OptionValues* own, const OptionValues* global, support::Context* ctx,
                       std::string command)
    : own_(own), global_(global), ctx_(ctx), command_(std::move(command)) {}

UndefinedOptionHandler SetUndefinedOptionHandler(UndefinedOptionHandler handler) {
  const UndefinedOptionHandler previous = undefined_option_handler;
  undefined_option_handler = handler != nullptr ? handler : &DefaultUndefinedOption;
  return previous;
}

const OptionValues::Entry* CliContext::Lookup(std::string_view name) const {
  if (const auto* e = own_->Find(name)) return e;
  if (global_ != nullptr) {
    if (const auto* e = global_->Find(name)) return e;
  }
  // The handler may return, so the null below must still read as an option not given.
  undefined_option_handler(command_, name);
  return nullptr;
}

bool CliContext::Bool(std::string_view name) const {
  const auto* e = Lookup(name);
  // The kind check keeps a text option whose value happens to be "true" from reading as on.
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
  if (e == nullptr || e->def->kind == OptionKind::kSwitch) return {};
  return e->value;
}

int CliContext::Count(std::string_view name) const {
  const auto* e = Lookup(name);
  return e ? e->count : 0;
}

bool CliContext::IsSet(std::string_view name) const {
  const auto* e = Lookup(name);
  // The count also rises for --name=false, so a switch can be set here and still be off in Bool.
  return e != nullptr && e->count > 0;
}

support::Error ExitError(std::string message, int status) {
  // Status 1 is the fallback: a status of 7 keeps this sentinel.
  const support::Sentinel* s = &kExitStatus1;
  if (status == 2) s = &kExitStatus2;
  if (status == 3) s = &kExitStatus3;
  return support::Error(*s).WrapAs(std::move(message));
}

int ExitStatusOf(const support::Error& err) {
  if (err.Is(kExitStatus3)) return 3;
  if (err.Is(kExitStatus2)) return 2;
  if (err.Is(kExitStatus1)) return 1;
  return 0;
}

}  // namespace cli

#include "cli/context.hpp"

#include <utility>

namespace cli {
namespace {

// Exit statuses that an error can carry; one shared value each, recognised by identity.
constexpr support::Sentinel kExitStatus1{"exit status 1"};
constexpr support::Sentinel kExitStatus2{"exit status 2"};
constexpr support::Sentinel kExitStatus3{"exit status 3"};

}  // namespace

CliContext::CliContext(const OptionValues* own, const OptionValues* global, support::Context* ctx,
                       std::string command)
    : own_(own), global_(global), ctx_(ctx), command_(std::move(command)) {}

const OptionValues::Entry* CliContext::Lookup(std::string_view name) const {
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

support::Error ExitError(std::string message, int status) {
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

/*
 * Turns an argument vector into at most one command run. Run reads the global options, takes the
 * first argument left over as the command and reads its options, and only then prints or runs
 * anything; the errors of both passes wait in a ParseResult until their turn comes. Arguments are
 * held as tokens that remember their original index, so a secret span can name its argument even
 * after a group of short switches was split. The value sets point into def_, which must therefore
 * not change during a run.
 */
#include "cli/parser.hpp"

#include <optional>
#include <utility>

#include "cli/help.hpp"
#include "cli/suggest.hpp"

namespace cli {
namespace {

// An argument as the option loop sees it: a group of short switches (-vc) is split into one
// token per letter, each remembering the argument it came from.
struct Token {
  std::string text;
  std::size_t index;  // in the argument vector, program name at 0
};

// The outcome of one pass over the options. After success, next is where the following pass or the
// command name begins.
struct ParseResult {
  support::Error err;
  std::string undefined;  // the name of an option that is not defined, for the suggestion
  std::size_t next = 0;   // the first token that is not an option
};

// Whether every letter of the group `-xyz` names an option, so that it may be read as -x -y -z.
bool IsShortGroup(const OptionValues& vals, std::string_view arg) {
  if (arg.size() <= 2 || arg[0] != '-' || arg[1] == '-') return false;
  for (std::size_t i = 1; i < arg.size(); ++i) {
    // Find also matches aliases. A letter may name a text option too; once split, it takes the
    // token after it as its value.
    if (vals.Find(arg.substr(i, 1)) == nullptr) return false;
  }
  return true;
}

// Reads options from `toks` starting at `start` into `vals`, recording where secret values sit.
ParseResult ParseOptions(OptionValues& vals, std::vector<Token>& toks, std::size_t start,
                         std::vector<SecretSpan>& secrets) {
  ParseResult r;
  std::size_t i = start;
  while (i < toks.size()) {
    // A copy, because name and an inline value are views into it and the token itself may be
    // erased below.
    const std::string t = toks[i].text;
    // A lone "-" or a plain word ends the options without being consumed, so next points at it.
    if (t.size() < 2 || t[0] != '-') break;
    std::size_t dashes = 1;
    if (t[1] == '-') {
      dashes = 2;
      if (t.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(t).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      r.err = support::Error::Format("bad flag syntax: {}", t);
      r.next = i;
      return r;
    }
    bool has_value = false;
    std::string_view value;
    // Only the first "=" separates: --filter=a=b gives the name filter and the value a=b. An empty
    // value after "=" still counts as given.
    if (const auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    OptionValues::Entry* e = vals.Find(name);
    if (e == nullptr) {
      // The whole name was looked up first, so -topic finds the option topic, and splitting is
      // tried only when that fails.
      if (dashes == 1 && IsShortGroup(vals, t)) {
        std::vector<Token> split;
        for (std::size_t k = 1; k < t.size(); ++k) {
          split.push_back({std::string{'-', t[k]}, toks[i].index});
        }
        toks.erase(toks.begin() + static_cast<std::ptrdiff_t>(i));
        // i stays where it is, so the first new token is read next. The new tokens are two
        // characters long and IsShortGroup refuses that length, so none is split again.
        toks.insert(toks.begin() + static_cast<std::ptrdiff_t>(i), split.begin(), split.end());
        continue;
      }
      r.err = support::Error::Format("flag provided but not defined: -{}", name);
      r.undefined = std::string(name);
      r.next = i;
      return r;
    }
    const std::size_t opt_tok = i;
    ++i;
    std::size_t value_index = toks[opt_tok].index;
    // Where an inline value starts in its argument: for --broker=x that is 2 + 6 + 1 = byte 9. A
    // value taken from the next argument resets this to 0.
    std::size_t value_offset = dashes + name.size() + 1;
    // A switch never takes the next argument: in "-v false" the word false ends the options.
    if (e->def->kind != OptionKind::kSwitch && !has_value) {
      if (i >= toks.size()) {
        r.err = support::Error::Format("flag needs an argument: -{}", name);
        r.next = i;
        return r;
      }
      // Taken as it stands, even when it starts with a dash.
      value = toks[i].text;
      has_value = true;
      value_index = toks[i].index;
      value_offset = 0;
      ++i;
    }
    // Recorded before Apply, so a value that Apply rejects has its place noted too.
    if (e->def->secret && has_value) secrets.push_back({value_index, value_offset});
    if (e->def->secret_part && has_value) {
      if (const auto part = e->def->secret_part(value)) {
        // The part's offset is relative to the value: a value at byte 9 with its part at 4 gives
        // byte 13.
        secrets.push_back({value_index, value_offset + part->first, part->second});
      }
    }
    if (auto err = vals.Apply(*e, value, has_value); err) {
      r.err = err;
      r.next = i;
      return r;
    }
  }
  r.next = i;
  return r;
}

void Print(std::FILE* out, std::string_view s) { std::fwrite(s.data(), 1, s.size(), out); }

}  // namespace

Cli::Cli(AppDef def) : def_(std::move(def)) {
  def_.options.push_back(HelpOption());
  OptionDef version;
  version.name = "version";
  version.usage = "print the version and exit";
  version.shown = DefaultShown::kNone;
  def_.options.push_back(version);
  OptionDef completion;
  // Defined as a switch so that the flag is accepted among the global options when it is not last,
  // where it has no effect. The name is stored without its two dashes.
  completion.name = std::string(kCompletionFlag.substr(2));
  completion.hidden = true;
  completion.shown = DefaultShown::kNone;
  def_.options.push_back(completion);
  // With its own help option, a command answers --help from its own values before the global ones
  // are tried.
  for (CommandDef& c : def_.commands) c.options.push_back(HelpOption());
}

const CommandDef* Cli::FindCommand(std::string_view name) const {
  for (const CommandDef& c : def_.commands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::string Cli::AppHelp() const { return AppHelpText(def_); }

std::string Cli::CommandHelp(const CommandDef& cmd) const { return CommandHelpText(def_, cmd); }

support::Error Cli::Run(const std::vector<std::string>& args, support::Context& ctx, CliIo io,
                        const std::function<void(const std::vector<SecretSpan>&)>& on_parsed) {
  std::vector<Token> toks;
  for (std::size_t i = 1; i < args.size(); ++i) toks.push_back({args[i], i});
  // The flag asks for completion only as the last argument. It is removed so that the word before
  // it becomes the one to complete.
  const bool completing = !toks.empty() && toks.back().text == kCompletionFlag;
  if (completing) toks.pop_back();

  // Everything is read before anything is printed or run, so that the secret values can be
  // wiped from the argument memory as early as possible.
  std::vector<SecretSpan> secrets;
  OptionValues global(&def_.options);
  ParseResult gr = ParseOptions(global, toks, 0, secrets);

  const CommandDef* cmd = nullptr;
  std::string cmd_name;
  bool cmd_help = false;
  std::optional<OptionValues> own_values;
  ParseResult cr;
  if (gr.err.IsOk() && gr.next < toks.size()) {
    cmd_name = toks[gr.next].text;
    cmd = FindCommand(cmd_name);
    if (cmd != nullptr) {
      own_values.emplace(&cmd->options);
      const std::size_t first = gr.next + 1;
      // The word help right after the command acts like --help; the rest is not parsed, so cr
      // stays without an error.
      if (first < toks.size() && toks[first].text == "help") {
        cmd_help = true;
      } else {
        cr = ParseOptions(*own_values, toks, first, secrets);
      }
    }
  }
  if (on_parsed) on_parsed(secrets);

  const OptionValues none(&no_options_);
  CliContext gctx(&global, nullptr, &ctx, "");
  // The arguments before the one being completed.
  std::vector<std::string> plain;
  // Built after parsing, so a group such as -vc already appears as -v and -c, which is the form
  // the candidate check compares.
  for (const Token& t : toks) plain.push_back(t.text);
  if (!plain.empty()) plain.pop_back();

  // Comes before the error checks, because a half-typed option normally fails to parse and must
  // still get candidates.
  if (completing) {
    const std::string last = toks.empty() ? std::string() : toks.back().text;
    const bool dash = !last.empty() && last[0] == '-';
    if (cmd != nullptr) {
      if (dash) PrintOptionCandidates(io.out, cmd->options, last, plain);
    } else if (dash) {
      PrintOptionCandidates(io.out, def_.options, last, plain);
    } else {
      for (const CommandDef& c : def_.commands) std::fprintf(io.out, "%s\n", c.name.c_str());
    }
    return {};
  }

  if (gr.err) {
    PrintUsageError(io.out, gr.err.Text(), gr.undefined, def_.options, AppHelp());
    return gr.err;
  }
  // Global help and version come before any complaint about the command, so a wrong command option
  // does not hide them.
  if (gctx.Bool("help")) {
    Print(io.out, AppHelp());
    return {};
  }
  if (gctx.Bool("version")) {
    Print(io.out, def_.name + " version " + def_.version + "\n");
    return {};
  }
  if (def_.before) def_.before(gctx);

  if (cmd_name.empty()) {
    Print(io.out, AppHelp());
    return {};
  }
  if (cmd == nullptr) {
    std::string msg = "No help topic for '" + cmd_name + "'";
    std::vector<std::string> names;
    for (const CommandDef& c : def_.commands) names.push_back(c.name);
    const std::string close = ClosestName(cmd_name, names);
    if (!close.empty()) msg += ". Did you mean \"" + close + "\"?";
    // Nothing is printed here; the caller reports the message and ends with status 3.
    return ExitError(msg, 3);
  }

  const std::string help = CommandHelp(*cmd);
  if (cmd_help) {
    Print(io.out, help);
    return {};
  }
  if (cr.err) {
    PrintUsageError(io.out, cr.err.Text(), cr.undefined, cmd->options, help);
    return cr.err;
  }
  const OptionValues& own = own_values ? *own_values : none;
  CliContext cctx(&own, &global, &ctx, cmd->name);
  if (cctx.Bool("help")) {
    Print(io.out, help);
    return {};
  }
  for (const auto& e : own.Entries()) {
    // Only the count matters, so a default value does not satisfy a required option. The check
    // follows the help check, so --help works without the required options.
    if (e.def->required && e.count == 0) {
      Print(io.out, help);
      return support::Error::Format("Required flag \"{}\" not set", e.def->name);
    }
  }
  // Actions run in the order of definition, not of the command line, and once each however often
  // the option was given. The first error keeps the command from running.
  for (const auto& e : own.Entries()) {
    if (e.def->action && e.count > 0) {
      if (auto err = e.def->action(cctx); err) return err;
    }
  }
  if (!cmd->action) return {};
  return cmd->action(cctx);
}


}  // namespace cli

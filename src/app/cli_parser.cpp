/*
 * Turns the argument vector into option values and then settles on one outcome: completion
 * candidates, help, the version, an error or the command's action. Arguments become tokens, global
 * options are read up to the first plain word, that word picks the command, and what follows is
 * read against the command's options. Parse errors are held back and reported later, global ones
 * first. One set of option definitions feeds parsing, help tables, suggestions and completion, and
 * the values and contexts point into it, so it must stay unchanged once a run has begun.
 */
#include "app/cli_parser.hpp"

#include <algorithm>
#include <utility>

namespace app {
namespace {

// An argument as the option loop sees it: a group of short switches (-vc) is split into one
// token per letter, each remembering the argument it came from.
struct Token {
  std::string text;
  std::size_t index;  // in the argument vector, program name at 0
};

struct ParseResult {
  support::Error err;
  std::string undefined;  // the name of an option that is not defined, for the suggestion
  std::size_t next = 0;   // the first token that is not an option
};

// Whether every letter of the group `-xyz` names an option, so that it may be read as -x -y -z.
bool IsShortGroup(const OptionValues& vals, std::string_view arg) {
  // A dash with a single letter is no group; splitting it would yield the same token again,
  // without end.
  if (arg.size() <= 2 || arg[0] != '-' || arg[1] == '-') return false;
  for (std::size_t i = 1; i < arg.size(); ++i) {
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
    const std::string t = toks[i].text;
    // A plain word or a lone "-" ends the options and is left for the caller at `next`.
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
    // Rejects forms such as "---x" and "--=x", which leave no usable name.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      r.err = support::Error::Format("bad flag syntax: {}", t);
      r.next = i;
      return r;
    }
    bool has_value = false;
    std::string_view value;
    // Only the first "=" separates, so "--name=a=b" has the value "a=b".
    if (const auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    OptionValues::Entry* e = vals.Find(name);
    if (e == nullptr) {
      // The full name was looked up first, so a defined long name given with one dash wins over a
      // reading as single letters.
      if (dashes == 1 && IsShortGroup(vals, t)) {
        std::vector<Token> split;
        for (std::size_t k = 1; k < t.size(); ++k) {
          split.push_back({std::string{'-', t[k]}, toks[i].index});
        }
        // The letters take the group's place and the loop reads again at the same position: "-vvc"
        // becomes -v, -v, -c, all with the index of the one argument they came from.
        toks.erase(toks.begin() + static_cast<std::ptrdiff_t>(i));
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
    // Fits the "=" form: in "--pass=x" the value starts at 2 + 4 + 1 = 7. A value in its own
    // argument resets this to 0 below.
    std::size_t value_offset = dashes + name.size() + 1;
    if (e->def->kind != OptionKind::kSwitch && !has_value) {
      if (i >= toks.size()) {
        r.err = support::Error::Format("flag needs an argument: -{}", name);
        r.next = i;
        return r;
      }
      // The next token is taken whatever it looks like, so a value may begin with a dash. A switch
      // never gets here and takes a value only after "=".
      value = toks[i].text;
      has_value = true;
      value_index = toks[i].index;
      value_offset = 0;
      ++i;
    }
    // Recorded before the value is applied, so the position is reported even when the value is
    // then rejected.
    if (e->def->secret && has_value) secrets.push_back({value_index, value_offset});
    if (auto err = vals.Apply(*e, value, has_value); err) {
      r.err = err;
      r.next = i;
      return r;
    }
  }
  r.next = i;
  return r;
}

std::vector<std::string> NamesOf(const std::vector<OptionDef>& defs) {
  std::vector<std::string> names;
  for (const OptionDef& d : defs) {
    if (d.hidden) continue;
    names.push_back(d.name);
    if (!d.alias.empty()) names.push_back(d.alias);
  }
  return names;
}

std::string Dashed(std::string_view name) {
  return std::string(name.size() == 1 ? "-" : "--") + std::string(name);
}

// "--name value, -n value" and the like: the left column of an option's help line.
std::string OptionLeft(const OptionDef& d) {
  const std::string arg = d.kind == OptionKind::kSwitch ? "" : " value";
  std::string s = Dashed(d.name) + arg;
  if (!d.alias.empty()) s += ", " + Dashed(d.alias) + arg;
  // The right side is built from the old text before it is appended, which shows the form twice:
  // "--name value [ --name value ]".
  if (d.kind == OptionKind::kTextList) s += " [ " + s + " ]";
  return s;
}

std::string OptionRight(const OptionDef& d) {
  std::string s = d.usage;
  switch (d.shown) {
    case DefaultShown::kNone:
      break;
    case DefaultShown::kText:
      s += " (default: " + d.default_text + ")";
      break;
    case DefaultShown::kValue:
      if (d.kind == OptionKind::kSwitch) {
        s += " (default: false)";
      } else if (d.kind == OptionKind::kText) {
        if (!d.default_value.empty() && !d.default_value.front().empty()) {
          s += " (default: " + d.default_value.front() + ")";
        }
      } else if (!d.default_value.empty()) {
        std::string list;
        for (const std::string& v : d.default_value) {
          if (!list.empty()) list += ", ";
          list += '"' + v + '"';
        }
        s += " (default: " + list + ")";
      }
      break;
  }
  return s;
}

// Two columns, the first padded to its widest entry plus two blanks, indented by three.
std::string Table(const std::vector<std::pair<std::string, std::string>>& rows) {
  // With first columns of 1 and 3 characters the width is 3, and they get 4 and 2 blanks, so the
  // second column starts at the same place.
  std::size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.first.size());
  std::string s;
  for (const auto& r : rows) {
    s += "   " + r.first;
    s.append(width + 2 - r.first.size(), ' ');
    s += r.second + "\n";
  }
  return s;
}

std::string OptionsTable(const std::vector<OptionDef>& defs) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const OptionDef& d : defs) {
    if (!d.hidden) rows.emplace_back(OptionLeft(d), OptionRight(d));
  }
  return Table(rows);
}

bool ArgsContain(const std::vector<std::string>& args, std::string_view name) {
  const std::string a = "-" + std::string(name);
  const std::string b = "--" + std::string(name);
  return std::any_of(args.begin(), args.end(),
                     [&](const std::string& s) { return s == a || s == b; });
}

// Options whose name starts with what was typed after the dashes of `last`, not yet given.
void PrintOptionCandidates(std::FILE* out, const std::vector<OptionDef>& defs,
                           std::string_view last, const std::vector<std::string>& args) {
  std::string_view cur = last;
  while (!cur.empty() && cur.front() == '-') cur.remove_prefix(1);
  const bool long_form = last.substr(0, 2) == "--";
  for (const OptionDef& d : defs) {
    // An option given already is not offered again, under either of its names.
    if (d.hidden || ArgsContain(args, d.name) || (!d.alias.empty() && ArgsContain(args, d.alias))) {
      continue;
    }
    for (const std::string* n : {&d.name, &d.alias}) {
      // After two dashes only long names fit, so one-letter names are passed over.
      if (n->empty() || (long_form && n->size() == 1)) continue;
      // A name typed in full is not offered back; "--ver" offers "--version", but "--version" does
      // not.
      if (n->compare(0, cur.size(), cur) == 0 && *n != cur) {
        std::fprintf(out, "%s\n", Dashed(*n).c_str());
      }
    }
  }
}

void Print(std::FILE* out, std::string_view s) { std::fwrite(s.data(), 1, s.size(), out); }

// The usage error: the parser's message, a suggestion when a defined name is close to the one
// typed, then the help that shows what is defined.
void PrintUsageError(std::FILE* out, const ParseResult& r, const std::vector<OptionDef>& defs,
                     const std::string& help) {
  Print(out, "Incorrect Usage: " + r.err.Text() + "\n\n");
  // `undefined` is filled only for an unknown option; a missing or malformed value gets no
  // suggestion.
  if (!r.undefined.empty()) {
    const std::string close = ClosestName(r.undefined, NamesOf(defs));
    if (!close.empty()) Print(out, "Did you mean \"" + Dashed(close) + "\"?\n\n");
  }
  Print(out, help);
}

OptionDef HelpOption() {
  OptionDef d;
  d.name = "help";
  d.alias = "h";
  d.usage = "show help";
  d.shown = DefaultShown::kNone;
  return d;
}

}  // namespace

// Scores likeness from 0 to 1. Equal characters match when their positions are close, matches in a
// different order cost something, and a common start raises scores above 0.7. "MARTHA" and
// "MARHTA" have 6 matches and one transposition: (1 + 1 + 5/6) / 3 = 0.944, and the 3 shared first
// letters lift that to 0.961.
double JaroWinkler(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return 0;
  if (a == b) return 1;
  const std::size_t window = std::max(a.size(), b.size()) / 2;
  // Two texts of 6 characters may match up to 2 positions apart. The test for 0 keeps the unsigned
  // subtraction from wrapping for one-character texts.
  const std::size_t reach = window > 0 ? window - 1 : 0;
  std::vector<bool> ma(a.size()), mb(b.size());
  double matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t lo = i > reach ? i - reach : 0;
    const std::size_t hi = std::min(b.size(), i + reach + 1);
    for (std::size_t j = lo; j < hi; ++j) {
      // Each character of `b` is used up by its first match, so repeated letters are not counted
      // twice.
      if (!mb[j] && a[i] == b[j]) {
        ma[i] = mb[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0;
  double transpositions = 0;
  // Walks the matched characters of both texts side by side. Both have equally many, so `j` finds
  // a partner before `b` ends. A swapped pair is counted twice here and halved in the formula.
  for (std::size_t i = 0, j = 0; i < a.size(); ++i) {
    if (!ma[i]) continue;
    while (!mb[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  const double m = matches;
  const double jaro = (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
                       (m - transpositions / 2) / m) /
                      3;
  if (jaro <= 0.7) return jaro;
  std::size_t prefix = 0;
  while (prefix < 4 && prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) {
    ++prefix;
  }
  return jaro + 0.1 * static_cast<double>(prefix) * (1 - jaro);
}

std::string ClosestName(std::string_view typed, const std::vector<std::string>& names) {
  // Below this the names share too little to be worth suggesting.
  constexpr double kCloseEnough = 0.6;
  double best = 0;
  std::string found;
  for (const std::string& n : names) {
    // One-letter names are compared only with one-letter input; otherwise "vv" would score 0.85
    // against "v" and suggest it.
    if ((typed.size() == 1) != (n.size() == 1)) continue;
    const double d = JaroWinkler(typed, n);
    // The strict comparison keeps the earlier name on a tie.
    if (d > best) {
      best = d;
      found = n;
    }
  }
  return best >= kCloseEnough ? found : std::string();
}

// Adds the built-in options here, before any OptionValues points into the vectors. Coming last,
// they follow the application's own options in the help.
Cli::Cli(AppDef def) : def_(std::move(def)) {
  def_.options.push_back(HelpOption());
  OptionDef version;
  version.name = "version";
  version.usage = "print the version and exit";
  version.shown = DefaultShown::kNone;
  def_.options.push_back(version);
  OptionDef completion;
  // Option names are stored without dashes, so the flag's first two characters are cut off.
  completion.name = std::string(kCompletionFlag.substr(2));
  completion.hidden = true;
  completion.shown = DefaultShown::kNone;
  def_.options.push_back(completion);
  for (CommandDef& c : def_.commands) c.options.push_back(HelpOption());
}

const CommandDef* Cli::FindCommand(std::string_view name) const {
  for (const CommandDef& c : def_.commands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::string Cli::AppHelp() const {
  std::string s;
  s += "NAME:\n   " + def_.name + " - " + def_.usage + "\n\n";
  s += "USAGE:\n   " + def_.name + " [global options] command [command options] [arguments...]\n\n";
  s += "VERSION:\n   " + def_.version + "\n\n";
  s += "COMMANDS:\n";
  std::vector<std::pair<std::string, std::string>> rows;
  for (const CommandDef& c : def_.commands) rows.emplace_back(c.name, c.usage);
  s += Table(rows);
  s += "\nGLOBAL OPTIONS:\n" + OptionsTable(def_.options);
  s += "\nCOPYRIGHT:\n   " + def_.copyright + "\n";
  return s;
}

std::string Cli::CommandHelp(const CommandDef& cmd) const {
  std::string s;
  s += "NAME:\n   " + def_.name + " " + cmd.name + " - " + cmd.usage + "\n\n";
  s += "USAGE:\n   " + def_.name + " " + cmd.name + " [command options] [arguments...]\n\n";
  s += "OPTIONS:\n" + OptionsTable(cmd.options);
  return s;
}

// `args` has the program name at 0, which is skipped. The contexts are kept in members and point
// to `ctx`, so `ctx` must live as long as they are used; another run replaces them and the values.
support::Error Cli::Run(const std::vector<std::string>& args, support::Context& ctx, CliIo io,
                        const std::function<void(const std::vector<SecretSpan>&)>& on_parsed) {
  std::vector<Token> toks;
  for (std::size_t i = 1; i < args.size(); ++i) toks.push_back({args[i], i});
  // The flag asks for completion only as the last argument, and is removed so that the token
  // before it is the one to complete.
  const bool completing = !toks.empty() && toks.back().text == kCompletionFlag;
  if (completing) toks.pop_back();

  // Everything is read before anything is printed or run, so that the secret values can be
  // wiped from the argument memory as early as possible.
  std::vector<SecretSpan> secrets;
  global_ = std::make_unique<OptionValues>(&def_.options);
  OptionValues& global = *global_;
  ParseResult gr = ParseOptions(global, toks, 0, secrets);

  const CommandDef* cmd = nullptr;
  std::string cmd_name;
  bool cmd_help = false;
  // An empty set stands in until a command is found, so `own_` is never null.
  own_ = std::make_unique<OptionValues>(&no_options_);
  ParseResult cr;
  // After a global error it is unclear where the command would begin, so no command is looked for.
  if (gr.err.IsOk() && gr.next < toks.size()) {
    cmd_name = toks[gr.next].text;
    cmd = FindCommand(cmd_name);
    if (cmd != nullptr) {
      own_ = std::make_unique<OptionValues>(&cmd->options);
      const std::size_t first = gr.next + 1;
      // The word "help" directly after the command asks for its help, and the remaining tokens are
      // not read as options.
      if (first < toks.size() && toks[first].text == "help") {
        cmd_help = true;
      } else {
        cr = ParseOptions(*own_, toks, first, secrets);
      }
    }
  }
  // Called even when parsing failed or only completion is wanted, before any of the returns below.
  if (on_parsed) on_parsed(secrets);

  gctx_ = std::make_unique<CliContext>(&global, nullptr, &metadata_, &ctx, "");
  CliContext& gctx = *gctx_;
  // The arguments before the one being completed.
  std::vector<std::string> plain;
  // Taken from the tokens and not from `args`, so the letters of a split group each count as
  // given.
  for (const Token& t : toks) plain.push_back(t.text);
  if (!plain.empty()) plain.pop_back();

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
    // Returns ahead of the error checks, since a half-typed line often does not parse.
    return {};
  }

  if (gr.err) {
    PrintUsageError(io.out, gr, def_.options, AppHelp());
    return gr.err;
  }
  // Help wins over the version when both are given, and neither runs the before-hook.
  if (gctx.Bool("help")) {
    Print(io.out, AppHelp());
    return {};
  }
  if (gctx.Bool("version")) {
    Print(io.out, def_.name + " version " + def_.version + "\n");
    return {};
  }
  // Runs once the global options are known to be good, but before an unknown command or the
  // command's own option errors are reported.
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
    return ExitError(msg, 3);
  }

  const std::string help = CommandHelp(*cmd);
  if (cmd_help) {
    Print(io.out, help);
    return {};
  }
  if (cr.err) {
    PrintUsageError(io.out, cr, cmd->options, help);
    return cr.err;
  }
  cctx_ = std::make_unique<CliContext>(own_.get(), &global, &metadata_, &ctx, cmd->name);
  CliContext& cctx = *cctx_;
  const OptionValues& own = *own_;
  // Checked ahead of the required options, so that a command's help can be shown without giving
  // them.
  if (cctx.Bool("help")) {
    Print(io.out, help);
    return {};
  }
  for (const auto& e : own.Entries()) {
    // The count decides and not the value, so a default does not satisfy a required option.
    if (e.def->required && e.count == 0) {
      Print(io.out, help);
      return support::Error::Format("Required flag \"{}\" not set", e.def->name);
    }
  }
  // Actions run in definition order, not in the order typed, and once each however often the
  // option was given. The count is read at each option's turn, so an action that sets a later
  // option also triggers that option's action.
  for (const auto& e : own.Entries()) {
    if (e.def->action && e.count > 0) {
      if (auto err = e.def->action(cctx); err) return err;
    }
  }
  if (!cmd->action) return {};
  return cmd->action(cctx);
}

}  // namespace app

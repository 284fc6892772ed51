/*
 * Builds the help texts and prints usage errors and completion candidates from the option and
 * command definitions. Help is assembled as one string: a visible option becomes a left and a
 * right cell, and one table routine aligns them, as it does the command list. Usage errors and
 * candidates go straight to the given stream, and the caller chooses which definitions they draw
 * on. Hidden options stay out of the tables, the suggestions and the candidates.
 */
#include "cli/help.hpp"

#include <algorithm>
#include <utility>

#include "cli/suggest.hpp"

namespace cli {
namespace {

// Long names and aliases go into one list, so a suggestion can be either; the dashes are added
// later by Dashed.
std::vector<std::string> NamesOf(const std::vector<OptionDef>& defs) {
  std::vector<std::string> names;
  for (const OptionDef& d : defs) {
    if (d.hidden) continue;
    names.push_back(d.name);
    if (!d.alias.empty()) names.push_back(d.alias);
  }
  return names;
}

// The length alone picks the dashes: h gives -h and help gives --help, so a long name of one
// letter also gets a single dash.
std::string Dashed(std::string_view name) {
  return std::string(name.size() == 1 ? "-" : "--") + std::string(name);
}

// "--name value, -n value" and the like: the left column of an option's help line.
std::string OptionLeft(const OptionDef& d) {
  const std::string arg = d.kind == OptionKind::kSwitch ? "" : " value";
  std::string s = Dashed(d.name) + arg;
  if (!d.alias.empty()) s += ", " + Dashed(d.alias) + arg;
  // The right side is built before the append, so a list named topic with alias t reads "--topic
  // value, -t value [ --topic value, -t value ]".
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
        // OptionValues starts a switch at false whatever its definition holds, so this text is
        // fixed.
        s += " (default: false)";
      } else if (d.kind == OptionKind::kText) {
        // An empty vector and an empty first entry both mean that there is no default to show.
        if (!d.default_value.empty() && !d.default_value.front().empty()) {
          s += " (default: " + d.default_value.front() + ")";
        }
      } else if (!d.default_value.empty()) {
        // Quotes show where an entry begins and ends: the entries a and b give (default: "a",
        // "b").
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
  std::size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.first.size());
  std::string s;
  for (const auto& r : rows) {
    s += "   " + r.first;
    // width is the largest first cell, so the count is at least 2. With a widest cell of 10 bytes,
    // a cell of 6 gets 6 blanks.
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
  // Both spellings count, since the parser accepts -topic as well as --topic.
  const std::string a = '-' + std::string(name);
  const std::string b = '-' + a;
  return std::any_of(args.begin(), args.end(),
                     [&](const std::string& s) { return s == a || s == b; });
}

// The length comes from the view, so the text needs no closing null byte, and a percent sign in it
// is printed as it stands.
void Print(std::FILE* out, std::string_view s) { std::fwrite(s.data(), 1, s.size(), out); }

}  // namespace

OptionDef HelpOption() {
  OptionDef d;
  d.name = "help";
  d.alias = 'h';
  d.usage = "show help";
  d.shown = DefaultShown::kNone;
  return d;
}

std::string AppHelpText(const AppDef& def) {
  std::string s;
  s += "NAME:\n   " + def.name + " - " + def.usage + "\n\n";
  s += "USAGE:\n   " + def.name + " [global options] command [command options] [arguments...]\n\n";
  s += "VERSION:\n   " + def.version + "\n\n";
  s += "COMMANDS:\n";
  std::vector<std::pair<std::string, std::string>> rows;
  for (const CommandDef& c : def.commands) rows.emplace_back(c.name, c.usage);
  s += Table(rows);
  s += "\nGLOBAL OPTIONS:\n" + OptionsTable(def.options);
  s += "\nCOPYRIGHT:\n   " + def.copyright + "\n";
  return s;
}

std::string CommandHelpText(const AppDef& def, const CommandDef& cmd) {
  std::string s;
  s += "NAME:\n   " + def.name + " " + cmd.name + " - " + cmd.usage + "\n\n";
  s += "USAGE:\n   " + def.name + " " + cmd.name + " [command options] [arguments...]\n\n";
  s += "OPTIONS:\n" + OptionsTable(cmd.options);
  return s;
}

// The usage error: the parser's message, a suggestion when a defined name is close to the one
// typed, then the help that shows what is defined.
void PrintUsageError(std::FILE* out, std::string_view message, std::string_view undefined,
                     const std::vector<OptionDef>& defs, std::string_view help) {
  Print(out, "Incorrect Usage: " + std::string(message) + "\n\n");
  if (!undefined.empty()) {
    const std::string close = ClosestName(undefined, NamesOf(defs));
    if (!close.empty()) Print(out, "Did you mean \"" + Dashed(close) + "\"?\n\n");
  }
  Print(out, help);
}

// An option given already is not offered again, under either of its names.
void PrintOptionCandidates(std::FILE* out, const std::vector<OptionDef>& defs,
                           std::string_view last, const std::vector<std::string>& given) {
  std::string_view cur = last;
  while (!cur.empty() && cur.front() == '-') cur.remove_prefix(1);
  // After two dashes the one-letter names are left out; after a single dash both forms are
  // offered, each with its own dashes.
  const bool long_form = last.substr(0, 2) == "--";
  for (const OptionDef& d : defs) {
    if (d.hidden || ArgsContain(given, d.name) ||
        (!d.alias.empty() && ArgsContain(given, d.alias))) {
      continue;
    }
    for (const std::string* n : {&d.name, &d.alias}) {
      if (n->empty() || (long_form && n->size() == 1)) continue;
      // An empty prefix, from a lone - or --, matches every name. A name already typed in full is
      // not offered, as nothing is left to complete.
      if (n->compare(0, cur.size(), cur) == 0 && *n != cur) {
        std::fprintf(out, "%s\n", Dashed(*n).c_str());
      }
    }
  }
}

}  // namespace cli

// The application's command line as the parser reads it: option forms, usage errors, help,
// completion and secrets, with the real option table.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>

#include "cli/parser.hpp"
#include "cli_test_util.hpp"
#include "record/default_templates.hpp"

namespace app {
namespace {

using testing::CliRun;
using testing::QuietLogger;
using testing::RunCli;
using namespace cli;  // NOLINT: the test reads as the parser's own

// What a command saw of the options.
struct Seen {
  std::string command;
  // Values of the text options. Only options the command defines have an entry; looking up any
  // other name with [] gives an empty value instead of a failure, so a misspelt name in a test can
  // go unnoticed.
  std::map<std::string, std::string> text;
  std::map<std::string, std::vector<std::string>> lists;
  // Switches as on or off. The same options are also in count, which tells -v from -vv.
  std::map<std::string, bool> on;
  std::map<std::string, int> count;
  // Whether the option was on the command line at all, for text options and switches but not for
  // lists. This is what separates an explicit empty or false value from a default.
  std::map<std::string, bool> given;
};

// The real application, with command actions that record what they see instead of running.
class CliParser : public ::testing::Test {
 protected:
  // Def runs while cli_ is being initialized, before seen_ and hook_count_ exist. It may store
  // this in the lambdas but must not touch those two members itself.
  CliParser() : cli_(Def()) {}

  // Keeps the real option tables and replaces only the hook and the actions, so parsing is tested
  // as shipped while nothing connects to a broker or a hub.
  AppDef Def() {
    AppDef def = BuildAppDef("v9.9", QuietLogger());
    // The replacement only notes the count, so no logger is changed, and a test can tell from
    // hook_count_ whether the hook ran.
    def.before = [this](CliContext& ctx) { hook_count_ = ctx.Count("verbose"); };
    for (CommandDef& c : def.commands) {
      // Each command reads only what it defines: publish has no --topic, subscribe no --sensor.
      std::set<std::string> defined = {"help"};
      // Global options count as defined for each command, because a command's context answers for
      // them too.
      for (const auto* options : {&def.options, &c.options}) {
        for (const OptionDef& o : *options) defined.insert(o.name);
      }
      // The set is captured by copy: it belongs to one turn of the loop and is gone when the
      // action runs.
      c.action = [this, defined](CliContext& ctx) -> support::Error {
        Seen s;
        s.command = ctx.Command();
        for (const char* n :
             {"broker", "user", "password", "id", "topic-template", "value-template"}) {
          if (defined.count(n) == 0) continue;
          s.text[n] = ctx.String(n);
          s.given[n] = ctx.IsSet(n);
        }
        for (const char* n : {"sensor", "topic"}) {
          if (defined.count(n) != 0) s.lists[n] = ctx.StringSlice(n);
        }
        for (const char* n : {"clean", "verbose", "all", "pretty", "value-only", "help"}) {
          if (defined.count(n) == 0) continue;
          s.on[n] = ctx.Bool(n);
          s.count[n] = ctx.Count(n);
          s.given[n] = ctx.IsSet(n);
        }
        // Stored last, so a value in seen_ means the action ran to its end.
        seen_ = s;
        return {};
      };
    }
    return def;
  }

  // For command lines that must reach a command. seen_ is cleared first, so the result of an
  // earlier run cannot pass for this one.
  Seen MustRun(std::vector<std::string> args) {
    seen_.reset();
    CliRun r = RunCli(cli_, std::move(args));
    EXPECT_TRUE(r.err.IsOk()) << r.err.Text();
    EXPECT_TRUE(seen_.has_value()) << "no command ran; output:\n" << r.out;
    // After a failure the caller gets an empty Seen and goes on; the failed EXPECT above has
    // already marked the test.
    return seen_.value_or(Seen{});
  }

  // One parser serves all runs of a test, so options of one run must not leak into the next.
  Cli cli_;
  std::optional<Seen> seen_;
  // Empty means that the hook did not run. MustRun does not clear it, so tests that expect no hook
  // reset it themselves.
  std::optional<int> hook_count_;
};

TEST_F(CliParser, OptionForms) {
  // Long options with one or two dashes, with the value after "=" or as the next argument.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--broker", "h", "publish"},
                                                                {"-broker", "h", "publish"},
                                                                {"--broker=h", "publish"},
                                                                {"-broker=h", "publish"}}) {
    SCOPED_TRACE(args[0]);
    Seen s = MustRun(args);
    EXPECT_EQ(s.command, "publish");
    EXPECT_EQ(s.text["broker"], "h");
    EXPECT_TRUE(s.given["broker"]);
  }
  // A value may look like an option: a text option takes the next argument whatever it is.
  EXPECT_EQ(MustRun({"-u", "-p", "publish"}).text["user"], "-p");
  // The argument is split at the first '=' only; later ones belong to the value.
  EXPECT_EQ(MustRun({"--broker=a=b", "publish"}).text["broker"], "a=b");
}

// Letters after one dash form a group whose switches are all applied, in any order: "-vvc" is
// verbose twice and clean. "-verbose" is read as the long name and counts once, not as a group of
// letters.
TEST_F(CliParser, SwitchesCountAndGroup) {
  const struct {
    std::vector<std::string> args;
    int verbose;
    bool clean;
  } rows[] = {
      {{"publish"}, 0, false},
      {{"-v", "publish"}, 1, false},
      {{"-vv", "publish"}, 2, false},
      {{"-v", "--verbose", "-verbose", "publish"}, 3, false},
      {{"-vvc", "publish"}, 2, true},
      {{"-cvvvv", "publish"}, 4, true},
      {{"--clean=true", "publish"}, 0, true},
      {{"--clean=false", "publish"}, 0, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.args[0]);
    Seen s = MustRun(r.args);
    EXPECT_EQ(s.count["verbose"], r.verbose);
    // An empty optional equals no number, so this also proves that the hook ran, even in the row
    // that expects 0.
    EXPECT_EQ(hook_count_, r.verbose);
    EXPECT_EQ(s.on["clean"], r.clean);
  }
  // Given as false still counts as given.
  EXPECT_TRUE(MustRun({"--clean=false", "publish"}).given["clean"]);
}

TEST_F(CliParser, TextLists) {
  Seen s = MustRun({"publish", "--sensor", "720052, 720053", "-s", "720054+10s"});
  // Commas split a value, the spaces around each part are removed, and a repeated option adds to
  // the list instead of replacing it.
  EXPECT_EQ(s.lists["sensor"], (std::vector<std::string>{"720052", "720053", "720054+10s"}));
  // The same parser has just read three sensors, so this also shows that lists start afresh with
  // each run.
  EXPECT_TRUE(MustRun({"publish"}).lists["sensor"].empty());

  // The default stands until the first value replaces it.
  EXPECT_EQ(MustRun({"subscribe", "--topic", "a/#"}).lists["topic"],
            (std::vector<std::string>{"a/#"}));
  // Only the first --topic drops the default. The second one, here with a single dash, adds to
  // what was given.
  EXPECT_EQ(MustRun({"subscribe", "--topic", " a , b ", "-topic=c"}).lists["topic"],
            (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(CliParser, DefaultsAndGiven) {
  Seen s = MustRun({"publish"});
  // This is the plain default; the random ending that the help text shows is not part of the
  // option's value.
  EXPECT_EQ(s.text["id"], "VEQ-ZarnMQTT");
  EXPECT_FALSE(s.given["id"]);
  EXPECT_EQ(s.text["topic-template"], record::kDefaultTopicTemplate);
  EXPECT_EQ(s.text["value-template"], record::kDefaultValueTemplate);
  EXPECT_FALSE(s.given["value-template"]);
  EXPECT_FALSE(s.on["all"]);

  // An empty --id differs from no --id in two ways: it replaces the default, and it counts as
  // given. Code that tests only for an empty text would not see the second.
  Seen empty_id = MustRun({"--id", "", "publish"});
  EXPECT_EQ(empty_id.text["id"], "");
  EXPECT_TRUE(empty_id.given["id"]);
}

// Global options stand before the command name but are read through the context of the command,
// together with the command's own options.
TEST_F(CliParser, CommandContextAnswersForGlobalOptions) {
  Seen s =
      MustRun({"-c", "--pretty", "--broker", "b", "subscribe", "--topic", "t", "--value-only"});
  EXPECT_TRUE(s.on["clean"]);
  EXPECT_TRUE(s.on["pretty"]);
  EXPECT_TRUE(s.on["value-only"]);
  EXPECT_EQ(s.text["broker"], "b");
}

TEST_F(CliParser, OptionsEndAtTheFirstArgumentOrDoubleDash) {
  // Behind "--" the text "-a" is a plain argument and no longer the switch for all sensors.
  EXPECT_FALSE(MustRun({"publish", "--", "-a"}).on["all"]);
  // The first plain argument ends the options as well, so "-a" counts only when it comes before
  // "x", as in the next check.
  EXPECT_FALSE(MustRun({"publish", "x", "-a"}).on["all"]);
  EXPECT_TRUE(MustRun({"publish", "-a", "x"}).on["all"]);
  // At the top level "--" ends the global options, and the next argument is still taken as the
  // command.
  EXPECT_EQ(MustRun({"--", "publish"}).command, "publish");
}

// Usage errors print the error, a suggestion where a similar option exists, and the help. Names
// are reported with one dash however they were typed. A bad letter in a group reports the whole
// group: "-vx", not "-x".
TEST_F(CliParser, UsageErrors) {
  const struct {
    std::vector<std::string> args;
    std::string err;
    std::string suggestion;  // empty: none expected
    // Decides which help follows. An error before the command name shows the application's help,
    // one after it the help of publish. "-v" behind publish is such an error, since it is a global
    // option.
    bool command_help;
  } rows[] = {
      {{"-x", "publish"}, "flag provided but not defined: -x", "", false},
      {{"--brokr", "h", "publish"}, "flag provided but not defined: -brokr", "--broker", false},
      {{"publish", "-v"}, "flag provided but not defined: -v", "", true},
      {{"publish", "--sensr", "1"}, "flag provided but not defined: -sensr", "--sensor", true},
      {{"-vx", "publish"}, "flag provided but not defined: -vx", "", false},
      {{"--broker"}, "flag needs an argument: -broker", "", false},
      {{"--clean=maybe", "publish"},
       "invalid boolean value \"maybe\" for -clean: parse error",
       "",
       false},
      {{"---x"}, "bad flag syntax: ---x", "", false},
      {{"-=x"}, "bad flag syntax: -=x", "", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.err);
    seen_.reset();
    CliRun run = RunCli(cli_, r.args);
    EXPECT_EQ(run.err.Text(), r.err);
    // The error carries no status of its own, unlike the one for an unknown command, which brings
    // 3.
    EXPECT_EQ(ExitStatusOf(run.err), 0);
    EXPECT_FALSE(seen_.has_value());
    // The whole output is rebuilt and compared, so order and blank lines count too. The suggestion
    // stands between the error and the help.
    std::string want = "Incorrect Usage: " + r.err + "\n\n";
    if (!r.suggestion.empty()) want += "Did you mean \"" + r.suggestion + "\"?\n\n";
    // The first command is publish, the only one the rows name after which an error occurs.
    const CommandDef* publish = &cli_.Def().commands[0];
    want += r.command_help ? cli_.CommandHelp(*publish) : cli_.AppHelp();
    EXPECT_EQ(run.out, want);
  }
}

TEST_F(CliParser, MissingRequiredOption) {
  CliRun run = RunCli(cli_, {"subscribe"});
  // --topic has a default value and must be given all the same, so having a default does not
  // satisfy a required option.
  EXPECT_EQ(run.err.Text(), "Required flag \"topic\" not set");
  // Only the help is printed, without the "Incorrect Usage" line that other usage errors put
  // before it.
  EXPECT_EQ(run.out, cli_.CommandHelp(cli_.Def().commands[1]));
  EXPECT_FALSE(seen_.has_value());
}

// A suggestion appears only when a command name is similar enough: "publsh" leads to "publish",
// while "frobnicate" gets none.
TEST_F(CliParser, UnknownCommandEndsWithStatus3) {
  const struct {
    const char* name;
    const char* want;
  } rows[] = {
      {"nosuch", "No help topic for 'nosuch'. Did you mean \"subscribe\"?"},
      {"publsh", "No help topic for 'publsh'. Did you mean \"publish\"?"},
      {"frobnicate", "No help topic for 'frobnicate'"},
      {"help", "No help topic for 'help'"},  // no help command at the top level
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    CliRun run = RunCli(cli_, {r.name});
    EXPECT_EQ(run.err.Text(), r.want);
    EXPECT_EQ(ExitStatusOf(run.err), 3);
    // Unlike a usage error, an unknown command prints no help; the message is only in the error.
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(CliParser, HelpVersionAndNoCommand) {
  const struct {
    std::vector<std::string> args;
    std::string want;
    // Whether the verbosity hook runs. Help and version among the global options end the run
    // before it. Help asked of a command comes after it, and so does the help shown when no
    // command is given.
    bool hook;
  } rows[] = {
      {{}, cli_.AppHelp(), true},
      {{"-v"}, cli_.AppHelp(), true},  // -v is verbose, never the version
      {{"--help"}, cli_.AppHelp(), false},
      {{"-h"}, cli_.AppHelp(), false},
      {{"-help", "publish"}, cli_.AppHelp(), false},
      {{"--version"}, "zarn-mqtt version v9.9\n", false},
      {{"-version"}, "zarn-mqtt version v9.9\n", false},
      {{"publish", "--help"}, cli_.CommandHelp(cli_.Def().commands[0]), true},
      {{"publish", "-h"}, cli_.CommandHelp(cli_.Def().commands[0]), true},
      {{"publish", "help"}, cli_.CommandHelp(cli_.Def().commands[0]), true},
      {{"subscribe", "help"}, cli_.CommandHelp(cli_.Def().commands[1]), true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.args.empty() ? "(none)" : r.args[0] + " " + r.want.substr(0, 20));
    // Both records are cleared for each row, because what is checked below is partly that they
    // stay empty.
    hook_count_.reset();
    seen_.reset();
    CliRun run = RunCli(cli_, r.args);
    EXPECT_TRUE(run.err.IsOk()) << run.err.Text();
    EXPECT_EQ(run.out, r.want);
    EXPECT_EQ(hook_count_.has_value(), r.hook);
    EXPECT_FALSE(seen_.has_value());
  }
}

TEST_F(CliParser, HelpTexts) {
  const std::string app = cli_.AppHelp();
  // The sections in their order.
  std::size_t at = 0;
  for (const char* section :
       {"NAME:\n   zarn-mqtt - VEQ ZarnMQTT\n", "\nUSAGE:\n", "\nVERSION:\n   v9.9\n",
        "\nCOMMANDS:\n", "\nGLOBAL OPTIONS:\n", "\nCOPYRIGHT:\n"}) {
    // Each search starts at the section found before, so a heading in the wrong place is not found
    // and fails.
    const std::size_t found = app.find(section, at);
    ASSERT_NE(found, std::string::npos) << section;
    at = found;
  }
  for (const char* line :
       {"   publish    Publish values from multiple sensors in a given interval (default: 1s)\n",
        "   subscribe  Subscribe for a mqtt topic\n",
        "   --broker value              The broker (required)\n",
        "   --password value, -p value  Password\n",
        "   --clean, -c                 Set clean session (default: false)\n",
        "   --id value                  Client id (default: VEQ-ZarnMQTT-xxxxxxxx (x is "
        "random))\n",
        "   --verbose, -v               Increase verbosity\n",
        "   --password-file value       Read the password from the first line of this file "
        "(instead of --password)\n"
        "   --cafile value              Trust the CA certificates in this PEM file instead of the "
        "system's\n"
        "   --capath value              Trust the CA certificates in this directory (hashed names, "
        "as made by openssl rehash) instead of the system's\n"
        "   --cert value                Client certificate (PEM) for brokers that require one\n"
        "   --key value                 Private key of --cert (PEM, not encrypted)\n"
        "   --insecure                  Do not check the broker's host name against its "
        "certificate (the chain is still verified)\n"
        "   --max-message-size value    Skip incoming messages larger than this, with a warning; "
        "like 10MB (B, KB, MB, GB: powers of 1000; KiB, MiB, GiB: powers of 1024) (default: "
        "268435455, the most MQTT allows)\n"
        "   --help, -h                  show help\n",
        "   --version                   print the version and exit\n",
        "   --help, -h                  show help\n"}) {
    // Each text is searched from the start, so the list does not check its own order. Only lines
    // joined into one string, such as those from --password-file to --help, must follow each
    // other.
    EXPECT_NE(app.find(line), std::string::npos) << line;
  }
  // The completion switch works but must not be shown to users.
  EXPECT_EQ(app.find("generate-bash-completion"), std::string::npos);

  const std::string publish = cli_.CommandHelp(cli_.Def().commands[0]);
  EXPECT_EQ(publish.rfind("NAME:\n   zarn-mqtt publish - Publish values", 0), 0u);
  for (const char* part :
       {"\nOPTIONS:\n", "--sensor value, -s value", "Use all available sensors\n",
        "Template for topic (default: see --help-template)\n",
        "Template for Value (default: see --help-template)\n",
        "does not use the 'value-template (default: false)\n",
        "Prints extended help for using templates\n"}) {
    EXPECT_NE(publish.find(part), std::string::npos) << part;
  }
  // Options beyond the original set come after it, in this order.
  std::size_t after = publish.find("--help-template ");
  // The texts end in a space or include "value", so "--queue value " cannot match inside
  // "--queue-size value ".
  for (const char* later : {"--status-topic value ", "--ha-discovery ", "--ha-prefix value ",
                            "--qos value ", "--queue value ", "--queue-size value "}) {
    const std::size_t found = publish.find(later);
    EXPECT_NE(found, std::string::npos) << later;
    // A missing option gives npos, the largest position, and no later one can be greater. One
    // missing option therefore makes the following ones fail as well.
    EXPECT_GT(found, after) << later;
    after = found;
  }
  EXPECT_NE(publish.find("MQTT discovery (default: homeassistant)\n"), std::string::npos);
  const std::string subscribe = cli_.CommandHelp(cli_.Def().commands[1]);
  // The options are compared as one block, which pins their order, the column of the descriptions
  // and the absence of other options between them.
  EXPECT_NE(subscribe.find("\nOPTIONS:\n"
                           "   --topic value [ --topic value ]  Topic (default: "
                           "\"VEQ-ZarnSensor/#\")\n"
                           "   --value-only                     Outputs only the value (default: "
                           "false)\n"
                           "   --count value                    Exit after printing this many "
                           "messages\n"
                           "   --timeout value                  Exit after this time from the "
                           "start, like 30s or 1m30s; with --count it is an error when fewer "
                           "messages arrived\n"
                           "   --qos value                      QoS of the subscriptions: 0, 1 or "
                           "2; with a fixed --id and without --clean, messages published while "
                           "the subscriber was away are delivered when it is back (default: 0)\n"
                           "   --help, -h                       show help\n"),
            std::string::npos)
      << subscribe;
}

// The last word before the completion switch is the one being completed. Options come in the order
// of their definition. One already given is left out: after "--clean" neither "--clean" nor "-c"
// is offered. A single dash offers short names too, while two dashes offer only long ones.
TEST_F(CliParser, Completion) {
  const struct {
    std::vector<std::string> args;
    std::string want;
  } rows[] = {
      {{}, "publish\nsubscribe\nwatch\n"},
      {{"--br"}, "--broker\n"},
      {{"-v", "--c"}, "--clean\n--cafile\n--capath\n--cert\n"},
      {{"--clean", "-"},
       "--broker\n--user\n-u\n--password\n-p\n--id\n--verbose\n-v\n--pretty\n"
       "--no-color\n--json\n--treat-value-as-json\n--password-file\n--cafile\n--capath\n"
       "--cert\n--key\n--insecure\n--max-message-size\n--help\n-h\n--version\n"},
      {{"--cafile", "ca.pem", "--ca"}, "--capath\n"},
      {{"--pas"}, "--password\n--password-file\n"},
      {{"publish", "--va"}, "--value-template\n--value-as-json\n"},
      // Options beyond the original set come after it.
      {{"publish", "--"},
       "--sensor\n--all\n--topic-template\n--value-template\n--value-as-json\n"
       "--msg-per-channel\n--help-template\n--status-topic\n--ha-discovery\n--ha-prefix\n"
       "--qos\n--queue\n--queue-size\n--help\n"},
      {{"subscribe", "-"}, "--topic\n--value-only\n--count\n--timeout\n--qos\n--help\n-h\n"},
      {{"watch", "-"}, "--topic\n--help\n-h\n"},
      {{"publish"}, ""},
      {{"nosuch", "--x"}, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.want);
    hook_count_.reset();
    std::vector<std::string> args = r.args;
    // The switch goes to the end, behind the unfinished word, as this is where the parser is
    // expected to find it.
    args.emplace_back("--generate-bash-completion");
    CliRun run = RunCli(cli_, args);
    // Unfinished words such as "--br" would be usage errors in a normal run, but completion has to
    // answer without an error.
    EXPECT_TRUE(run.err.IsOk());
    EXPECT_EQ(run.out, r.want);
    // Completion must have no side effects: neither the hook nor a command may run.
    EXPECT_FALSE(hook_count_.has_value());
    EXPECT_FALSE(seen_.has_value());
  }
}

// index is the argument's place in the full list, where RunCli has put the program name at 0, so
// "one" is at 2. offset is where the secret starts within that argument.
TEST_F(CliParser, SecretValuesAreLocated) {
  CliRun run = RunCli(cli_, {"-p", "one", "--password=two", "-vp", "three", "publish"});
  ASSERT_EQ(run.secrets.size(), 3u);
  EXPECT_EQ(run.secrets[0].index, 2u);
  EXPECT_EQ(run.secrets[0].offset, 0u);
  EXPECT_EQ(run.secrets[1].index, 3u);
  // The value shares its argument with the option name, and "--password=" is 11 characters long.
  EXPECT_EQ(run.secrets[1].offset, 11u);  // after "--password="
  // In the group "-vp" the last letter takes the next argument, so the secret is argument 5 and
  // not part of the group.
  EXPECT_EQ(run.secrets[2].index, 5u);
  EXPECT_EQ(run.secrets[2].offset, 0u);

  // Also when parsing fails later on.
  EXPECT_EQ(RunCli(cli_, {"-password", "x", "--nosuch"}).secrets.size(), 1u);
}

// Option actions run in the order of the option table, not of the command line: "-a" is typed
// before "-s", yet "sensor" comes first.
TEST_F(CliParser, OptionActionRunsBeforeTheCommandAndCanStopIt) {
  AppDef def = Def();
  std::vector<std::string> order;
  // The first two options of publish are --sensor and --all. The indexes depend on the order of
  // the table, so an option put in front of them would break this test.
  def.commands[0].options[0].action = [&](CliContext&) -> support::Error {
    order.push_back("sensor");
    return {};
  };
  def.commands[0].options[1].action = [&](CliContext&) -> support::Error {
    order.push_back("all");
    return support::Error::New("stop");
  };
  // The actions are set on the definition before the parser is built from it. The lambdas refer to
  // the local order, which is declared earlier and so outlives this parser.
  Cli cli(def);
  CliRun run = RunCli(cli, {"publish", "-a", "-s", "1"});
  EXPECT_EQ(run.err.Text(), "stop");
  EXPECT_EQ(order, (std::vector<std::string>{"sensor", "all"}));
  // The error from the second action ended the run, so the command's own action was not reached.
  EXPECT_FALSE(seen_.has_value());
}

}  // namespace
}  // namespace app

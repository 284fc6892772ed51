/*
 * Checks the parts of the application around its commands: how -v sets the log level, how an error
 * becomes an exit status and a message, that both commands refuse to run without a broker, and the
 * exact template help. Output goes to temporary files or through RunCli, so whole texts can be
 * compared. The log facade is shared by the whole process, so the test that connects a logger to
 * it must also disconnect it.
 */
#include "app/app_def.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "app/publish/errors.hpp"
#include "app/publish/template_help.hpp"
#include "cli_test_util.hpp"
#include "record/default_templates.hpp"
#include "support/log.hpp"

namespace app {
namespace {

using cli::Cli;
using cli::ExitError;
using testing::RunCli;

// The file has just been written, so its buffer is flushed and the position set back to the start
// before reading. It must be open for reading too, as files from tmpfile are.
std::string ReadAll(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

// The verbosity hook decides which log lines appear, through the logger and the facade.
TEST(VerbosityHook, TurnsCountIntoLevel) {
  // A single -v prints no more than none. Two show errors and warnings, three add info and four
  // add debug. Separate switches count like a group, so "-v" three times reaches info.
  const struct {
    std::vector<std::string> args;
    std::string want;
  } rows[] = {
      {{}, ""},
      {{"-v"}, ""},
      {{"-vv"}, "ERROR: e\nWARN: w\nERROR: facade e\nWARN: facade w\n"},
      {{"-v", "-v", "-v"}, "ERROR: e\nWARN: w\nINFO: i\nERROR: facade e\nWARN: facade w\n"},
      {{"-vvvv"},
       "ERROR: e\nWARN: w\nINFO: i\nDEBUG: d\nERROR: facade e\nWARN: facade w\nDEBUG: facade d\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.args.size());
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    {
      // The inner scope destroys the logger before the file is read and closed.
      support::Logger logger(f);
      Cli cli(BuildAppDef("v", logger));
      // No command is named, yet the hook runs. The application help printed in that case goes to
      // RunCli's own stream and not into f.
      RunCli(cli, r.args);
      logger.Errorf("e");
      logger.Warnf("w");
      logger.Infof("i");
      logger.Debugf("d");
      support::log::Errorf("facade {}", "e");
      support::log::Warnf("facade {}", "w");
      support::log::Debugf("facade {}", "d");
      // The facade must let go of the logger while it still exists; otherwise later log calls in
      // this process would reach a destroyed object.
      support::log::SetLogger(nullptr);
    }
    EXPECT_EQ(ReadAll(f), r.want);
    std::fclose(f);
  }
}

// Interrupts and the shown template help are normal ends: status 0 and only a newline. Wrapping an
// interrupt makes it a failure with status 1. An ExitError brings its own status, such as 3, and
// other errors give 1.
TEST(ReportExit, StatusAndMessage) {
  support::Context canceled;
  canceled.Cancel();
  const struct {
    const char* name;
    support::Error err;
    const char* text;
    int status;
  } rows[] = {
      {"normal end", {}, "\n", 0},
      {"interrupt", canceled.Err(), "\n", 0},
      {"interrupt sentinel", support::ErrCanceled, "\n", 0},
      {"wrapped interrupt is a failure", canceled.Err().Wrap("connect"),
       "connect: context canceled\n", 1},
      {"template help", kTemplateHelpShown, "\n", 0},
      {"missing broker", support::Error::New("required flag \"broker\" not set"),
       "required flag \"broker\" not set\n", 1},
      {"exit error", ExitError("no sensors specified", 1), "no sensors specified\n", 1},
      {"unknown command", ExitError("No help topic for 'x'", 3), "No help topic for 'x'\n", 3},
      {"hub gone", support::Error(errDisconnected).Wrap("720052"), "720052: disconnected\n", 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::FILE* f = std::tmpfile();
    EXPECT_EQ(ReportExit(r.err, f), r.status);
    EXPECT_EQ(ReadAll(f), r.text);
    std::fclose(f);
  }
}

// The real actions check the broker address before they build a client or touch a hub.
TEST(Actions, NeedABroker) {
  // subscribe gets a --topic because the parser would otherwise stop at that required option,
  // before the action runs. An empty --broker must count as a missing one.
  const std::vector<std::vector<std::string>> runs = {
      {"publish", "-a"},
      {"--broker", "", "publish", "-a"},
      {"subscribe", "--topic", "a/#"},
      {"--broker", "", "subscribe", "--topic", "a/#"},
  };
  for (const auto& args : runs) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    Cli cli(BuildAppDef("v", testing::QuietLogger()));
    const auto run = RunCli(cli, args);
    // The lower-case "required" marks the message of the action; the parser's own message for a
    // missing option starts with "Required".
    EXPECT_EQ(run.err.Text(), "required flag \"broker\" not set");
    EXPECT_EQ(run.out, "");
  }
}

TEST(TemplateHelp, SixtyFiveLinesWithTabsWhereMeant) {
  std::vector<std::string> lines;
  std::istringstream in(templateHelpText);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 65u);
  // getline drops the line ends, so the count above is the same with or without a final newline.
  ASSERT_EQ(templateHelpText.back(), '\n');
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const int n = static_cast<int>(i) + 1;
    // Line numbers here start at 1, while the indexes into lines start at 0. Empty lines are
    // skipped below, since they have no first character.
    const bool tab = n == 36 || n == 37 || (n >= 39 && n <= 42) || (n >= 48 && n <= 51);
    SCOPED_TRACE(n);
    if (!lines[i].empty()) {
      EXPECT_EQ(lines[i][0] == '\t', tab);
    }
  }
  EXPECT_EQ(lines[0],
            "It is possible to customize the mqtt topic and value string with templates.");
  EXPECT_EQ(lines[3].substr(lines[3].size() - 10), ", see [1].");
  // The help repeats the default templates, so changing a default without the help fails here and
  // in the next check.
  EXPECT_EQ(lines[23], "    " + std::string(record::kDefaultTopicTemplate));
  EXPECT_EQ(lines[28], "    " + std::string(record::kDefaultValueTemplate));
  EXPECT_EQ(lines[50],
            "\t  time: {{.Time.Format \"02 Jan 06 15:04 MST\"}}{{printf \"\\n\"}}{{range .Values}}"
            "{{printf \"channel %d: %f\\n\" .Number .Value}}{{end}}");
  EXPECT_EQ(lines[60], "      {\"time\":\"{{js .Time.UTC}}\",\"value\":{{.Ch.Value}}}");
  EXPECT_EQ(lines[63], "  [1] https://pkg.go.dev/text/template");
  EXPECT_EQ(lines[64], "  [2] https://pkg.go.dev/time#pkg-constants");
}

}  // namespace
}  // namespace app

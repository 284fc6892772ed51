/*
 * Prints messages through PrintMessage into a temporary file and compares the bytes with the
 * expected text. Form builds the options of a row, and Printed runs them on a real descriptor and
 * reads the result back. One table prints a value of about 100 kB in the plain, value-only and
 * JSON forms; the other prints control characters once as for a pipe and once as for a terminal.
 */
#include "app/subscribe/message_output.hpp"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "app/common/json_output.hpp"
#include "app/common/stdout_writer.hpp"

namespace app {
namespace {

// What PrintMessage writes for one message, through a writer on a temporary file.
std::string Printed(const MessageForm& form, std::string_view topic, std::string_view payload) {
  FILE* f = std::tmpfile();
  {
    // The writer's scope ends before the file is read, so output it may still hold until its
    // destruction is not missed.
    StdoutWriter out(fileno(f), 4096);
    PrintMessage(form, out, topic, payload);
  }
  std::string got;
  // The writer moved the offset of the shared descriptor to the end of the text; reading has to
  // start at the front.
  std::rewind(f);
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) got.append(buf, n);
  std::fclose(f);
  return got;
}

MessageForm Form(bool value_only, bool json, bool treat, bool pretty, bool terminal = false) {
  MessageForm f;
  f.value_only = value_only;
  f.output.json = json;
  f.output.treat_value_as_json = treat;
  f.output.pretty = pretty;
  f.terminal = terminal;
  return f;
}

// Large messages are printed in pieces: the text is the same as the whole message's, with
// UTF-8 sequences and escapes across every place where it is cut.
TEST(PrintMessage, LargeMessagesPrintAsWhole) {
  // The repeated unit is 11 bytes, given by length because it holds a NUL. As 11 shares no factor
  // with a power of two, cuts at such sizes fall on changing places in it.
  std::string value = "{\"k\":\"";
  while (value.size() < 100000) value += std::string("x\0\\\"\xc3\xa9\xe2\x82\xac<\n", 11);
  value += "\"}\n\n";
  const std::string topic = "a/\"b\"";
  const auto line = [&](ValueForm vf) {
    return formatJsonAsString(OutputStyle{}, TopicValueJson(topic, value, vf)) + "\n";
  };
  // Takes off the quote, the brace and the two line feeds at the end. Those line feeds stand
  // outside the JSON string, so they stay raw and the table row adds them back.
  std::string treated_value = value.substr(0, value.size() - 4);
  std::string escaped_value = "{\"k\":\"";
  for (std::size_t i = escaped_value.size(); i < treated_value.size(); ++i) {
    const char c = treated_value[i];
    if (c == '\0') {
      escaped_value += "\\u0000";
    } else if (c == '\n') {
      escaped_value += "\\n";
    } else {
      escaped_value += c;
    }
  }
  const struct {
    const char* name;
    MessageForm form;
    std::string want;
  } rows[] = {
      {"plain", Form(false, false, false, false),
       "------\ntopic: " + topic + "\nvalue: " + value + "\n"},
      {"value only", Form(true, false, false, false), value + "\n"},
      {"value only, json", Form(true, true, false, false), value.substr(0, value.size() - 2) + "\n"},
      {"json", Form(false, true, false, false), line(ValueForm::kString)},
      {"json, pretty", Form(false, true, false, true),
       formatJsonAsString(OutputStyle{true, true, true, false},
                          TopicValueJson(topic, value, ValueForm::kString)) + "\n"},
      // Raw control characters inside the value's strings are escaped in every case.
      {"json, treated", Form(false, true, true, false),
       "{\"topic\":\"a/\\\"b\\\"\",\"value\":" + escaped_value + "\"}\n\n}\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string got = Printed(r.form, topic, value);
    ASSERT_EQ(got.size(), r.want.size());
    // Compared inside EXPECT_TRUE, so a mismatch does not print two texts of 100 kB.
    EXPECT_TRUE(got == r.want);
  }
}

TEST(PrintMessage, ControlsOnATerminalOnly) {
  const std::string topic = "t/\x1b]0;x\x07";
  // Includes U+009B, a control character that takes two bytes in UTF-8: a check for bytes below
  // 0x20 alone would let it through to the terminal.
  const std::string value = "\x1b[2J\xc2\x9b\r{\"a\":\"\x1b\"}";
  const struct {
    const char* name;
    MessageForm form;
    std::string pipe, terminal;
  } rows[] = {
      {"plain", Form(false, false, false, false),
       "------\ntopic: " + topic + "\nvalue: " + value + "\n",
       "------\ntopic: t/\\x1b]0;x\\x07\nvalue: \\x1b[2J\\u009b\\x0d{\"a\":\"\\x1b\"}\n"},
      {"value only", Form(true, false, false, false), value + "\n",
       "\\x1b[2J\\u009b\\x0d{\"a\":\"\\x1b\"}\n"},
      {"value only, json", Form(true, true, false, false), value + "\n",
       "\\u001b[2J\\u009b\\r{\"a\":\"\\u001b\"}\n"},
      {"json", Form(false, true, false, false),
       "{\"topic\":\"t/\\u001b]0;x\\u0007\",\"value\":\"\\u001b[2J\xc2\x9b\\r{\\\"a\\\":\\\"\\u001b\\\"}\"}\n",
       "{\"topic\":\"t/\\u001b]0;x\\u0007\",\"value\":\"\\u001b[2J\\u009b\\r{\\\"a\\\":\\\"\\u001b\\\"}\"}\n"},
      {"json, treated", Form(false, true, true, false),
       "{\"topic\":\"t/\\u001b]0;x\\u0007\",\"value\":\\u001b[2J\xc2\x9b\r{\"a\":\"\\u001b\"}}\n",
       "{\"topic\":\"t/\\u001b]0;x\\u0007\",\"value\":\\u001b[2J\\u009b\\r{\"a\":\"\\u001b\"}}\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Printed(r.form, topic, value), r.pipe);
    MessageForm on_terminal = r.form;
    on_terminal.terminal = true;
    EXPECT_EQ(Printed(on_terminal, topic, value), r.terminal);
  }
}

}  // namespace
}  // namespace app

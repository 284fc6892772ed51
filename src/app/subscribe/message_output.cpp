#include "app/subscribe/message_output.hpp"

#include <optional>
#include <string>

#include "app/common/json_output.hpp"
#include "app/common/stdout_writer.hpp"
#include "app/subscribe/shown_text.hpp"
#include "support/json_format.hpp"
#include "support/json_writer.hpp"

namespace app {

namespace {

// How much of a message is turned into output at a time.
constexpr std::size_t kSlice = 16 * 1024;

// Calls `f` with consecutive pieces of `s` that never split a UTF-8 sequence, handing what it
// appended to the writer after each; stops early once the writer is abandoned.
template <class F>
void ForEachSlice(std::string_view s, StdoutWriter& out, F f) {
  std::size_t i = 0;
  while (i < s.size() && !out.Abandoned()) {
    std::size_t end = s.size();
    if (end - i > kSlice) {
      end = support::Utf8Cut(s, i + kSlice);
      if (end <= i) end = i + kSlice;
    }
    f(s.substr(i, end - i));
    out.Appended();
    i = end;
  }
}

// Text as it came, or escaped for a terminal.
void PutText(const MessageForm& form, StdoutWriter& out, std::string_view s) {
  if (form.terminal) {
    ForEachSlice(s, out, [&](std::string_view piece) { AppendTerminalText(out.Buffer(), piece); });
  } else if (s.size() > out.Limit()) {
    out.WriteDirect(s);
  } else {
    out.Buffer() += s;
  }
}

// JSON text through `esc` when there is one, in pieces.
void PutJson(StdoutWriter& out, std::string_view s, JsonControlEscaper* esc) {
  if (esc == nullptr && s.size() > out.Limit()) {
    out.WriteDirect(s);
  } else if (esc == nullptr) {
    out.Buffer() += s;
  } else {
    ForEachSlice(s, out, [&](std::string_view piece) { esc->Append(out.Buffer(), piece); });
  }
}

// Formatted text made whole: written from where it stands when it is large.
void PutFormatted(StdoutWriter& out, const std::string& s) {
  if (s.size() > out.Limit()) {
    out.WriteDirect(s);
  } else {
    out.Buffer() += s;
  }
}

// Whether formatting as `style` asks leaves a text as it is.
bool FormatsAsItIs(const OutputStyle& style) {
  return !style.pretty && !(style.color && !support::NoColor());
}

std::string Escaped(std::string_view s, bool terminal, bool in_string = false) {
  std::string out;
  JsonControlEscaper(terminal, in_string).Append(out, s);
  return out;
}

// The message's value printed as JSON on its own.
void PutValueAsJson(const MessageForm& form, StdoutWriter& out, std::string_view payload) {
  // Every trailing line feed goes, as formatJsonAsString removes them.
  while (!payload.empty() && payload.back() == '\n') payload.remove_suffix(1);
  std::optional<JsonControlEscaper> esc;
  if (form.terminal) esc.emplace(true);
  if (FormatsAsItIs(form.output)) {
    PutJson(out, payload, esc ? &*esc : nullptr);
  } else if (esc) {
    PutFormatted(out, formatJsonAsString(form.output, Escaped(payload, true)));
  } else {
    PutFormatted(out, formatJsonAsString(form.output, payload));
  }
}

// {"topic":…,"value":<the value as JSON>}. Its raw control characters are escaped in every case.
void PutTreatedLine(const MessageForm& form, StdoutWriter& out, std::string_view topic,
                    std::string_view payload) {
  if (FormatsAsItIs(form.output)) {
    JsonControlEscaper esc(form.terminal);
    std::string head = "{\"topic\":";
    support::AppendJsonString(head, topic);
    head += ",\"value\":";
    esc.Append(out.Buffer(), head);
    PutJson(out, payload, &esc);
    esc.Append(out.Buffer(), "}");
    return;
  }
  const std::string line =
      Escaped(TopicValueJson(topic, payload, ValueForm::kRaw), form.terminal);
  PutFormatted(out, formatJsonAsString(form.output, line));
}

// {"topic":…,"value":<the value as a JSON string>}. The line is formatted with an empty value,
// and the value's string goes into its place in pieces: pretty-printing and colouring treat a
// string as one token, so the result is what formatting the whole line gives.
void PutStringLine(const MessageForm& form, StdoutWriter& out, std::string_view topic,
                   std::string_view payload) {
  std::string skeleton = "{\"topic\":";
  support::AppendJsonString(skeleton, topic);
  skeleton += ",\"value\":\"\"}";
  if (form.terminal) skeleton = Escaped(skeleton, true);
  const std::string formatted = formatJsonAsString(form.output, skeleton);
  // The value's quotation marks are the last pair: only brackets and colours follow them.
  const std::size_t at = formatted.rfind("\"\"");
  std::string& buf = out.Buffer();
  buf.append(formatted, 0, at + 1);
  const bool color = form.output.color && !support::NoColor();
  JsonControlEscaper esc(form.terminal, true);
  std::string piece;
  ForEachSlice(payload, out, [&](std::string_view slice) {
    if (!color && !form.terminal) {
      support::AppendJsonStringContent(buf, slice);
      return;
    }
    piece.clear();
    support::AppendJsonStringContent(piece, slice);
    if (form.terminal) {
      std::string safe;
      esc.Append(safe, piece);
      piece.swap(safe);
    }
    if (color) {
      support::AppendColoredStringPiece(buf, piece);
    } else {
      buf += piece;
    }
  });
  buf.append(formatted, at + 1);
}

}  // namespace

void PrintMessage(const MessageForm& form, StdoutWriter& out, std::string_view topic,
                  std::string_view payload) {
  if (out.Abandoned()) return;
  const OutputStyle& style = form.output;
  if (form.value_only) {
    if (style.json) {
      PutValueAsJson(form, out, payload);
    } else {
      PutText(form, out, payload);
    }
  } else if (!style.json) {
    out.Buffer() += "------\ntopic: ";
    PutText(form, out, topic);
    out.Buffer() += "\nvalue: ";
    PutText(form, out, payload);
  } else if (style.treat_value_as_json) {
    PutTreatedLine(form, out, topic, payload);
  } else {
    PutStringLine(form, out, topic, payload);
  }
  out.Buffer() += '\n';
  out.Appended();
}

}  // namespace app

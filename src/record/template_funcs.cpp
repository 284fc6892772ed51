#include "record/template_funcs.hpp"

#include <array>
#include <cmath>

#include "tmpl/format.hpp"

namespace record {

namespace {

// Bytes the escaping must look at: controls, \ " < > & = and every non-ASCII byte.
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = 0x80; c < 0x100; ++c) t[static_cast<std::size_t>(c)] = true;
  for (char c : {'\\', '"', '<', '>', '&', '='}) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

void AppendU4(std::string& out, char32_t v) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const char esc[6] = {
      '\\', 'u', kHex[(v >> 12) & 0xF], kHex[(v >> 8) & 0xF], kHex[(v >> 4) & 0xF], kHex[v & 0xF]};
  out.append(esc, sizeof esc);
}

// jsonesc: a float that is not a finite number has no JSON form and becomes null, the one JSON
// value that says "no reading" and keeps the rest of the message readable; anything else is its
// text escaped.
void JsonEsc(std::string& out, const tmpl::Value& arg, std::string_view text) {
  if (arg.Valid() && arg.kind() == tmpl::Kind::kFloat && !std::isfinite(arg.AsFloat())) {
    out.append("null");
    return;
  }
  AppendJsonEscaped(out, text);
}

constexpr tmpl::Func kFuncs[] = {{"jsonesc", &JsonEsc}};

}  // namespace

std::span<const tmpl::Func> TemplateFuncs() { return kFuncs; }

support::Result<tmpl::Template> ParseMessageTemplate(std::string_view name, std::string_view text) {
  return tmpl::Template::Parse(name, text, kFuncs);
}

void AppendJsonEscaped(std::string& out, std::string_view s) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!kSpecial[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(s.data() + run, i - run);
      if (c == '\\' || c == '"') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else {
        AppendU4(out, c);
      }
      run = ++i;
      continue;
    }
    std::size_t len = 1;
    const char32_t r = tmpl::DecodeRune(s.substr(i), len);
    const bool invalid = r == 0xFFFD && len == 1;
    if (!invalid && tmpl::IsPrintRune(r)) {
      i += len;
      continue;
    }
    out.append(s.data() + run, i - run);
    if (r < 0x10000) {
      AppendU4(out, r);
    } else {
      const char32_t v = r - 0x10000;
      AppendU4(out, 0xD800 + (v >> 10));
      AppendU4(out, 0xDC00 + (v & 0x3FF));
    }
    i += len;
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
}

}  // namespace record

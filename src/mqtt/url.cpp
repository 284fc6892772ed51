/*
 * Splits broker and proxy addresses into their parts, shows them with the password left out or
 * masked, and decides whether a host is reached through a proxy. ParseUrl does the main work: it
 * cuts the text at its delimiters first and decodes the escapes of each part afterwards. It strips
 * the brackets of an IPv6 host, and HostPort puts them back. CompleteBrokerAddress turns short
 * forms into text with the "://" that ParseUrl demands. PasswordSpan and RedactAddress work on the
 * raw text, so they also serve for an address that does not parse. Nothing here keeps state
 * between calls.
 */
#include "mqtt/url.hpp"

#include <algorithm>
#include <cctype>
#include <iterator>

namespace mqtt {

namespace {

using support::Error;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Errors quote the broken escape, so a caller decoding a secret must not pass them on. A "+" stays
// a plus sign.
support::Result<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside the text: "%41" passes with i + 2 = 2 and size 3, while "%4" is
    // refused.
    if (i + 2 >= s.size()) return Error::Format("invalid URL escape {:?}", s.substr(i));
    const int hi = HexValue(s[i + 1]);
    const int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return Error::Format("invalid URL escape {:?}", s.substr(i, 3));
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// The lambda takes unsigned char because std::tolower is undefined for negative char values.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool ValidScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '+' || c == '-' || c == '.';
  });
}

}  // namespace

bool IsBrokerScheme(std::string_view scheme) {
  static constexpr std::string_view kSchemes[] = {"tcp",      "mqtt", "ssl", "tls", "mqtts",
                                                  "mqtt+ssl", "tcps", "ws",  "wss", "unix"};
  const std::string lower = Lower(scheme);
  return std::find(std::begin(kSchemes), std::end(kSchemes), lower) != std::end(kSchemes);
}

bool IsPlainTcpScheme(std::string_view scheme) {
  const std::string lower = Lower(scheme);
  return lower == "tcp" || lower == "mqtt";
}

// MakeTransport refuses these schemes without a TLS context, so a scheme it serves over TLS
// belongs in this list too.
bool IsTlsScheme(std::string_view scheme) {
  static constexpr std::string_view kSchemes[] = {"ssl", "tls", "mqtts", "mqtt+ssl", "tcps", "wss"};
  const std::string lower = Lower(scheme);
  return std::find(std::begin(kSchemes), std::end(kSchemes), lower) != std::end(kSchemes);
}

// The user information is left out altogether, user name included; raw_path brings the query
// along.
std::string Url::Redacted() const {
  std::string out = scheme + "://" + HostPort();
  out += raw_path;
  return out;
}

// An IPv6 host needs its brackets again so that its colons stay apart from the port's: "::1" and
// "1883" give "[::1]:1883".
std::string Url::HostPort() const {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) out += ":" + port;
  return out;
}

support::Result<Url> ParseUrl(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return Error::New("invalid control character in URL");
  }
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) return Error::New("missing \"://\" in URL");
  if (!ValidScheme(text.substr(0, sep))) return Error::New("missing protocol scheme");
  Url u;
  // MakeTransport and DialTcp compare the scheme with lower-case names, so they depend on this.
  u.scheme = Lower(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  const std::size_t auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view tail = auth_end == std::string_view::npos ? "" : rest.substr(auth_end);
  if (const std::size_t hash = tail.find('#'); hash != std::string_view::npos) {
    tail = tail.substr(0, hash);
  }
  // The raw form keeps the escapes and the query, as the WebSocket handshake sends them; `path` is
  // decoded and ends before the "?".
  u.raw_path = std::string(tail);
  auto decoded_path = PercentDecode(tail.substr(0, tail.find('?')));
  if (!decoded_path) return decoded_path.error();
  u.path = std::move(*decoded_path);

  // The last "@" ends the user information, so "u:p@ss@h" gives the password "p@ss" and the host
  // "h". Splitting before decoding keeps an escaped "%3A" in a user name from acting as the
  // separator.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const std::size_t colon = info.find(':');
    auto user = PercentDecode(info.substr(0, colon));
    if (!user) return user.error().Wrap("invalid user information");
    u.has_user = true;
    u.user = std::move(*user);
    if (colon != std::string_view::npos) {
      auto pass = PercentDecode(info.substr(colon + 1));
      if (!pass) return Error::New("invalid user information");  // never echo a password
      u.has_password = true;
      u.password = std::move(*pass);
    }
  }

  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error::New("missing ']' in host");
    // For "[::1]:1883" the bracket closes at 4, which leaves "::1" as host and ":1883" after it.
    u.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Error::Format("invalid port {:?} after host", after);
      port = after.substr(1);
    }
  } else {
    // Without brackets the port could not be told from the address's own colons.
    if (std::count(authority.begin(), authority.end(), ':') > 1) {
      return Error::Format(
          "invalid host {:?}: an IPv6 address must be written in brackets, as in [::1]:1883",
          std::string(authority));
    }
    const std::size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      authority = authority.substr(0, colon);
    }
    for (unsigned char c : authority) {
      if (c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
          c == '{' || c == '|' || c == '}' || c == '%') {
        return Error::Format("invalid character {:?} in host name",
                             std::string(1, static_cast<char>(c)));
      }
    }
    u.host = std::string(authority);
  }
  // An empty port passes and is left to the caller. PortNumber subtracts '0' from each character,
  // so it needs digits only; it also checks the upper limit of 65535.
  if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return Error::Format("invalid port {:?} after host", ':' + std::string(port));
  }
  u.port = std::string(port);
  return u;
}

std::string CompleteBrokerAddress(std::string_view address) {
  std::string out(address);
  // ":1884" names a port only; "::1" is an IPv6 address (in need of brackets) and stays as it is.
  if (!out.empty() && out[0] == ':' && (out.size() < 2 || out[1] != ':')) out = "127.0.0.1" + out;
  if (out.find("://") == std::string::npos) out = "tcp://" + out;
  return out;
}

std::optional<TextSpan> PasswordSpan(std::string_view text) {
  // The same split as ParseUrl: the authority ends at the first "/", "?" or "#", the user
  // information at its last "@", and the user name at the first ":" of that.
  const std::size_t sep = text.find("://");
  const std::size_t start = sep == std::string_view::npos ? 0 : sep + 3;
  const std::size_t end = text.find_first_of("/?#", start);
  const std::string_view authority =
      text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return TextSpan{start + colon + 1, at - colon - 1};
}

std::string RedactAddress(std::string_view text) {
  const std::optional<TextSpan> pass = PasswordSpan(text);
  if (!pass) return std::string(text);
  std::string out(text.substr(0, pass->offset));
  // The mask has the same length whatever the password's.
  out += "xxxxx";
  out += text.substr(pass->offset + pass->length);
  return out;
}

std::optional<std::string> ProxyFor(std::string_view host, std::string_view port, Getenv getenv) {
  auto env = [&](const char* lower, const char* upper) -> std::string {
    const char* v = getenv(lower);
    // An empty lower-case variable counts as unset, so the upper-case one is tried.
    if (v == nullptr || *v == '\0') v = getenv(upper);
    return v == nullptr ? std::string() : std::string(v);
  };
  const std::string proxy = env("all_proxy", "ALL_PROXY");
  if (proxy.empty()) return std::nullopt;
  const std::string no_proxy = env("no_proxy", "NO_PROXY");
  const std::string h = Lower(host);
  std::size_t start = 0;
  // An empty list or a trailing comma gives one empty entry, which is skipped; after the last
  // entry `start` is size + 1 and the loop ends.
  while (start <= no_proxy.size()) {
    std::size_t end = no_proxy.find(',', start);
    if (end == std::string::npos) end = no_proxy.size();
    std::string entry = Lower(no_proxy.substr(start, end - start));
    // Advanced before the first `continue`, or a skipped entry would repeat forever.
    start = end + 1;
    // For an entry of blanks alone the search gives npos and everything is erased; the next line
    // then computes npos + 1 = 0, which is valid on the empty string.
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    if (entry.empty()) continue;
    if (entry == "*") return std::nullopt;
    // An entry may name a port: "host:1883" then only covers that port.
    if (const std::size_t colon = entry.rfind(':'); colon != std::string::npos &&
                                                    entry.find(']') == std::string::npos &&
                                                    entry.find(':') == colon) {
      // Ports are compared as text. The single-colon condition keeps a bare IPv6 address such as
      // "::1" from being split here.
      if (entry.substr(colon + 1) != port) continue;
      entry.resize(colon);
    }
    // ParseUrl's hosts carry no brackets, so the entry must lose them to match.
    if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') {
      entry = entry.substr(1, entry.size() - 2);
    }
    // ".example.com" thus covers example.com itself as well as its sub-domains.
    if (!entry.empty() && entry[0] == '.') entry.erase(0, 1);
    if (h == entry) return std::nullopt;
    // A domain also covers its sub-domains.
    if (h.size() > entry.size() && h.compare(h.size() - entry.size(), entry.size(), entry) == 0 &&
        h[h.size() - entry.size() - 1] == '.') {
      // The dot before the suffix is required: the entry "example.com" covers
      // "broker.example.com", where index 18 - 11 - 1 = 6 is a dot, but not "myexample.com".
      return std::nullopt;
    }
  }
  // Returned as the environment gave it; DialTcp parses it and checks its scheme.
  return proxy;
}

}  // namespace mqtt

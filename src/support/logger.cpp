#include "support/logger.hpp"

namespace support {

namespace {

int Threshold(log::Kind kind) {
  switch (kind) {
    case log::Kind::kError:
    case log::Kind::kWarn:
      return 1;
    case log::Kind::kInfo:
      return 2;
    case log::Kind::kDebug:
      return 3;
  }
  return 3;
}

std::string_view Prefix(log::Kind kind) {
  switch (kind) {
    case log::Kind::kError:
      return "ERROR: ";
    case log::Kind::kWarn:
      return "WARN: ";
    case log::Kind::kInfo:
      return "INFO: ";
    case log::Kind::kDebug:
      return "DEBUG: ";
  }
  return "";
}

}  // namespace

Logger appLogger(stderr);

bool Logger::Enabled(log::Kind kind) const { return LogLevel() >= Threshold(kind); }

void Logger::Write(log::Kind kind, std::string_view text) {
  // One buffer, one write: the line reaches the stream as a unit even for readers that do not
  // share our mutex (another process on the same terminal).
  std::string line;
  line.reserve(Prefix(kind).size() + text.size() + 1);
  line.append(Prefix(kind));
  line.append(text);
  line.push_back('\n');
  std::lock_guard<std::mutex> hold(l_);
  std::fwrite(line.data(), 1, line.size(), w_);
  std::fflush(w_);
}

}  // namespace support

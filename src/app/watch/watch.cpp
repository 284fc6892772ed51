#include "app/watch/watch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/common/broker_client.hpp"
#include "app/watch/screen_layout.hpp"
#include "app/watch/sensor_board.hpp"
#include "app/watch/terminal_view.hpp"
#include "mqtt/client.hpp"

namespace app {

namespace {

using namespace std::chrono_literals;

// At most this many redraws a second for arriving messages; the ages still move once a second
// without any.
constexpr auto kRedrawGap = 250ms;
constexpr auto kAgeTick = 1s;
// How long a wait for a key may last: an interrupt is seen within it.
constexpr auto kKeyWait = 100ms;

// Shared between the client's thread, which takes the messages, and the view's.
struct Shared {
  std::mutex mutex;
  watch::SensorBoard board;  // guarded by mutex
  bool changed = true;       // guarded by mutex
  std::atomic<std::uint64_t> messages{0};
};

std::string TopicsText(const std::vector<std::string>& topics) {
  std::string out;
  for (const std::string& t : topics) out += (out.empty() ? "" : ", ") + watch::OneLine(t);
  return out;
}

// NO_COLOR (https://no-color.org): any value but the empty one turns colours off.
bool ColorWanted(const WatchSettings& settings) {
  const char* no_color = std::getenv("NO_COLOR");
  return settings.color && (no_color == nullptr || *no_color == '\0');
}

// While the view owns the terminal, lines the program writes to standard error (its log with
// -v) would land in the middle of it; they wait in a file and follow once the terminal is back.
class HeldStderr {
 public:
  HeldStderr() {
    if (::isatty(STDERR_FILENO) != 1) return;
    held_ = std::tmpfile();
    if (held_ == nullptr) return;
    std::fflush(stderr);
    saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (saved_ < 0 || ::dup2(::fileno(held_), STDERR_FILENO) < 0) Release();
  }
  ~HeldStderr() { Release(); }
  HeldStderr(const HeldStderr&) = delete;
  HeldStderr& operator=(const HeldStderr&) = delete;

 private:
  void Release() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
      std::rewind(held_);
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, held_)) > 0;) {
        std::fwrite(buf, 1, n, stderr);
      }
    }
    if (held_ != nullptr) std::fclose(held_);
    held_ = nullptr;
  }

  std::FILE* held_ = nullptr;
  int saved_ = -1;
};

support::Error RunView(const WatchSettings& settings, mqtt::Client& client, Shared& shared,
                       const support::Context& ctx) {
  // Destroyed after the view, once the terminal is given back.
  const HeldStderr held;
  auto view = watch::TerminalView::Open(ColorWanted(settings));
  if (!view.ok()) return view.error();
  const std::string title = "zarn-mqtt watch  " + TopicsText(settings.topics);
  auto last_draw = watch::Clock::now() - kAgeTick;
  bool connected = false;
  bool redraw = true;
  while (!ctx.Canceled()) {
    const watch::Key key = (*view)->WaitKey(kKeyWait);
    if (key == watch::Key::kQuit) break;
    if (key != watch::Key::kNone) redraw = true;
    const bool now_connected = client.IsConnected();
    if (now_connected != connected) redraw = true;
    connected = now_connected;

    const auto now = watch::Clock::now();
    const std::uint64_t messages = shared.messages.load(std::memory_order_relaxed);
    std::vector<watch::ViewLine> lines;
    {
      const std::lock_guard lock(shared.mutex);
      const bool due =
          (shared.changed && now - last_draw >= kRedrawGap) || now - last_draw >= kAgeTick;
      if (!redraw && !due) continue;
      shared.changed = false;
      lines = watch::LayOut(shared.board, now, (*view)->Width());
    }
    std::string status = connected ? " connected" : " not connected (reconnecting)";
    status += " | " + std::to_string(messages) + (messages == 1 ? " message" : " messages");
    status += " | q quit, arrows/PgUp/PgDn scroll";
    (*view)->Draw(title, lines, status);
    last_draw = now;
    redraw = false;
  }
  return {};
}

}  // namespace

support::Error cmdWatchMqtt(const WatchSettings& settings, mqtt::Client& client,
                            const support::Context& ctx) {
  if (::isatty(STDOUT_FILENO) != 1) {
    return support::Error::New(
        "watch: standard output is not a terminal: use subscribe to print the messages");
  }
  // The block characters of the sparklines and the names' own characters need the locale's
  // character set, as the terminal has it. Only that: numbers keep their decimal point.
  std::setlocale(LC_CTYPE, "");

  auto shared = std::make_shared<Shared>();
  std::map<std::string, std::uint8_t> filters;
  for (const std::string& t : settings.topics) filters[t] = 0;
  const mqtt::MessageHandler handler = [shared](const mqtt::Message& m) {
    const auto now = watch::Clock::now();
    const std::lock_guard lock(shared->mutex);
    shared->board.Take(m.topic, m.payload, now);
    shared->changed = true;
    shared->messages.fetch_add(1, std::memory_order_relaxed);
  };
  // Routed before connecting, as subscribe does: a kept session's messages come first.
  for (const auto& [filter, qos] : filters) client.AddRoute(filter, handler);

  if (support::Error err = connectUnlessInterrupted(client, ctx)) return err;
  const mqtt::Token subscribed = client.SubscribeMultiple(filters, handler);
  if (support::WaitAny({&subscribed.Done(), &ctx.Done()}) == 0 && subscribed.Error()) {
    client.Disconnect(kQuiesce);
    return subscribed.Error();
  }
  support::Error err = ctx.Canceled() ? support::Error{} : RunView(settings, client, *shared, ctx);
  client.Disconnect(kQuiesce);
  return err;
}

}  // namespace app

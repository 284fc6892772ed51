#pragma once

// The terminal side of the watch view, on ncurses: the alternate screen while it exists, the
// lines of screen_layout drawn between a title and a status line, the keys that scroll and
// quit, and resizes. The terminal is given back as it was whenever the view is destroyed,
// also on the way out of an error.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/watch/screen_layout.hpp"
#include "support/error.hpp"

struct screen;

namespace app::watch {

enum class Key { kNone, kQuit, kResized, kScrolled };

class TerminalView {
 public:
  // Takes over the terminal on standard output (and the keyboard on standard input). `color`:
  // draw with colours where the terminal has them.
  static support::Result<std::unique_ptr<TerminalView>> Open(bool color);
  ~TerminalView();
  TerminalView(const TerminalView&) = delete;
  TerminalView& operator=(const TerminalView&) = delete;

  // Waits up to `wait` for a key (or a resize) and handles it: scrolling keys move the view,
  // 'q' asks to quit.
  Key WaitKey(std::chrono::milliseconds wait);

  std::size_t Width() const;

  // Draws `lines` under `title` and the column titles, from the scroll position on, with
  // `status` on the bottom line. The terminal receives only what differs from what it shows.
  void Draw(const std::string& title, const std::vector<ViewLine>& lines,
            const std::string& status);

 private:
  TerminalView(screen* s, bool color);

  screen* screen_;
  bool color_;
  std::size_t top_ = 0;    // the first of the lines shown
  std::size_t shown_ = 0;  // lines in the body at the last draw
  std::size_t total_ = 0;  // lines at the last draw
};

}  // namespace app::watch

/*
 * Runs the ncurses screen: Open sets it up, Draw paints it, WaitKey reads the keyboard and the
 * destructor gives the terminal back. Draw and WaitKey share the scroll state: Draw records how
 * many lines exist and how many fit, and WaitKey moves top_ within those numbers. A scroll becomes
 * visible when the caller draws again. The curses calls work on the library's global state, so one
 * thread should make them all.
 */
#include "app/watch/terminal_view.hpp"

#include <curses.h>

#include <algorithm>
#include <cstdio>

namespace app::watch {

namespace {

enum Pair : short { kStalePair = 1, kSensorPair = 2, kOtherPair = 3 };

// Without colours a stale header is reversed, so it still stands out from the bold header of a
// live sensor.
attr_t Attributes(LineKind kind, bool color) {
  switch (kind) {
    case LineKind::kStaleSensor:
      return A_BOLD | (color ? COLOR_PAIR(kStalePair) : A_REVERSE);
    case LineKind::kSensor:
      return A_BOLD | (color ? COLOR_PAIR(kSensorPair) : 0);
    case LineKind::kOtherTitle:
    case LineKind::kColumns:
      return color ? COLOR_PAIR(kOtherPair) : A_DIM;
    default:
      return A_NORMAL;
  }
}

void Put(int y, const std::string& text, attr_t attr) {
  attron(attr);
  mvaddstr(y, 0, text.c_str());
  attroff(attr);
}

}  // namespace

support::Result<std::unique_ptr<TerminalView>> TerminalView::Open(bool color) {
  // newterm rather than initscr: a terminal it does not know is an error to report, not an
  // exit from inside the library.
  screen* s = newterm(nullptr, stdout, stdin);
  if (s == nullptr) {
    return support::Error::New("watch: cannot use this terminal (check TERM)");
  }
  cbreak();  // Ctrl-C stays a signal: the program's own handling ends the view
  noecho();
  keypad(stdscr, TRUE);
  curs_set(0);
  const bool colors = color && has_colors();
  if (colors) {
    start_color();
    use_default_colors();
    // -1 is the terminal's own background, which use_default_colors makes available.
    init_pair(kStalePair, COLOR_RED, -1);
    init_pair(kSensorPair, COLOR_CYAN, -1);
    init_pair(kOtherPair, COLOR_YELLOW, -1);
  }
  return std::unique_ptr<TerminalView>(new TerminalView(s, colors));
}

TerminalView::TerminalView(screen* s, bool color) : screen_(s), color_(color) {}

// The order matters: endwin restores the terminal while the screen still exists, and delscreen
// then frees it.
TerminalView::~TerminalView() {
  endwin();
  std::fflush(stdout);
  delscreen(screen_);
}

// At least 1, which lets Draw compute width - 1 without wrapping.
std::size_t TerminalView::Width() const { return static_cast<std::size_t>(std::max(COLS, 1)); }

Key TerminalView::WaitKey(std::chrono::milliseconds wait) {
  // Makes getch give ERR once the wait is over, which is reported as kNone.
  timeout(static_cast<int>(wait.count()));
  const int c = getch();
  const std::size_t page = std::max<std::size_t>(shown_, 1);
  // The greatest scroll position that still fills the body: 50 lines with 21 shown give 29.
  const std::size_t last = total_ > shown_ ? total_ - shown_ : 0;
  const std::size_t before = top_;
  switch (c) {
    case ERR:
      return Key::kNone;
    case 'q':
    case 'Q':
      return Key::kQuit;
    case KEY_RESIZE:
      return Key::kResized;
    case KEY_UP:
    case 'k':
      top_ = top_ > 0 ? top_ - 1 : 0;
      break;
    case KEY_DOWN:
    case 'j':
      top_ = std::min(top_ + 1, last);
      break;
    case KEY_PPAGE:
      top_ = top_ > page ? top_ - page : 0;
      break;
    case KEY_NPAGE:
    case ' ':
      top_ = std::min(top_ + page, last);
      break;
    case KEY_HOME:
      top_ = 0;
      break;
    case KEY_END:
      top_ = last;
      break;
    default:
      return Key::kNone;
  }
  // A scrolling key at either end moves nothing, so it asks for no redraw.
  return top_ != before ? Key::kScrolled : Key::kNone;
}

void TerminalView::Draw(const std::string& title, const std::vector<ViewLine>& lines,
                        const std::string& status) {
  const std::size_t width = Width();
  const int height = std::max(LINES, 1);
  // Title and column titles above, the status line below.
  shown_ = height > 3 ? static_cast<std::size_t>(height - 3) : 0;
  total_ = lines.size();
  // The list may have shrunk or the body grown since the last draw; the position is pulled back so
  // that the body does not run past the end.
  top_ = std::min(top_, total_ > shown_ ? total_ - shown_ : 0);

  erase();
  Put(0, FitColumns(title, width), A_BOLD);
  if (height > 1) Put(1, ColumnTitles(width), Attributes(LineKind::kColumns, color_));
  for (std::size_t i = 0; i < shown_ && top_ + i < total_; ++i) {
    const ViewLine& l = lines[top_ + i];
    Put(static_cast<int>(i) + 2, l.text, Attributes(l.kind, color_));
  }
  if (height > 2) {
    std::string bottom = status;
    if (total_ > shown_) {
      bottom += " | lines " + std::to_string(top_ + 1) + "-" +
                std::to_string(std::min(top_ + shown_, total_)) + " of " + std::to_string(total_);
    }
    // Not into the last column: writing the bottom right corner would scroll some terminals.
    Put(height - 1, FitColumns(bottom, width - 1), A_REVERSE);
  }
  refresh();
}

}  // namespace app::watch

// The ncursesw backend: the only translation unit that includes curses.
#include "term/terminal.hpp"

#include <langinfo.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "term/key_decode.hpp"

#define NCURSES_NOMACROS 1
#include <curses.h>
#include <term.h>

namespace depthwarden::term {

namespace {

// State the signal handlers need, prepared before a handler can run. Plain data only: the
// handlers may use nothing but async-signal-safe calls (write, tcsetattr, signal, raise).
struct SignalRestore {
  std::atomic<bool> active{false};
  termios saved_termios{};
  std::array<char, 256> sequence{};
  std::size_t sequence_size = 0;
  // Set when the program was stopped with the terminal restored and has been continued: the screen is
  // to be taken again.
  std::atomic<bool> continued{false};
};
SignalRestore g_signal_restore;
std::atomic<bool> g_terminal_exists{false};

constexpr std::array<int, 3> k_restore_signals = {SIGTERM, SIGHUP, SIGINT};

// Gives the terminal back as the program found it, once; whether it was still taken.
bool restore_from_handler() {
  if (!g_signal_restore.active.exchange(false)) return false;
  const auto& seq = g_signal_restore.sequence;
  [[maybe_unused]] const auto written = ::write(STDOUT_FILENO, seq.data(), g_signal_restore.sequence_size);
  ::tcsetattr(STDIN_FILENO, TCSANOW, &g_signal_restore.saved_termios);
  return true;
}

extern "C" void restore_and_reraise(int signal_number) {
  restore_from_handler();
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

// SIGTSTP (Ctrl+z, or kill -TSTP): the shell gets its terminal back while the program is stopped, and the
// screen is taken again when it continues (fg). SIGSTOP stops as SIGTSTP's default action would, and
// cannot be caught or blocked while this handler runs.
extern "C" void restore_and_stop(int) {
  const bool restored = restore_from_handler();
  std::raise(SIGSTOP);
  if (restored) g_signal_restore.continued = true;
}

// Terminal output without its padding marks ("$<5>"): nothing here is slow enough to need delays.
std::string without_padding(std::string_view value) {
  std::string text;
  text.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '$' && i + 1 < value.size() && value[i + 1] == '<') {
      const auto end = value.find('>', i);
      if (end != std::string_view::npos) {
        i = end;
        continue;
      }
    }
    text += value[i];
  }
  return text;
}

bool present(const char* value) {
  return value != nullptr && value != reinterpret_cast<const char*>(-1);
}

// A terminfo string, or empty when the terminal lacks it.
std::string terminfo_string(const char* name) {
  const char* value = tigetstr(name);
  return present(value) ? without_padding(value) : std::string{};
}

// A parameterised terminfo string with its parameters filled in; empty when the terminal lacks it.
std::string terminfo_format(const char* name, int first, int second = 0) {
  const char* value = tigetstr(name);
  if (!present(value)) return {};
  const char* filled = tiparm(value, first, second);
  return filled != nullptr ? without_padding(filled) : std::string{};
}

// Bracketed paste: while it is on, the terminal wraps pasted text in two markers, so that the keys it
// holds arrive as text and not as commands. Terminals that lack it ignore the mode.
struct PasteMode {
  std::string on, off, start, end;

  static PasteMode of_terminal() {
    const auto or_xterm = [](const char* name, const char* xterm) {
      std::string value = terminfo_string(name);
      return value.empty() ? std::string(xterm) : value;
    };
    return {or_xterm("BE", "\x1b[?2004h"), or_xterm("BD", "\x1b[?2004l"), or_xterm("PS", "\x1b[200~"),
            or_xterm("PE", "\x1b[201~")};
  }
};

// How long ncurses waits for the rest of a key's sequence after Esc, and we for each later character of a
// sequence it did not know (ncurses' own default of a second makes Esc feel stuck).
constexpr int k_escape_delay_ms = 25;

// Key codes of our own for the two paste markers, above every code curses hands out.
constexpr int k_paste_start_key = KEY_MAX + 0x1000;
constexpr int k_paste_end_key = KEY_MAX + 0x1001;
// Pasted text beyond this is dropped: every field that takes text is far shorter.
constexpr std::size_t k_paste_limit = 4096;
// A paste whose end marker has not come after this long ends with what arrived.
constexpr int k_paste_wait_ms = 500;

void prepare_signal_sequence(const std::string& paste_off) {
  const std::string sequence = paste_off + terminfo_string("sgr0") + terminfo_string("rmkx") +
                               terminfo_string("cnorm") + terminfo_string("rmcup");
  auto& target = g_signal_restore.sequence;
  g_signal_restore.sequence_size = std::min(sequence.size(), target.size());
  std::memcpy(target.data(), sequence.data(), g_signal_restore.sequence_size);
}

// Whether the user's locale uses UTF-8. One that is named but not installed here is judged by its name
// (the first set of LC_ALL, LC_CTYPE and LANG), as the terminal that shows it does not need it installed.
bool user_locale_is_utf8() {
  if (std::setlocale(LC_CTYPE, "") != nullptr) return std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') continue;
    std::string name(value);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name.find("utf-8") != std::string::npos || name.find("utf8") != std::string::npos;
  }
  return false;
}

// ncursesw decodes multi-byte input only under a UTF-8 character type locale, so one is set whatever the
// user's is; what the screen may show is the user's locale's (the returned flag).
bool ensure_utf8_locale(std::string& previous) {
  const char* current = std::setlocale(LC_CTYPE, nullptr);
  previous = current != nullptr ? current : "C";
  const bool utf8 = user_locale_is_utf8();
  if (std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) std::setlocale(LC_CTYPE, "C.UTF-8");
  return utf8;
}

KeyEvent function_key(wint_t code) {
  switch (code) {
    case KEY_BTAB:
      return KeyEvent::key(KeyCode::BackTab, k_shift);
    case KEY_BACKSPACE:
      return KeyEvent::key(KeyCode::Backspace);
    case KEY_ENTER:
      return KeyEvent::key(KeyCode::Enter);
    case KEY_DC:
      return KeyEvent::key(KeyCode::Delete);
    case KEY_IC:
      return KeyEvent::key(KeyCode::Insert);
    case KEY_UP:
      return KeyEvent::key(KeyCode::Up);
    case KEY_DOWN:
      return KeyEvent::key(KeyCode::Down);
    case KEY_LEFT:
      return KeyEvent::key(KeyCode::Left);
    case KEY_RIGHT:
      return KeyEvent::key(KeyCode::Right);
    case KEY_HOME:
      return KeyEvent::key(KeyCode::Home);
    case KEY_END:
      return KeyEvent::key(KeyCode::End);
    case KEY_PPAGE:
      return KeyEvent::key(KeyCode::PageUp);
    case KEY_NPAGE:
      return KeyEvent::key(KeyCode::PageDown);
    default:
      break;
  }
  if (code >= static_cast<wint_t>(KEY_F(1)) && code <= static_cast<wint_t>(KEY_F(63))) {
    return KeyEvent{KeyCode::Function, static_cast<char32_t>(code - KEY_F0), k_no_modifier};
  }
  return KeyEvent::key(KeyCode::Other);
}

// no-color.org: NO_COLOR set to any non-empty value turns every colour off; attributes stay.
bool colours_allowed() {
  const char* no_color = std::getenv("NO_COLOR");
  return no_color == nullptr || *no_color == '\0';
}

// The named colour (0-15) nearest to a 256-colour palette entry, for a terminal of 8 or 16 colours: by
// distance between the entries' RGB values in xterm's default palette.
int nearest_named_colour(int index) {
  if (index < 16) return index;
  struct Rgb {
    int r, g, b;
  };
  static constexpr std::array<Rgb, 16> k_named = {{{0, 0, 0},
                                                   {205, 0, 0},
                                                   {0, 205, 0},
                                                   {205, 205, 0},
                                                   {0, 0, 238},
                                                   {205, 0, 205},
                                                   {0, 205, 205},
                                                   {229, 229, 229},
                                                   {127, 127, 127},
                                                   {255, 0, 0},
                                                   {0, 255, 0},
                                                   {255, 255, 0},
                                                   {92, 92, 255},
                                                   {255, 0, 255},
                                                   {0, 255, 255},
                                                   {255, 255, 255}}};
  static constexpr std::array<int, 6> k_cube_levels = {0, 95, 135, 175, 215, 255};
  Rgb rgb{};
  if (index < 232) {  // the 6x6x6 cube
    const int cube = index - 16;
    rgb = {k_cube_levels[static_cast<std::size_t>(cube / 36)],
           k_cube_levels[static_cast<std::size_t>(cube / 6 % 6)],
           k_cube_levels[static_cast<std::size_t>(cube % 6)]};
  } else {  // the grey ramp
    const int grey = 8 + 10 * (index - 232);
    rgb = {grey, grey, grey};
  }
  int nearest = 0, best = std::numeric_limits<int>::max();
  for (int named = 0; named < 16; ++named) {
    const Rgb& n = k_named[static_cast<std::size_t>(named)];
    const int distance =
        (n.r - rgb.r) * (n.r - rgb.r) + (n.g - rgb.g) * (n.g - rgb.g) + (n.b - rgb.b) * (n.b - rgb.b);
    if (distance < best) {
      best = distance;
      nearest = named;
    }
  }
  return nearest;
}

// The terminal's output strings for frames, looked up once: finished frames are written as escape
// sequences in one write, not through curses, whose output path costs more per changed cell than all
// the rest of a frame (it recomputes cursor moves and attributes with terminfo's interpreter).
class FrameOutput {
 public:
  // Colours as curses would draw them, for a terminal of `colours` colours (0: colours are off): a
  // foreground on the default background (black where the terminal has none); a 256-colour palette entry
  // on a terminal of fewer colours as the nearest named colour; with fewer than 16 colours the bright
  // entries as the normal ones, in bold for a foreground; without colours only bold.
  FrameOutput(int colours, bool default_background) {
    // Nearly every terminal addresses the cursor as ANSI does; those get the move without terminfo's
    // interpreter.
    ansi_cup_ = terminfo_string("cup") == "\x1b[%i%p1%d;%p2%dH";
    // Without "xenl" the terminal wraps (and may scroll) as soon as the last column is written; the
    // bottom-right cell is then left alone.
    skip_bottom_right_ = tigetflag("am") > 0 && tigetflag("xenl") <= 0;
    colours_ = colours > 0;
    reset_ = terminfo_string("sgr0") + (colours_ ? terminfo_string("op") : "");
    bold_ = terminfo_string("bold");
    reverse_ = terminfo_string("rev");
    dim_ = terminfo_string("dim");
    if (!colours_) return;
    if (!default_background) no_background_ = terminfo_format("setab", COLOR_BLACK);
    for (int index = 0; index < 256; ++index) {
      int drawn = colours >= 256 ? index : nearest_named_colour(index);
      const bool bright_as_bold = drawn >= 8 && drawn < 16 && colours < 16;
      if (bright_as_bold) drawn -= 8;
      const auto i = static_cast<std::size_t>(index);
      foregrounds_[i] = foreground(drawn);
      backgrounds_[i] = terminfo_format("setab", drawn);
      bold_foregrounds_[i] = bright_as_bold;
    }
  }

  // Appends the sequence that sets `style` from any attributes: a reset, then bold and the colours.
  void append_style(std::string& out, Style style) const {
    out += reset_;
    const auto fg = style.fg(), bg = style.bg();
    const std::size_t fg_index = fg ? static_cast<std::size_t>(*fg) : 0;
    if (style.bold() || (colours_ && fg && bold_foregrounds_[fg_index])) out += bold_;
    if (style.reverse()) out += reverse_;
    if (!colours_) {
      if (style.dim()) out += dim_;  // with colours, the style's gray says it
      return;
    }
    if (fg) out += foregrounds_[fg_index];
    if (bg) {
      out += backgrounds_[static_cast<std::size_t>(*bg)];
    } else if (fg) {
      out += no_background_;
    }
  }
  const std::string& plain() const { return reset_; }
  bool skip_bottom_right() const { return skip_bottom_right_; }

  void move(std::string& out, int y, int x) const {
    if (!ansi_cup_) {
      out += terminfo_format("cup", y, x);
      return;
    }
    char digits[16];
    out += "\x1b[";
    out.append(digits, std::to_chars(digits, digits + sizeof digits, y + 1).ptr);
    out += ';';
    out.append(digits, std::to_chars(digits, digits + sizeof digits, x + 1).ptr);
    out += 'H';
  }

 private:
  static std::string foreground(int index) {
    if (present(tigetstr("setaf"))) return terminfo_format("setaf", index);
    // "setf" numbers the colours with red and blue swapped.
    static constexpr std::array<int, 8> k_setf = {0, 4, 2, 6, 1, 5, 3, 7};
    return terminfo_format("setf", k_setf[static_cast<std::size_t>(index % 8)]);
  }

  bool ansi_cup_ = false;
  bool skip_bottom_right_ = false;
  bool colours_ = false;
  std::string reset_, bold_, reverse_, dim_;
  std::string no_background_;  // a coloured foreground's background where the terminal has no default one
  std::array<std::string, 256> foregrounds_, backgrounds_;
  std::array<bool, 256> bold_foregrounds_{};  // drawn as a normal colour in bold
};

// Writes all of `bytes` to standard output, across interrupted and partial writes.
void write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (written >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd out{STDOUT_FILENO, POLLOUT, 0};
      ::poll(&out, 1, -1);
    } else if (errno != EINTR) {
      throw TerminalError("cannot write to the terminal");
    }
  }
}

}  // namespace

struct Terminal::Impl {
  SCREEN* screen = nullptr;
  std::string previous_locale;
  std::array<struct sigaction, k_restore_signals.size()> previous_actions{};
  struct sigaction previous_stop_action {};
  // What takes the screen again after a stop: the alternate screen, keypad mode, the hidden cursor, paste.
  std::string enter;
  bool handlers_installed = false;
  std::optional<FrameOutput> output;
  ColorSupport color_support = ColorSupport::None;
  std::string frame;  // the escape sequences of one frame, reused
  PasteMode paste;
  bool paste_on = false;
  bool restored = false;
};

Terminal::Terminal() : impl_(std::make_unique<Impl>()) {
  if (g_terminal_exists.exchange(true)) throw TerminalError("the terminal is already in use");
  try {
    // A terminal whose locale is not UTF-8 gets ASCII stand-ins for borders, bars and chart dots.
    const bool ascii = !ensure_utf8_locale(impl_->previous_locale);
    current_.set_ascii(ascii);
    previous_.set_ascii(ascii);
    if (::tcgetattr(STDIN_FILENO, &g_signal_restore.saved_termios) != 0) {
      throw TerminalError(std::string("cannot read the terminal settings: ") + std::strerror(errno));
    }
    for (std::size_t i = 0; i < k_restore_signals.size(); ++i) {
      struct sigaction action {};
      action.sa_handler = restore_and_reraise;
      sigemptyset(&action.sa_mask);
      ::sigaction(k_restore_signals[i], &action, &impl_->previous_actions[i]);
    }
    // Ours before newterm(), which then leaves SIGTSTP alone: its own handler would give the screen
    // back without the frame, which it does not know.
    struct sigaction stop {};
    stop.sa_handler = restore_and_stop;
    sigemptyset(&stop.sa_mask);
    ::sigaction(SIGTSTP, &stop, &impl_->previous_stop_action);
    impl_->handlers_installed = true;
    impl_->screen = newterm(nullptr, stdout, stdin);
    if (impl_->screen == nullptr) {
      const char* term = std::getenv("TERM");
      throw TerminalError(std::string("cannot open the terminal (TERM=") + (term ? term : "") + ")");
    }
    set_term(impl_->screen);
    impl_->paste = PasteMode::of_terminal();
    prepare_signal_sequence(impl_->paste.off);
    impl_->enter =
        terminfo_string("smcup") + terminfo_string("smkx") + terminfo_string("civis") + impl_->paste.on;
    g_signal_restore.active = true;
    if (raw() == ERR) throw TerminalError("cannot enable raw mode");
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    meta(stdscr, TRUE);
    set_escdelay(k_escape_delay_ms);
    curs_set(0);  // terminals without an invisible cursor keep theirs; nothing to do about it
    int colours = 0;
    bool default_background = true;
    if (colours_allowed() && has_colors() && start_color() != ERR) {
      colours = COLORS;
      default_background = use_default_colors() == OK;
    }
    impl_->output.emplace(colours, default_background);
    impl_->color_support = colours >= 256 ? ColorSupport::Palette256
                           : colours > 0  ? ColorSupport::Named
                                          : ColorSupport::None;
    // Until the screen has been through endwin() once, ncurses treats every cursor move as a call
    // from a low-level terminfo program and flushes the output after it: a frame went out in dozens of
    // small writes. One suspend before the first refresh makes it write a frame in one go.
    endwin();
    if (wclear(stdscr) == ERR || wrefresh(stdscr) == ERR) throw TerminalError("cannot clear the terminal");
    define_key(impl_->paste.start.c_str(), k_paste_start_key);
    define_key(impl_->paste.end.c_str(), k_paste_end_key);
    impl_->paste_on = true;
    write_all(impl_->paste.on);
  } catch (...) {
    try {
      restore();
    } catch (...) {  // the set-up error is the one to report
    }
    throw;
  }
}

Terminal::~Terminal() {
  try {
    restore();
  } catch (...) {  // a destructor cannot report; restore() was already tried
  }
}

void Terminal::restore() {
  if (impl_->restored) return;
  impl_->restored = true;
  g_signal_restore.active = false;
  bool failed = false;
  if (impl_->paste_on) {
    impl_->paste_on = false;
    try {
      write_all(impl_->paste.off);
    } catch (const TerminalError&) {
      failed = true;
    }
  }
  if (impl_->screen != nullptr) {
    failed = endwin() == ERR || failed;
    delscreen(impl_->screen);
    impl_->screen = nullptr;
  }
  if (impl_->handlers_installed) {
    for (std::size_t i = 0; i < k_restore_signals.size(); ++i) {
      ::sigaction(k_restore_signals[i], &impl_->previous_actions[i], nullptr);
    }
    ::sigaction(SIGTSTP, &impl_->previous_stop_action, nullptr);
    g_signal_restore.continued = false;
  }
  if (!impl_->previous_locale.empty()) std::setlocale(LC_CTYPE, impl_->previous_locale.c_str());
  g_terminal_exists = false;
  if (failed) throw TerminalError("cannot restore the terminal");
}

ColorSupport Terminal::color_support() const {
  return impl_->color_support;
}

Rect Terminal::size() const {
  const int rows = getmaxy(stdscr), cols = getmaxx(stdscr);
  return Rect{0, 0, static_cast<std::uint16_t>(std::clamp(cols, 0, 0xFFFF)),
              static_cast<std::uint16_t>(std::clamp(rows, 0, 0xFFFF))};
}

Buffer& Terminal::begin_frame() {
  const Rect area = size();
  if (current_.area() == area) {
    current_.reset();
  } else {
    current_.resize(area);
  }
  return current_;
}

void Terminal::end_frame() {
  changes_.clear();
  diff(previous_, current_, changes_);
  const FrameOutput& output = *impl_->output;
  std::string& out = impl_->frame;
  out.clear();
  const int width = current_.area().width, height = current_.area().height;
  int cursor_x = -1, cursor_y = -1;  // -1: not known (never moved, or waiting to wrap)
  std::optional<Style> style;
  for (const CellChange& change : changes_) {
    const int x = change.x, y = change.y;
    if (x == width - 1 && y == height - 1 && output.skip_bottom_right()) continue;
    if (x != cursor_x || y != cursor_y) output.move(out, y, x);
    if (style != change.cell->style()) {
      style = change.cell->style();
      output.append_style(out, *style);
    }
    out += change.cell->text();
    const bool wide = x + 1 < width && current_.at(x + 1, y).is_continuation();
    cursor_x = x + (wide ? 2 : 1);
    cursor_y = y;
    if (cursor_x >= width) cursor_x = -1;  // the terminal waits to wrap: move explicitly next time
  }
  if (style && *style != Style{}) out += output.plain();  // curses expects plain attributes
  write_all(out);
  std::swap(previous_, current_);
}

void Terminal::clear_after_resize() {
  // The terminal may have reflowed what it showed: clear it now, through curses (which would otherwise
  // clear it on its own at the next input wait, after the next frame), and repaint every cell at the
  // next frame.
  previous_.resize(Rect{});
  clearok(curscr, TRUE);
  if (wrefresh(stdscr) == ERR) throw TerminalError("cannot write to the terminal");
}

void Terminal::suspend() {
  if (impl_->restored) return;
  std::raise(SIGTSTP);  // the handler restores the terminal and stops; it returns once continued
  if (g_signal_restore.continued.exchange(false)) take_screen_again();
}

void Terminal::take_screen_again() {
  // curses never saw the stop: its modes are the program's still, to be set on the terminal again.
  if (reset_prog_mode() == ERR) throw TerminalError("cannot enable raw mode");
  write_all(impl_->enter);
  g_signal_restore.active = true;
  clear_after_resize();
}

PasteEvent Terminal::read_paste() {
  std::string text;
  wtimeout(stdscr, k_paste_wait_ms);
  for (;;) {
    wint_t ch = 0;
    const int status = wget_wch(stdscr, &ch);
    if (status == ERR || (status == KEY_CODE_YES && ch == static_cast<wint_t>(k_paste_end_key))) break;
    if (status == KEY_CODE_YES) {
      // A key sequence inside pasted text is no text; a resize still needs its repaint.
      if (ch == KEY_RESIZE) clear_after_resize();
      continue;
    }
    if (text.size() < k_paste_limit) text += KeyEvent::character(static_cast<char32_t>(ch)).utf8();
  }
  return PasteEvent{std::move(text)};
}

std::optional<Event> Terminal::poll_event(std::chrono::milliseconds timeout) {
  // Stopped from outside (kill -TSTP) and continued: the whole screen is drawn again.
  if (g_signal_restore.continued.exchange(false)) {
    take_screen_again();
    return Event{ResizeEvent{}};
  }
  wtimeout(stdscr, static_cast<int>(std::clamp<long long>(timeout.count(), 0, 1'000'000)));
  wint_t ch = 0;
  const int status = wget_wch(stdscr, &ch);
  if (status == ERR) return std::nullopt;  // time-out, or a signal interrupted the wait
  if (status == KEY_CODE_YES) {
    if (ch == KEY_RESIZE) {
      clear_after_resize();
      return Event{ResizeEvent{}};
    }
    if (ch == static_cast<wint_t>(k_paste_start_key)) return Event{read_paste()};
    if (ch == static_cast<wint_t>(k_paste_end_key)) return std::nullopt;  // a stray end marker
    return Event{function_key(ch)};
  }
  if (ch != 27) return Event{control_key(static_cast<char32_t>(ch))};
  return Event{read_escape()};
}

KeyEvent Terminal::read_escape() {
  // Esc alone, Alt+key, or a sequence terminfo does not name: the terminal sends Esc and what follows
  // together, so anything already waiting right after Esc belongs to it (ncurses has waited the escape
  // delay already); a sequence's later characters get that delay each.
  std::u32string tail;
  wtimeout(stdscr, 0);
  for (;;) {
    wint_t next = 0;
    const int status = wget_wch(stdscr, &next);
    if (status == ERR) break;
    if (status == KEY_CODE_YES || next == 27) {
      // A key of its own, or the next Esc: it comes after this one.
      const bool alt_key = tail.empty() && status == KEY_CODE_YES && next != KEY_RESIZE &&
                           next != static_cast<wint_t>(k_paste_start_key) &&
                           next != static_cast<wint_t>(k_paste_end_key);
      if (alt_key) {
        KeyEvent key = function_key(next);
        key.modifiers |= k_alt;
        return key;
      }
      if (status == KEY_CODE_YES) {
        ungetch(static_cast<int>(next));
      } else {
        unget_wch(static_cast<wchar_t>(next));
      }
      break;
    }
    tail += static_cast<char32_t>(next);
    if (escape_complete(tail)) break;
    wtimeout(stdscr, k_escape_delay_ms);
  }
  return decode_escape(tail);
}

void require_drawable_terminal() {
  if (::isatty(STDOUT_FILENO) != 1) throw TerminalError("standard output is not a terminal");
  const char* type = std::getenv("TERM");
  const std::string name = type ? type : "";
  if (name.empty()) throw TerminalError("TERM is not set: the terminal's type is needed to draw the screen");
  int status = 0;
  bool addressable = false;
  if (setupterm(name.c_str(), STDOUT_FILENO, &status) == OK) {
    const char* cup = tigetstr("cup");
    addressable = cup != nullptr && cup != reinterpret_cast<const char*>(-1);
    del_curterm(cur_term);
  }
  if (!addressable) throw TerminalError("the terminal '" + name + "' cannot address the cursor");
}

}  // namespace depthwarden::term

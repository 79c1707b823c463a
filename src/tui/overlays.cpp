#include "tui/overlays.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/transport.hpp"
#include "term/buffer.hpp"
#include "term/widgets.hpp"
#include "tui/key_table.hpp"
#include "tui/text_field.hpp"
#include "tui/theme.hpp"

namespace depthwarden::tui {

namespace {

using term::Line;
using term::Span;
namespace th = theme;

void draw_box(term::Rect screen, std::uint16_t width, std::uint16_t height, term::Block block,
              std::vector<Line> lines, term::Buffer& buffer) {
  const term::Rect box = centered_box(screen, width, height);
  // Clearing comes first, so the panels already drawn underneath do not show through where the box
  // has blanks.
  buffer.clear(box);
  block.render(box, buffer);
  term::Paragraph{std::move(lines)}.render(term::Block::inner(box), buffer);
}

// One row of the key help: the keys in cyan from the third column, padded to the sixth, and the text in
// white from the eleventh.
Line help_row(const KeyBinding& binding) {
  constexpr std::size_t k_keys_end = 6, k_text_column = 10;
  std::string keys = "  " + binding.help_keys();
  const std::size_t width = term::display_width(keys);  // an arrow is one column of three bytes
  if (width < k_keys_end) keys.append(k_keys_end - width, ' ');
  const std::size_t keys_width = std::max(width, k_keys_end);
  std::string text(keys_width < k_text_column ? k_text_column - keys_width : 1, ' ');
  text += binding.help;
  return Line(std::vector<Span>{{std::move(keys), th::k_cyan}, {std::move(text), th::k_white}});
}

// "/, s and o are off in a replay": the keys of every row that works in a live run only.
std::string keys_off_in_a_replay() {
  std::vector<std::string> names;
  for (const KeyBinding& binding : key_bindings()) {
    if (binding.works(true)) continue;
    for (const KeyChord& chord : binding.chords) {
      // A key that a replay's own row takes (/) is not off.
      const bool replay_has_it = action_for(term::KeyEvent::character(chord.ch), true) != nullptr;
      if (chord.present() && chord.ctrl != KeyChord::Ctrl::Only && !replay_has_it)
        names.push_back(chord.name());
    }
  }
  std::string text = "    ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text + (names.size() == 1 ? " is" : " are") + " off in a replay";
}

std::size_t line_width(const Line& line) {
  std::size_t width = 0;
  for (const Span& span : line.spans) width += term::display_width(span.text);
  return width;
}

std::size_t widest(std::span<const Line> lines) {
  std::size_t width = 0;
  for (const Line& line : lines) width = std::max(width, line_width(line));
  return width;
}

// The key help's rows side by side in two columns, the first padded to its widest row and a gap.
std::vector<Line> two_columns(std::vector<Line> rows) {
  const std::size_t left_count = (rows.size() + 1) / 2;
  const std::size_t column = widest(std::span<const Line>(rows).first(left_count)) + 2;
  std::vector<Line> lines;
  for (std::size_t i = 0; i < left_count; ++i) {
    Line line = std::move(rows[i]);
    if (left_count + i < rows.size()) {
      line.spans.push_back({std::string(column - line_width(line), ' '), th::k_white});
      for (Span& span : rows[left_count + i].spans) line.spans.push_back(std::move(span));
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// The key help: one column of rows, or two side by side when one does not fit the screen's height.
void render_help(term::Rect screen, term::Buffer& buffer, bool replaying) {
  std::vector<Line> rows;
  for (const KeyBinding& binding : key_bindings()) {
    if (binding.works(replaying)) rows.push_back(help_row(binding));
  }
  std::vector<Line> lines;
  lines.emplace_back();
  // Borders, the blank above the rows and the four closing lines (five in a replay).
  const std::size_t chrome = replaying ? 8 : 7;
  if (rows.size() + chrome > screen.height) rows = two_columns(std::move(rows));
  for (Line& line : rows) lines.push_back(std::move(line));
  lines.emplace_back();
  if (replaying) lines.emplace_back(keys_off_in_a_replay(), th::k_gray);
  lines.emplace_back("    Press any key to close", th::k_gray);
  lines.emplace_back();
  const auto width = static_cast<std::uint16_t>(std::max<std::size_t>(36, widest(lines) + 4));
  const auto height = static_cast<std::uint16_t>(lines.size() + 2);
  draw_box(screen, width, height, term::Block{" Keybindings ", th::k_cyan.with_bold(), th::k_cyan},
           std::move(lines), buffer);
}

constexpr std::uint16_t k_settings_width = 64;
constexpr std::size_t k_label_columns = 13;  // two blanks, the setting's name, at least one blank
// Inside the box's borders, after the label.
constexpr std::size_t k_field_columns = k_settings_width - 2 - k_label_columns;
// Below the fields: a blank, room for a two-line error and its blank, the help line, a blank and the
// border; the box keeps its height whether or not an error shows.
constexpr std::size_t k_settings_chrome = 8;

// A text field's value with its cursor: the character at the cursor in reverse video, or a "_" after
// the text when the cursor is at its end; cut so that the cursor stays in view.
void append_field(Line& line, std::string_view shown, std::size_t characters_after, std::size_t columns,
                  term::Style style) {
  FieldView view = field_view(shown, characters_after, columns);
  line.spans.push_back({std::move(view.before), style});
  if (view.at.empty()) {
    line.spans.push_back({"_", style});
  } else {
    line.spans.push_back({std::move(view.at), style.with_reverse()});
  }
  line.spans.push_back({std::move(view.after), style});
}

// The form's error in at most two lines of `columns`: a long reason (a run that could not start) breaks at
// a blank instead of being cut at the border.
std::vector<std::string> error_lines(const std::string& error, std::size_t columns) {
  if (term::display_width(error) <= columns) return {error};
  std::size_t cut = std::string::npos;
  for (auto at = error.find(' '); at != std::string::npos; at = error.find(' ', at + 1)) {
    if (term::display_width(std::string_view(error).substr(0, at)) > columns) break;
    cut = at;
  }
  if (cut == std::string::npos) return {error};
  return {error.substr(0, cut), error.substr(cut + 1)};
}

Line field_line(const SettingsMode& form, const config::SettingRow& row) {
  const std::size_t field = config::setting_index(row.field);
  const bool focused = form.focus == field;
  const std::string& text = form.fields[field];
  // A secret shows one asterisk per character, not per byte.
  const std::string value =
      row.show == config::SettingShow::Secret ? std::string(character_count(text), '*') : text;
  std::string label = "  " + std::string(row.name);
  label.resize(std::max(label.size() + 1, k_label_columns), ' ');
  Line line(std::vector<Span>{{std::move(label), th::k_gray}});
  if (focused) {
    append_field(line, value, characters_after_cursor(text, form.cursor_from_end), k_field_columns,
                 th::k_yellow);
  } else {
    line.spans.push_back({value, th::k_white});
  }
  return line;
}

void render_settings(const SettingsMode& form, term::Rect screen, term::Buffer& buffer) {
  std::vector<Line> lines;
  // The fields come from the settings table, the ones in use and the protocol choices from the transport
  // table.
  for (const auto& row : config::k_setting_fields) {
    if (!config::field_in_use(row.field)) continue;
    if (row.gap_before) lines.emplace_back();
    Line line = field_line(form, row);
    if (row.field == config::SettingField::Protocol) {
      line.spans.push_back({"  (" + config::protocol_choices() + ")", th::k_dark_gray});
    }
    lines.push_back(std::move(line));
  }
  const auto height = static_cast<std::uint16_t>(lines.size() + k_settings_chrome);
  lines.emplace_back();
  if (!form.error.empty()) {
    for (const auto& part : error_lines(form.error, k_settings_width - 4))
      lines.emplace_back("  " + part, th::k_red);
    lines.emplace_back();
  }
  lines.emplace_back("  Tab: next field   Enter: save   Esc: cancel", th::k_dark_gray);
  lines.emplace_back();
  draw_box(screen, k_settings_width, height,
           term::Block{" Settings ", th::k_yellow.with_bold(), th::k_yellow}, std::move(lines), buffer);
}

// A one-line text box's line: its label, then the text with its cursor, filling a box `width` wide.
Line labelled_field(std::string_view label, const std::string& text, std::size_t cursor_from_end,
                    std::uint16_t width) {
  Line line(std::string(label), th::k_white);
  append_field(line, text, characters_after_cursor(text, cursor_from_end), width - 2 - label.size() - 1,
               th::k_white);
  line.spans.push_back({" ", th::k_white});
  return line;
}

// The text is upper-cased as it is typed: what the box shows is what Enter asks for (trimmed).
void render_symbol_input(const SymbolInputMode& input, term::Rect screen, term::Buffer& buffer) {
  constexpr std::uint16_t k_width = 34;
  Line line = labelled_field(" Symbol: ", input.text, input.cursor_from_end, k_width);
  draw_box(screen, k_width, 3, term::Block{" Change Symbol ", th::k_yellow.with_bold(), th::k_yellow},
           {std::move(line)}, buffer);
}

// The time is that of the replay line (its zone, named as at `position_us`); the error, when Enter found
// none, under it.
void render_time_input(const TimeInputMode& input, term::Rect screen, term::Buffer& buffer,
                       std::int64_t position_us, const tz::TimeZone& zone) {
  constexpr std::uint16_t k_width = 46;
  Line line(" Time: ", th::k_white);
  append_field(line, input.text, characters_after_cursor(input.text, input.cursor_from_end), 14, th::k_white);
  line.spans.push_back(
      {fmt::format(" {}, HH:MM:SS[.mmm]", th::zone_text_us(position_us, zone)), th::k_dark_gray});
  std::vector<Line> lines{std::move(line)};
  if (!input.error.empty()) lines.emplace_back(" " + input.error, th::k_red);
  const auto height = static_cast<std::uint16_t>(lines.size() + 2);  // before the lines are moved
  draw_box(screen, k_width, height, term::Block{" Go to ", th::k_yellow.with_bold(), th::k_yellow},
           std::move(lines), buffer);
}

// The label box of `b`: the time the mark is for, then the label as typed.
void render_mark_input(const MarkInputMode& input, term::Rect screen, term::Buffer& buffer,
                       const tz::TimeZone& zone) {
  constexpr std::uint16_t k_width = 56;
  Line line = labelled_field(" Label: ", input.text, input.cursor_from_end, k_width);
  const std::string title = fmt::format(" Mark {} {} (Enter writes it) ",
                                        th::clock_text_us(input.time_us, th::ClockDigits::Millis, zone),
                                        th::zone_text_us(input.time_us, zone));
  draw_box(screen, k_width, 3, term::Block{title, th::k_magenta.with_bold(), th::k_magenta},
           {std::move(line)}, buffer);
}

// "0:06:21.500": recorded time from a section's start to its last entry.
std::string length_text(std::int64_t us) {
  const std::int64_t ms = std::max<std::int64_t>(us, 0) / 1000;
  return fmt::format("{}:{:02}:{:02}.{:03}", ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60, ms % 1000);
}

// "▶  2  ABAT       ws    09:31:05 UTC  0:06:21.500": a section's row, the chosen one in reverse video and
// the one playing marked.
Line section_row(const feed::RecordingSection& section, bool chosen, bool playing, std::size_t width,
                 const tz::TimeZone& zone) {
  std::string text =
      fmt::format(" {} {:>3}  {:<10} {:<6} {} {}  {}", playing ? "▶" : " ", section.number, section.symbol,
                  section.transport, th::clock_text_us(section.start_us, th::ClockDigits::Seconds, zone),
                  th::zone_text_us(section.start_us, zone), length_text(section.length_us));
  text = term::cut_to_width(text, width);
  text.resize(text.size() + (width > term::display_width(text) ? width - term::display_width(text) : 0), ' ');
  return Line(std::move(text), chosen ? th::k_white.with_reverse() : th::k_white);
}

// The recording's sections as found so far, around the chosen one when they do not all fit.
void render_section_pick(const SectionPickMode& pick, const feed::ReplayControl& replay, term::Rect screen,
                         term::Buffer& buffer, const tz::TimeZone& zone) {
  constexpr std::uint16_t k_width = 64;
  constexpr std::size_t k_rows = 12;
  feed::RecordingSections found = replay.sections ? replay.sections->get() : feed::RecordingSections{};
  const std::size_t first = pick.chosen >= k_rows ? pick.chosen + 1 - k_rows : 0;
  std::vector<Line> lines;
  for (std::size_t i = first; i < found.sections.size() && i < first + k_rows; ++i) {
    const auto& section = found.sections[i];
    lines.push_back(
        section_row(section, i == pick.chosen, section.number == replay.section_number, k_width - 2, zone));
  }
  lines.emplace_back();
  lines.emplace_back(
      found.done ? "  ↑/↓ choose   Enter: play it   Esc: close" : "  Looking for more sections…",
      th::k_dark_gray);
  const auto height = static_cast<std::uint16_t>(lines.size() + 2);
  draw_box(screen, k_width, height, term::Block{" Sections ", th::k_cyan.with_bold(), th::k_cyan},
           std::move(lines), buffer);
}

}  // namespace

term::Rect centered_box(term::Rect screen, std::uint16_t width, std::uint16_t height) {
  const auto offset = [](std::uint16_t outer, std::uint16_t inner) {
    // A box larger than the screen starts at its edge instead of at a negative offset. On 80 x 24,
    // a 64 x 17 box is shifted by 8 and 3, the odd spare row falling below; on a 50-column screen
    // it starts at 0 and is cut to 50.
    return static_cast<std::uint16_t>(outer > inner ? (outer - inner) / 2 : 0);
  };
  return term::Rect{static_cast<std::uint16_t>(screen.x + offset(screen.width, width)),
                    static_cast<std::uint16_t>(screen.y + offset(screen.height, height)),
                    std::min(width, screen.width), std::min(height, screen.height)};
}

void render_overlay(const Mode& mode, term::Rect screen, term::Buffer& buffer, bool replaying,
                    const feed::ReplayControl* replay, const tz::TimeZone& zone) {
  if (const auto* input = std::get_if<MarkInputMode>(&mode)) {
    render_mark_input(*input, screen, buffer, zone);
  } else if (const auto* pick = std::get_if<SectionPickMode>(&mode)) {
    if (replay != nullptr) render_section_pick(*pick, *replay, screen, buffer, zone);
  } else if (std::holds_alternative<HelpMode>(mode)) {
    render_help(screen, buffer, replaying);
  } else if (const auto* form = std::get_if<SettingsMode>(&mode)) {
    render_settings(*form, screen, buffer);
  } else if (const auto* input = std::get_if<SymbolInputMode>(&mode)) {
    render_symbol_input(*input, screen, buffer);
  } else if (const auto* time = std::get_if<TimeInputMode>(&mode)) {
    render_time_input(*time, screen, buffer, replay != nullptr ? replay->position_us.load() : 0, zone);
  }
}

}  // namespace depthwarden::tui

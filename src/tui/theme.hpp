#pragma once
// Drawing conventions shared by every view: the palette entries the UI uses, price and signed
// number text, and the panel frame.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/time_zone.hpp"
#include "term/style.hpp"
#include "term/widgets.hpp"

namespace depthwarden::tui::theme {

inline constexpr term::Style k_plain{};
inline constexpr term::Style k_green = term::fg(term::Color::Green);
inline constexpr term::Style k_red = term::fg(term::Color::Red);
inline constexpr term::Style k_yellow = term::fg(term::Color::Yellow);
inline constexpr term::Style k_magenta = term::fg(term::Color::Magenta);
inline constexpr term::Style k_cyan = term::fg(term::Color::Cyan);
inline constexpr term::Style k_gray = term::fg(term::Color::Gray);
inline constexpr term::Style k_dark_gray = term::fg(term::Color::DarkGray);
inline constexpr term::Style k_white = term::fg(term::Color::White);
inline constexpr term::Style k_white_bold = k_white.with_bold();
inline constexpr term::Style k_yellow_bold = k_yellow.with_bold();
inline constexpr term::Style k_red_bold = k_red.with_bold();
// Data that is not live (the feed is down, or nothing came for a while): gray, or dim without colours.
inline constexpr term::Style k_stale = k_gray.with_dim();
// Every span of the line in the stale style.
void dim_line(term::Line& line);

// Two decimals from 1 up, four below (12.5 -> "12.50", 0.5 -> "0.5000").
std::string price_text(double price);
// The decimals price_text gives a price: 2 from 1 up, 4 below.
int price_decimals(double price);
// A price with a given number of decimals, for texts that must agree with each other (a chart's axis).
std::string price_text(double price, int decimals);
// A leading plus sign for values >= 0 (zero included), the value's own minus sign otherwise.
std::string signed_text(double value, int decimals);
inline constexpr std::int64_t k_micros_per_second = 1'000'000;
using tz::ClockDigits;
// The time of day in `zone` of microseconds since the Unix epoch, as the screen writes times: "09:31:05",
// or with Millis "09:31:05.123" (the milliseconds floored).
std::string clock_text_us(std::int64_t epoch_us, ClockDigits digits, const tz::TimeZone& zone);
// The zone's abbreviation at that time: "EST", "UTC".
std::string_view zone_text_us(std::int64_t epoch_us, const tz::TimeZone& zone);
// The frame of a panel: single-line borders in gray, the title in white bold.
term::Block panel(std::string title);

}  // namespace depthwarden::tui::theme

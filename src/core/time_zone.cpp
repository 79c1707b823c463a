/*
 * Builds time zones from TZif bytes or POSIX TZ rule text and turns Unix times into local offsets
 * and clock text. find() looks in a map of kept zones and calls read() on a miss; read() loads a
 * file and hands its bytes to from_tzif(), which checks them, fills the zone's tables and gives
 * the footer to PosixRule::parse(). at() then searches the transition table, or from its last
 * entry on works out the rule's dates for the year. The kept map is shared between threads under
 * one mutex, while a finished zone is read without a lock.
 */
#include "core/time_zone.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

namespace depthwarden::tz {

namespace {

constexpr std::int64_t k_day = 86400;
// Times are taken within about 35 million years of 1970, so that no sum of a time and an offset or a
// year's seconds overflows (a peer may send any 64-bit time).
constexpr std::int64_t k_far = std::int64_t{1} << 50;

// at() and clock_text() both clamp through here, so the offset clock_text() adds belongs to the
// same instant that at() looked up.
std::int64_t within_reach(std::int64_t unix_seconds) {
  return std::clamp(unix_seconds, -k_far, k_far);
}

// C++ division rounds toward zero, so one is taken off when there is a remainder and the signs
// differ. The second before the epoch, -1 / 86400, then lies in day -1 and not in day 0. `b` must
// not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

bool leap_year(std::int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Days from 1970-01-01 to the first of January of `year` (proleptic Gregorian).
std::int64_t days_to_year(std::int64_t year) {
  const std::int64_t y = year - 1;
  // leaps(n) counts the leap years from 1 to n, so the difference to leaps(1969) is the leap days
  // since 1970. For 1973 that is 478 - 477 = 1, and 3 * 365 + 1 = 1096 days.
  const auto leaps = [](std::int64_t n) { return floor_div(n, 4) - floor_div(n, 100) + floor_div(n, 400); };
  return (year - 1970) * 365 + leaps(y) - leaps(1969);
}

// The year a day since 1970-01-01 lies in.
std::int64_t year_of_day(std::int64_t day) {
  // 400 Gregorian years have 146097 days, so this is an estimate from the mean year length, and
  // the two loops correct it near the turn of a year. Day 365 first gives 1970 and is then moved
  // up to 1971, whose first day it is.
  std::int64_t year = 1970 + floor_div(day * 400, 146097);
  while (days_to_year(year) > day) --year;
  while (days_to_year(year + 1) <= day) ++year;
  return year;
}

constexpr int k_month_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// The day of `year` (0 = the first of January) a rule's date falls on.
int day_of_year(const PosixRule::Date& date, std::int64_t year) {
  const bool leap = leap_year(year);
  switch (date.kind) {
    case PosixRule::Date::Kind::Julian:
      // Day 60 is March 1 in any year, since February 29 has no number in this form. Its index
      // from 0 is 59 in a common year and 60 in a leap year.
      return date.day - 1 + (leap && date.day >= 60 ? 1 : 0);
    case PosixRule::Date::Kind::ZeroBased:
      // This form does count February 29. Day 365 of a common year is therefore January 1 of the
      // next, which the callers' day arithmetic carries over by itself.
      return date.day;
    case PosixRule::Date::Kind::MonthWeekDay:
      break;
  }
  int first = 0;  // the month's first day in the year
  for (int m = 1; m < date.month; ++m) first += k_month_days[m - 1] + (m == 2 && leap ? 1 : 0);
  const int length = k_month_days[date.month - 1] + (date.month == 2 && leap ? 1 : 0);
  // 1970-01-01 was a Thursday (weekday 4).
  const auto first_weekday = static_cast<int>(((days_to_year(year) + first) % 7 + 7 + 4) % 7);
  // The first wanted weekday of the month, then whole weeks on; week 5 may run past the month's
  // end and is stepped back. M3.2.0 in 2024: March 1 is a Friday (5), so (0 - 5 + 7) % 7 + 7 = 9,
  // which is March 10. M10.5.0 in 2024 gives 33, stepped back to 26, which is October 27.
  int day = (date.day - first_weekday + 7) % 7 + (date.week - 1) * 7;
  while (day >= length) day -= 7;
  return first + day;
}

// A reader of a TZ rule's text, left to right.
class RuleText {
 public:
  // Holds a view and no copy, so the text must outlive the reader.
  explicit RuleText(std::string_view text) : text_(text) {}
  bool done() const { return at_ == text_.size(); }
  // Moves on only when the character matches, so a caller can try an optional part and go on from
  // the same place when it is absent.
  bool take(char c) {
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  bool peek_is(char c) const { return at_ < text_.size() && text_[at_] == c; }

  // "EST" (three letters or more) or "<-03>" (the brackets not kept).
  std::optional<std::string> name() {
    const std::size_t from = at_;
    if (take('<')) {
      const auto close = text_.find('>', at_);
      // The three-character minimum holds inside the brackets too. After a failure the position is
      // not put back, as parse() gives up at the first part that fails.
      if (close == std::string_view::npos || close - at_ < 3) return std::nullopt;
      std::string name(text_.substr(at_, close - at_));
      at_ = close + 1;
      return name;
    }
    while (at_ < text_.size() && std::isalpha(static_cast<unsigned char>(text_[at_])) != 0) ++at_;
    if (at_ - from < 3) return std::nullopt;
    return std::string(text_.substr(from, at_ - from));
  }

  // [+|-]hh[:mm[:ss]], hours up to `max_hours`; in seconds.
  std::optional<std::int32_t> hms(int max_hours) {
    // The sign is kept apart from the hours and applied to the whole sum at the end: "-3:30" is
    // -(10800 + 1800) = -12600, not -10800 + 1800.
    const bool negative = take('-');
    if (!negative) take('+');
    const auto hours = number(max_hours);
    if (!hours) return std::nullopt;
    std::int32_t seconds = *hours * 3600;
    if (take(':')) {
      const auto minutes = number(59);
      if (!minutes) return std::nullopt;
      seconds += *minutes * 60;
      if (take(':')) {
        const auto secs = number(59);
        if (!secs) return std::nullopt;
        seconds += *secs;
      }
    }
    return negative ? -seconds : seconds;
  }

  // Digits, at most `max`.
  std::optional<int> number(int max) {
    const std::size_t from = at_;
    int value = 0;
    while (at_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_])) != 0) {
      value = value * 10 + (text_[at_] - '0');
      // Checked after each digit, so a long run of digits is refused before `value` can overflow.
      if (value > max) return std::nullopt;
      ++at_;
    }
    if (at_ == from) return std::nullopt;
    return value;
  }

  std::optional<PosixRule::Date> date() {
    PosixRule::Date date;
    if (take('J')) {
      date.kind = PosixRule::Date::Kind::Julian;
      const auto day = number(365);
      if (!day || *day < 1) return std::nullopt;
      date.day = *day;
    } else if (take('M')) {
      // The parts are read in order and judged together below; a missing part leaves its own
      // result empty or false, and the one test then refuses the date.
      const auto month = number(12);
      const bool dot1 = take('.');
      const auto week = number(5);
      const bool dot2 = take('.');
      const auto weekday = number(6);
      if (!month || *month < 1 || !dot1 || !week || *week < 1 || !dot2 || !weekday) return std::nullopt;
      date.month = *month;
      date.week = *week;
      date.day = *weekday;
    } else {
      date.kind = PosixRule::Date::Kind::ZeroBased;
      const auto day = number(365);
      if (!day) return std::nullopt;
      date.day = *day;
    }
    // Without a time the field keeps its default of 7200, which is 02:00.
    if (take('/')) {
      // TZif version 3 allows -167 to 167 hours.
      const auto time = hms(167);
      if (!time) return std::nullopt;
      date.time = *time;
    }
    return date;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// The United States' rule since 2007, for a daylight name without dates (as the C library takes it).
constexpr PosixRule::Date k_us_start{PosixRule::Date::Kind::MonthWeekDay, 0, 3, 2, 7200};
// The values follow the order of Date's fields: kind, day, month, week, time. 0, 11, 1, 7200 is
// the first Sunday of November at 02:00 daylight time.
constexpr PosixRule::Date k_us_end{PosixRule::Date::Kind::MonthWeekDay, 0, 11, 1, 7200};

// Big-endian integers of a TZif file.
std::int64_t be(const unsigned char* p, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | p[i];
  // Four-byte values are signed, so they pass through 32 bits to carry the sign over. The bytes FF
  // FF B9 B0 become -18000; without the casts they would be 4294949296.
  if (bytes == 4) return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
  return static_cast<std::int64_t>(value);
}

struct TzifCounts {
  std::uint32_t isut = 0, isstd = 0, leap = 0, time = 0, type = 0, chars = 0;

  // The length of the data block after a header: a time and a one-byte type index per transition,
  // six bytes per type, the abbreviations, the leap-second records and one byte per indicator.
  // With 8-byte times, 236 transitions, 6 types and 20 characters take 236 * 9 + 36 + 20 = 2180
  // bytes.
  std::size_t block_size(int time_bytes) const {
    return static_cast<std::size_t>(time) * (time_bytes + 1) + static_cast<std::size_t>(type) * 6 + chars +
           static_cast<std::size_t>(leap) * (time_bytes + 4) + isstd + isut;
  }
};

constexpr std::size_t k_header = 44;

// The counts of the header at `bytes`; nullopt when it is no TZif header.
std::optional<TzifCounts> read_header(std::string_view bytes, char* version) {
  if (bytes.size() < k_header || bytes.substr(0, 4) != "TZif") return std::nullopt;
  *version = bytes[4];
  // The six counts start at byte 20, after the magic, the version byte and 15 reserved bytes, and
  // are read in the file's order.
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + 20;
  TzifCounts c;
  c.isut = static_cast<std::uint32_t>(be(p, 4));
  c.isstd = static_cast<std::uint32_t>(be(p + 4, 4));
  c.leap = static_cast<std::uint32_t>(be(p + 8, 4));
  c.time = static_cast<std::uint32_t>(be(p + 12, 4));
  c.type = static_cast<std::uint32_t>(be(p + 16, 4));
  c.chars = static_cast<std::uint32_t>(be(p + 20, 4));
  // A zone has at least one type; the counts stay far below these in every real file.
  if (c.type == 0 || c.type > 256 || c.chars == 0 || c.time > 100000 || c.leap > 10000 || c.chars > 10000 ||
      (c.isut != 0 && c.isut != c.type) || (c.isstd != 0 && c.isstd != c.type)) {
    return std::nullopt;
  }
  return c;
}

// The whole file; the error's text when it cannot be read.
std::optional<std::string> read_whole(const std::string& path, std::string* why) {
  // O_CLOEXEC keeps the descriptor from being inherited by a program started meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (why) *why = std::error_code(errno, std::generic_category()).message();
    return std::nullopt;
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    const auto n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The message is made before close(), which may change errno.
      if (why) *why = std::error_code(errno, std::generic_category()).message();
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > (1u << 20)) break;  // no zone file is that large: the check below refuses it
  }
  ::close(fd);
  return text;
}

std::string zone_directory() {
  const char* dir = std::getenv("TZDIR");
  // An empty TZDIR counts as unset.
  return dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo";
}

// An IANA name's form: letters, digits and "/_-+.", no empty, "." or ".." part, so that it names a file
// inside the zone database and nothing outside it.
bool name_form(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  std::size_t part_start = 0;
  // Runs one step past the end so that the last part is tested like the others: "America/" fails
  // on its empty last part, and a leading "/" on its empty first one.
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/') {
      const std::string_view part = name.substr(part_start, i - part_start);
      if (part.empty() || part == "." || part == "..") return false;
      part_start = i + 1;
      continue;
    }
    // isalnum() is undefined for negative values, which a plain char may have for bytes above 127.
    const auto c = static_cast<unsigned char>(name[i]);
    if (std::isalnum(c) == 0 && std::string_view("_-+.").find(name[i]) == std::string_view::npos)
      return false;
  }
  return true;
}

std::optional<TimeZone> read_file_zone(std::string name, const std::string& path, std::string* why) {
  std::string reason;
  auto bytes = read_whole(path, &reason);
  if (!bytes) {
    if (why) *why = path + ": " + reason;
    return std::nullopt;
  }
  auto zone = TimeZone::from_tzif(std::move(name), *bytes, &reason);
  if (!zone && why) *why = path + ": " + reason;
  return zone;
}

// "local": TZ as the C library reads it (empty is UTC; ":NAME" or "NAME" a file of the database or an
// absolute path, else a POSIX rule), and without TZ the machine's /etc/localtime; UTC when neither
// gives a zone.
std::optional<TimeZone> read_local() {
  const char* variable = std::getenv("TZ");
  if (variable == nullptr) {
    // A failure here leads to the next choice and is not reported, hence no place for a reason.
    if (auto zone = read_file_zone("local", "/etc/localtime", nullptr)) return zone;
    return TimeZone::utc();
  }
  std::string_view value(variable);
  if (value.empty()) return TimeZone::utc();
  const bool file_only = value.front() == ':';
  if (file_only) value.remove_prefix(1);
  if (!value.empty() && value.front() == '/') {
    if (auto zone = read_file_zone("local", std::string(value), nullptr)) return zone;
  } else if (name_form(value)) {
    // The file is tried before the rule: "EST5EDT" is both a valid file name and a valid rule, and
    // a file's table also knows past changes. A value with dates contains commas, so name_form()
    // refuses it and it goes straight to the rule.
    if (auto zone = read_file_zone("local", zone_directory() + "/" + std::string(value), nullptr))
      return zone;
  }
  if (!file_only) {
    if (auto rule = PosixRule::parse(value)) return TimeZone::from_rule("local", std::move(*rule));
  }
  return TimeZone::utc();
}

}  // namespace

std::optional<PosixRule> PosixRule::parse(std::string_view text) {
  RuleText in(text);
  PosixRule rule;
  auto std_name = in.name();
  // The offset is read only after a valid name, so the single test below covers a failure of
  // either.
  const auto std_offset = std_name ? in.hms(24) : std::nullopt;
  if (!std_offset) return std::nullopt;
  rule.std_name = std::move(*std_name);
  // "EST5" reads as 18000 and is stored as -18000.
  rule.std_offset = -*std_offset;  // POSIX counts west of UTC
  if (in.done()) return rule;
  rule.dst_name = in.name();
  if (!rule.dst_name) return std::nullopt;
  // Daylight time is one hour ahead of standard time unless the text gives its own offset:
  // "EST5EDT" has -18000 and -14400.
  rule.dst_offset = rule.std_offset + 3600;
  if (!in.done() && !in.peek_is(',')) {
    const auto offset = in.hms(24);
    if (!offset) return std::nullopt;
    rule.dst_offset = -*offset;
  }
  rule.start = k_us_start;
  rule.end = k_us_end;
  if (in.take(',')) {
    auto start = in.date();
    // Start, comma and end hang on one another, so a failure at any of them leaves `end` empty and
    // refuses the text.
    const bool comma = start && in.take(',');
    auto end = comma ? in.date() : std::nullopt;
    if (!end) return std::nullopt;
    rule.start = *start;
    rule.end = *end;
  }
  // Text left over after a complete rule makes the whole text invalid.
  if (!in.done()) return std::nullopt;
  return rule;
}

const TimeZone& TimeZone::utc() {
  // Initialised once, even when several threads come first together. It has no table, so at()
  // answers from the rule, whose offset is 0.
  static const TimeZone zone = from_rule("UTC", PosixRule{.std_name = "UTC"});
  return zone;
}

TimeZone TimeZone::from_rule(std::string name, PosixRule rule) {
  TimeZone zone;
  zone.name_ = std::move(name);
  zone.rule_ = std::move(rule);
  return zone;
}

std::optional<TimeZone> TimeZone::from_tzif(std::string name, std::string_view bytes, std::string* why) {
  const auto fail = [why](const char* reason) -> std::optional<TimeZone> {
    if (why) *why = reason;
    return std::nullopt;
  };
  char version = 0;
  auto counts = read_header(bytes, &version);
  if (!counts) return fail("not a TZif zone file");
  int time_bytes = 4;
  std::size_t at = k_header;
  if (version != '\0') {
    // Version 2 and later: the 32-bit block is followed by a second header and the 64-bit block.
    at += counts->block_size(4);
    if (bytes.size() < at) return fail("the zone file is cut short");
    // Replaces the counts of the 32-bit block, which is skipped by its size and not read; all that
    // follows uses the second header's counts.
    counts = read_header(bytes.substr(at), &version);
    if (!counts) return fail("the zone file's second header is damaged");
    at += k_header;
    time_bytes = 8;
  }
  const TzifCounts c = *counts;
  // The pointer reads below have no bounds checks of their own; they rely on this test, and on
  // read_header() having limited the counts.
  if (bytes.size() < at + c.block_size(time_bytes)) return fail("the zone file is cut short");
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
  TimeZone zone;
  zone.name_ = std::move(name);
  zone.transitions_.reserve(c.time);
  for (std::uint32_t i = 0; i < c.time; ++i) zone.transitions_.push_back(be(p + i * time_bytes, time_bytes));
  p += static_cast<std::size_t>(c.time) * time_bytes;
  // One type index per transition, parallel to transitions_: entry i holds from transition i until
  // the next one.
  zone.transition_types_.assign(p, p + c.time);
  p += c.time;
  for (std::uint32_t i = 0; i < c.type; ++i, p += 6) {
    // A type record is a four-byte offset, a daylight flag and an index into the abbreviations.
    // The index is tested next, as of_type() uses it unchecked.
    zone.types_.push_back({static_cast<std::int32_t>(be(p, 4)), p[4] != 0, p[5]});
    if (p[5] >= c.chars) return fail("a zone type's abbreviation lies outside the file's");
  }
  zone.abbreviations_.assign(reinterpret_cast<const char*>(p), c.chars);
  zone.abbreviations_.push_back('\0');
  // at() needs ascending times for its binary search and uses the type indices unchecked, so a
  // table that breaks either rule is refused here. Equal times pass.
  if (!std::is_sorted(zone.transitions_.begin(), zone.transitions_.end()) ||
      std::any_of(zone.transition_types_.begin(), zone.transition_types_.end(),
                  [&](std::uint8_t t) { return t >= c.type; })) {
    return fail("the zone file's table is damaged");
  }
  if (time_bytes == 8) {
    // The footer: the rule for the times after the table, between two newlines (empty: none).
    const std::string_view rest = bytes.substr(at + c.block_size(8));
    if (rest.size() >= 2 && rest.front() == '\n') {
      // Without a closing newline the text is taken as empty and the zone has no rule.
      const auto close = rest.find('\n', 1);
      const std::string_view text = rest.substr(1, close == std::string_view::npos ? 0 : close - 1);
      // A footer that does not parse also leaves the zone without a rule, and at() then keeps the
      // last transition's type for later times.
      if (!text.empty()) zone.rule_ = PosixRule::parse(text);
    }
  }
  return zone;
}

std::optional<TimeZone> TimeZone::read(std::string_view name, std::string* why) {
  // "UTC" and "local" are answered before the zone database comes in, so they work without one.
  if (name == "UTC") return utc();
  if (name == "local") return read_local();
  const std::string dir = zone_directory();
  if (!name_form(name)) {
    if (why) *why = "not a zone name of the form Area/City";
    return std::nullopt;
  }
  std::string reason;
  auto zone = read_file_zone(std::string(name), dir + "/" + std::string(name), &reason);
  if (!zone && why) *why = reason;
  return zone;
}

const TimeZone* TimeZone::find(std::string_view name, std::string* why) {
  static std::mutex mutex;
  // Zones live on the heap and no entry is removed, so the returned pointers stay valid while the
  // map grows. std::less<> allows a lookup by string_view without building a string.
  static std::map<std::string, std::unique_ptr<const TimeZone>, std::less<>> zones;
  if (name == "UTC") return &utc();
  // Held during the file read too: a second thread asking for the same name waits and then finds
  // the kept zone.
  const std::lock_guard lock(mutex);
  if (const auto it = zones.find(name); it != zones.end()) return it->second.get();
  auto zone = read(name, why);
  // Failures are not kept, so a later call tries the file again.
  if (!zone) return nullptr;
  auto& kept = zones[std::string(name)];
  kept = std::make_unique<const TimeZone>(std::move(*zone));
  return kept.get();
}

// The abbreviation is a view up to the next NUL inside abbreviations_, so the result must not
// outlive the zone.
LocalTime TimeZone::of_type(const Type& type) const {
  return {type.offset, type.dst, std::string_view(abbreviations_.c_str() + type.abbreviation)};
}

// The caller must have checked that rule_ is set.
LocalTime TimeZone::by_rule(std::int64_t unix_seconds) const {
  const PosixRule& rule = *rule_;
  const LocalTime standard{rule.std_offset, false, rule.std_name};
  if (!rule.dst_name) return standard;
  const LocalTime daylight{rule.dst_offset, true, *rule.dst_name};
  // The year is taken in standard time, so both switch dates belong to the local year and not to
  // the UTC one.
  const std::int64_t year = year_of_day(floor_div(unix_seconds + rule.std_offset, k_day));
  // The rule gives wall-clock times, and taking off the offset in force before the switch turns
  // them into Unix times. For "EST5EDT" in 2024, (19723 + 69) * 86400 + 7200 + 18000 = 1710054000,
  // which is 07:00 UTC on March 10.
  const std::int64_t start =
      (days_to_year(year) + day_of_year(rule.start, year)) * k_day + rule.start.time - rule.std_offset;
  // Daylight time is still in force at its end, so its own offset is used: 02:00 at -14400 is
  // 06:00 UTC.
  const std::int64_t end =
      (days_to_year(year) + day_of_year(rule.end, year)) * k_day + rule.end.time - rule.dst_offset;
  // In the south daylight time spans the turn of the year: it is off between its end and its start.
  const bool in_dst = start < end ? unix_seconds >= start && unix_seconds < end
                                  : !(unix_seconds >= end && unix_seconds < start);
  return in_dst ? daylight : standard;
}

LocalTime TimeZone::at(std::int64_t unix_seconds) const {
  unix_seconds = within_reach(unix_seconds);
  if (transitions_.empty() || unix_seconds >= transitions_.back()) {
    if (rule_) return by_rule(unix_seconds);
    // A zone without types answers with offset 0 and an empty abbreviation instead of indexing an
    // empty vector.
    if (transitions_.empty()) return of_type(types_.empty() ? Type{} : types_.front());
    return of_type(types_[transition_types_.back()]);
  }
  // Finds the first transition after the time, so the one before it is in force, and a time equal
  // to a transition already has the new type. Times from the last transition on were answered
  // above, so `next` is not the end.
  const auto next = std::upper_bound(transitions_.begin(), transitions_.end(), unix_seconds);
  // Before the first transition the zone's first type holds.
  if (next == transitions_.begin()) return of_type(types_.front());
  return of_type(types_[transition_types_[static_cast<std::size_t>(next - transitions_.begin() - 1)]]);
}

namespace {

// `value` must be from 0 to 99.
void append_two(std::string& out, std::int64_t value) {
  out.push_back(static_cast<char>('0' + value / 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

// "09:31:05" of a local time in seconds.
std::string time_of_day(std::int64_t local_seconds) {
  std::int64_t of_day = local_seconds % k_day;
  // The remainder takes the sign of a time before 1970: -1 becomes 86399, shown as 23:59:59.
  if (of_day < 0) of_day += k_day;
  std::string text;
  append_two(text, of_day / 3600);
  text.push_back(':');
  append_two(text, of_day / 60 % 60);
  text.push_back(':');
  append_two(text, of_day % 60);
  return text;
}

}  // namespace

std::string clock_text(std::int64_t unix_seconds, const TimeZone& zone) {
  unix_seconds = within_reach(unix_seconds);
  return time_of_day(unix_seconds + zone.at(unix_seconds).offset_seconds);
}

std::string clock_text_us(std::int64_t epoch_us, ClockDigits digits, const TimeZone& zone) {
  // Both steps round down, so `millis` stays within 0 to 999 before 1970 too: -1 microsecond gives
  // -1 ms, second -1 and 999, shown in UTC as 23:59:59.999.
  const std::int64_t ms = floor_div(epoch_us, 1000);
  const std::int64_t seconds = floor_div(ms, 1000);
  std::string text = clock_text(seconds, zone);
  if (digits == ClockDigits::Millis) {
    const std::int64_t millis = ms - seconds * 1000;
    text.push_back('.');
    text.push_back(static_cast<char>('0' + millis / 100));
    append_two(text, millis % 100);
  }
  return text;
}

}  // namespace depthwarden::tz

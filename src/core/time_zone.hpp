#pragma once
// Time zones of the system's zone database: the TZif files under /usr/share/zoneinfo (or $TZDIR), read
// by our own reader, as the C library's zone state (TZ and localtime_r) is one per process and the C++
// library of the build has no zone database. A zone is read once and kept for the program (find());
// what it says at an instant (its offset from UTC and its abbreviation) is a search in its table, or its
// POSIX TZ rule past the table's end, and allocates nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace depthwarden::tz {

// What a zone says at one instant.
struct LocalTime {
  std::int32_t offset_seconds = 0;  // east of UTC: -18000 for EST
  bool dst = false;
  std::string_view abbreviation;  // "EST"; refers into the zone
};

// A POSIX TZ rule ("EST5EDT,M3.2.0,M11.1.0"): a standard time and, optionally, a daylight time with the
// dates it starts and ends each year. A TZif file's footer holds one for the times after its table.
struct PosixRule {
  // A day of the year: "Jn" (1 to 365, February 29 never counted), "n" (0 to 365), or "Mm.w.d" (day d,
  // 0 = Sunday, of week w, 5 = the last, of month m).
  struct Date {
    enum class Kind : std::uint8_t { Julian, ZeroBased, MonthWeekDay };
    Kind kind = Kind::MonthWeekDay;
    int day = 0;  // Julian and ZeroBased: the number; MonthWeekDay: the weekday
    int month = 0;
    int week = 0;
    std::int32_t time = 7200;  // local seconds after midnight when it happens (may be negative or > 24 h)
  };
  std::string std_name;
  std::int32_t std_offset = 0;  // east of UTC
  std::optional<std::string> dst_name;
  std::int32_t dst_offset = 0;
  Date start;  // of daylight time, in standard time
  Date end;    // of daylight time, in daylight time

  // The rule of a TZ text; nullopt when it is not one.
  static std::optional<PosixRule> parse(std::string_view text);
};

class TimeZone {
 public:
  // UTC, built in: the default needs no zone database.
  static const TimeZone& utc();
  // The zone `name` names, read once and kept for the rest of the program: "UTC", "local" (the TZ
  // variable as the C library reads it, else /etc/localtime, else UTC) or an IANA name such as
  // "America/New_York" in the zone database. Null, with why in `why`, when the system has no such zone.
  static const TimeZone* find(std::string_view name, std::string* why = nullptr);
  // As find(), read afresh and not kept.
  static std::optional<TimeZone> read(std::string_view name, std::string* why = nullptr);
  // A zone from the bytes of a TZif file (version 1 to 4; from version 2 on, the 64-bit table and the
  // footer's rule are read); nullopt with why when they are not one.
  static std::optional<TimeZone> from_tzif(std::string name, std::string_view bytes,
                                           std::string* why = nullptr);
  // A zone of a POSIX TZ rule alone.
  static TimeZone from_rule(std::string name, PosixRule rule);

  // What the zone says at the Unix time `unix_seconds`.
  LocalTime at(std::int64_t unix_seconds) const;
  // The name it was found by ("America/New_York", "UTC", "local").
  const std::string& name() const { return name_; }

 private:
  struct Type {
    std::int32_t offset = 0;
    bool dst = false;
    std::uint32_t abbreviation = 0;  // into abbreviations_, up to its NUL
  };
  LocalTime of_type(const Type& type) const;
  LocalTime by_rule(std::int64_t unix_seconds) const;

  std::string name_;
  std::vector<std::int64_t> transitions_;  // ascending Unix times
  std::vector<std::uint8_t> transition_types_;
  std::vector<Type> types_;
  std::string abbreviations_;      // NUL-separated
  std::optional<PosixRule> rule_;  // for the times after the last transition
};

enum class ClockDigits : std::uint8_t { Seconds, Millis };
// The time of day in `zone` of microseconds since the Unix epoch: "09:31:05", or with Millis
// "09:31:05.123" (the milliseconds floored).
std::string clock_text_us(std::int64_t epoch_us, ClockDigits digits, const TimeZone& zone);
// The same of a Unix time in seconds: "09:31:05".
std::string clock_text(std::int64_t unix_seconds, const TimeZone& zone);

}  // namespace depthwarden::tz

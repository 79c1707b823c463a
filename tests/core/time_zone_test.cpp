// The zone reader against the system's zone database (tzdata): known instants on both sides of daylight
// saving switches, in the file's table and past it (its POSIX rule), a half-hour zone, "local", and
// names the database does not have.

#include "core/time_zone.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace depthwarden::tz {
namespace {

struct Instant {
  const char* zone;
  std::int64_t unix_seconds;
  const char* clock;  // the time of day there
  const char* abbreviation;
};

TEST(TimeZone, KnownInstantsInTheTableAndPastIt) {
  const Instant cases[] = {
      {"UTC", 1767605405, "09:30:05", "UTC"},
      // New York, 2026: 07:00 UTC on March 8 is 03:00 EDT, a second before 01:59:59 EST; 06:00 UTC on
      // November 1 is 01:00 EST, a second before 01:59:59 EDT.
      {"America/New_York", 1772953199, "01:59:59", "EST"},
      {"America/New_York", 1772953200, "03:00:00", "EDT"},
      {"America/New_York", 1793512799, "01:59:59", "EDT"},
      {"America/New_York", 1793512800, "01:00:00", "EST"},
      // 2100, past every table: the file's rule.
      {"America/New_York", 4108690799, "01:59:59", "EST"},
      {"America/New_York", 4108690800, "03:00:00", "EDT"},
      {"America/New_York", 4129250399, "01:59:59", "EDT"},
      {"America/New_York", 4129250400, "01:00:00", "EST"},
      // Before the first transition: the local mean time.
      {"America/New_York", -5364662400, "19:03:58", "LMT"},
      // Half an hour: India without daylight time, Adelaide with it in the southern summer.
      {"Asia/Kolkata", 1767605405, "15:00:05", "IST"},
      {"Australia/Adelaide", 1775320199, "02:59:59", "ACDT"},
      {"Australia/Adelaide", 1775320200, "02:00:00", "ACST"},
      {"Australia/Adelaide", 4110452999, "02:59:59", "ACDT"},
      {"Australia/Adelaide", 4110453000, "02:00:00", "ACST"},
      {"Australia/Adelaide", 4126177799, "01:59:59", "ACST"},
      {"Australia/Adelaide", 4126177800, "03:00:00", "ACDT"},
  };
  for (const Instant& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " at " + std::to_string(c.unix_seconds));
    std::string why;
    const TimeZone* zone = TimeZone::find(c.zone, &why);
    ASSERT_NE(zone, nullptr) << why;
    EXPECT_EQ(clock_text(c.unix_seconds, *zone), c.clock);
    EXPECT_EQ(zone->at(c.unix_seconds).abbreviation, c.abbreviation);
  }
  // Found once, kept: the same zone every time.
  EXPECT_EQ(TimeZone::find("America/New_York"), TimeZone::find("America/New_York"));
  EXPECT_EQ(clock_text_us(1772953200'123'999, ClockDigits::Millis, *TimeZone::find("America/New_York")),
            "03:00:00.123");
  EXPECT_EQ(clock_text_us(-1, ClockDigits::Millis, TimeZone::utc()), "23:59:59.999");
  // Any 64-bit time a peer sends gives a time of day.
  for (const std::int64_t far : {INT64_MAX, INT64_MIN, INT64_MAX - 3600})
    EXPECT_EQ(clock_text(far, *TimeZone::find("America/New_York")).size(), 8u) << far;
}

TEST(TimeZone, NamesTheDatabaseDoesNotHaveAreRefusedWithTheReason) {
  struct Case {
    const char* name;
    const char* why;  // part of the reason
  };
  const Case cases[] = {
      {"Mars/Olympus_Mons", "No such file or directory"},
      {"../../etc/passwd", "not a zone name"},
      {"/etc/localtime", "not a zone name"},
      {"America", "Is a directory"},
      {"zone.tab", "not a TZif zone file"},  // a table of the database, not a zone
      {"", "not a zone name"},
      {"utc", "No such file"},  // names are exact
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(TimeZone::find(c.name, &why), nullptr) << c.name;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
  }
}

// "local" is the TZ variable as the C library reads it, else the machine's /etc/localtime.
TEST(TimeZone, LocalFollowsTheTzVariable) {
  const char* saved = std::getenv("TZ");
  const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
  struct Case {
    const char* tz;
    std::int32_t offset;
    const char* abbreviation;
  };
  const Case cases[] = {
      {"Asia/Kolkata", 19800, "IST"},
      {":America/New_York", -18000, "EST"},
      {"/usr/share/zoneinfo/Asia/Kolkata", 19800, "IST"},
      {"<+0545>-5:45", 20700, "+0545"},                // a POSIX rule of its own
      {"EST5EDT4,M3.2.0/2,M11.1.0/2", -18000, "EST"},  // in January
      {"", 0, "UTC"},
      {"Nowhere/Else", 0, "UTC"},  // what the C library does with a TZ it cannot read
  };
  for (const Case& c : cases) {
    ::setenv("TZ", c.tz, 1);
    const auto zone = TimeZone::read("local");
    ASSERT_TRUE(zone) << c.tz;
    EXPECT_EQ(zone->at(1767605405).offset_seconds, c.offset) << c.tz;
    EXPECT_EQ(zone->at(1767605405).abbreviation, c.abbreviation) << c.tz;
  }
  ::unsetenv("TZ");
  EXPECT_TRUE(TimeZone::read("local")) << "the machine's zone, or UTC";
  if (before) ::setenv("TZ", before->c_str(), 1);
}

TEST(PosixRule, ReadsTheFormsOfTheFooter) {
  struct Case {
    const char* text;
    bool valid;
    std::int64_t at;  // an instant, and what the rule says then
    std::int32_t offset;
    const char* abbreviation;
  };
  const Case cases[] = {
      {"EST5EDT,M3.2.0,M11.1.0", true, 1782864000, -14400, "EDT"},  // July 2026
      {"EST5EDT", true, 1782864000, -14400, "EDT"},                 // the US dates by default
      {"<-03>3", true, 1782864000, -10800, "-03"},
      {"ACST-9:30ACDT,M10.1.0,M4.1.0/3", true, 1767605405, 37800, "ACDT"},
      {"IST-1GMT0,M10.5.0,M3.5.0/1", true, 1782864000, 3600, "IST"},  // Dublin: "daylight" in winter
      {"XXX3YYY,J60/0,J300/0", true, 1782864000, -7200, "YYY"},
      {"EST5EDT,0/0,J365/25", true, 1767605405, -14400, "EDT"},  // daylight time all year
      {"EST", false, 0, 0, ""},
      {"5", false, 0, 0, ""},
      {"EST5EDT,M13.1.0,M11.1.0", false, 0, 0, ""},
      {"EST5EDT,M3.2.0", false, 0, 0, ""},
      {"EST5 trailing", false, 0, 0, ""},
  };
  for (const Case& c : cases) {
    auto rule = PosixRule::parse(c.text);
    EXPECT_EQ(rule.has_value(), c.valid) << c.text;
    if (!rule || !c.valid) continue;
    const TimeZone zone = TimeZone::from_rule(c.text, std::move(*rule));
    EXPECT_EQ(zone.at(c.at).offset_seconds, c.offset) << c.text;
    EXPECT_EQ(zone.at(c.at).abbreviation, c.abbreviation) << c.text;
  }
}

TEST(TimeZone, BytesThatAreNoZoneFile) {
  std::string why;
  EXPECT_FALSE(TimeZone::from_tzif("x", "", &why));
  EXPECT_FALSE(TimeZone::from_tzif("x", "TZif2" + std::string(39, '\0'), &why));
  // A real file cut short.
  const auto whole = TimeZone::read("America/New_York");
  ASSERT_TRUE(whole);
  std::string bytes;
  {
    std::FILE* f = std::fopen("/usr/share/zoneinfo/America/New_York", "rb");
    ASSERT_NE(f, nullptr);
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.append(buffer, n);
    std::fclose(f);
  }
  EXPECT_TRUE(TimeZone::from_tzif("x", bytes));
  EXPECT_FALSE(TimeZone::from_tzif("x", bytes.substr(0, bytes.size() / 2), &why));
  EXPECT_NE(why.find("cut short"), std::string::npos) << why;
}

}  // namespace
}  // namespace depthwarden::tz

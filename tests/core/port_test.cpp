/*
 * Runs one table of texts through the port parser, checking either the number or the reason for
 * refusal. One leading plus and leading zeros are accepted; spaces and any other character are
 * not.
 */
#include "core/port.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace depthwarden::port {
namespace {

TEST(Port, OneRuleWithItsReasons) {
  struct Case {
    std::string_view text;
    std::optional<std::uint16_t> value;
    std::string_view problem;  // when there is no value
  };
  // A bad character outranks overflow, so "99999999999a" is reported for its letter. The last text
  // exceeds even 64 bits and must not wrap into a valid port.
  const Case cases[] = {
      {"0", 0, ""},
      {"+80", 80, ""},
      {"065535", 65535, ""},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {"++80", std::nullopt, "invalid digit found in string"},
      {"-1", std::nullopt, "invalid digit found in string"},
      {" 80", std::nullopt, "invalid digit found in string"},
      {"4433/l2", std::nullopt, "invalid digit found in string"},
      {"99999999999a", std::nullopt, "invalid digit found in string"},
      {"65536", std::nullopt, "number too large to fit in target type"},
      {"99999999999999999999", std::nullopt, "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    std::string_view problem;
    EXPECT_EQ(parse(c.text, &problem), c.value) << c.text;
    if (!c.value) {
      EXPECT_EQ(problem, c.problem) << c.text;
    }
  }
}

}  // namespace
}  // namespace depthwarden::port

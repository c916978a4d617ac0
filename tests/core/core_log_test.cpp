#include "core/core_log.h"

#include <gtest/gtest.h>

namespace twvpn_desktop {
namespace {

std::shared_ptr<CoreLog> log_of(std::initializer_list<std::string> lines) {
  auto log = std::make_shared<CoreLog>();
  for (const auto& line : lines) log->add(line);
  return log;
}

TEST(CoreLog, KeepsTheNewestFortyInOrder) {
  auto log = std::make_shared<CoreLog>();
  for (int i = 1; i <= 41; ++i) log->add("line " + std::to_string(i));
  const auto lines = log->lines();
  ASSERT_EQ(lines.size(), 40u);
  EXPECT_EQ(lines.front(), "line 2");
  EXPECT_EQ(lines.back(), "line 41");
  log->clear();
  EXPECT_TRUE(log->lines().empty());
}

TEST(CoreLog, LastErrorPrefersTheNewestMarkedLine) {
  struct Case {
    std::initializer_list<std::string> lines;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{"one", "two"}, "two"},
      {{"\x1b[31mFATAL\x1b[0m[0000] start: bad", "after"}, "\x1b[31mFATAL\x1b[0m[0000] start: bad"},
      {{"ERROR old", "FATAL new", "plain"}, "FATAL new"},
      {{"FATAL old", "ERROR new", "plain"}, "ERROR new"},
      {{"an error in lower case", "Fatal too", "last"}, "last"},
      {{"ERROR", ""}, "ERROR"},
      {{"x", ""}, ""},
  };
  for (const Case& c : cases) {
    const auto log = log_of(c.lines);
    EXPECT_EQ(last_core_error(log), c.expected);
    EXPECT_EQ(log->lines().size(), c.lines.size()) << "the log is left unchanged";
  }
}

}  // namespace
}  // namespace twvpn_desktop

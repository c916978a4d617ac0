#include "sub/expire.h"

#include <gtest/gtest.h>

namespace twvpn_desktop {
namespace {

TEST(ParseExpire, FindsTheFirstUsablePiece) {
  struct Case {
    const char* value;
    std::optional<std::int64_t> expiry;
  };
  const Case cases[] = {
      {"expire=1700000000", 1700000000},
      {"upload=0; download=5; total=10; expire=1700000000", 1700000000},
      {"expire=1700000000; total=10", 1700000000},
      {"  expire=  42  ;", 42},
      {"\texpire=\t42", 42},
      {"expire=+42", 42},
      {"expire=-42", -42},
      {"expire=0", 0},
      {"expire=9223372036854775807", INT64_MAX},
      {"expire=-9223372036854775808", INT64_MIN},
      // Unusable pieces are skipped and a later one still counts.
      {"Expire=5; expire=6", 6},
      {"expire =5; expire=7", 7},
      {"expire=1.5; expire=8", 8},
      {"expire=+; expire=9", 9},
      {"expire=9223372036854775808; expire=10", 10},
      {"expire=; expire=11", 11},
      {"xexpire=1; expire=12", 12},
      // Nothing usable.
      {"", std::nullopt},
      {"total=10", std::nullopt},
      {"Expire=5", std::nullopt},
      {"expire =5", std::nullopt},
      {"expire=1.5", std::nullopt},
      {"expire=-", std::nullopt},
      {"expire=+-5", std::nullopt},
      {"expire=--5", std::nullopt},
      {"expire=5x", std::nullopt},
      {"expire=5 6", std::nullopt},
      {"expire=-9223372036854775809", std::nullopt},
      {"expire=99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_expire(c.value), c.expiry) << c.value;
}

}  // namespace
}  // namespace twvpn_desktop

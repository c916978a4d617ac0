#include "json/json_value.h"

#include <gtest/gtest.h>

namespace twvpn_desktop {
namespace {

using Member = JsonValue::Member;

TEST(JsonValue, MembersComeOutInByteOrderWhateverTheOrderAdded) {
  const JsonValue value = JsonValue::object(
      Member{"type", "x"}, Member{"tls", true}, Member{"server_port", 1}, Member{"tag", "t"},
      Member{"server", JsonValue::text("s")}, Member{"Z", JsonValue::array(-1, false, std::uint64_t{UINT64_MAX})});
  EXPECT_EQ(value.serialize(),
            R"({"Z":[-1,false,18446744073709551615],"server":"s","server_port":1,"tag":"t","tls":true,"type":"x"})");
}

TEST(JsonValue, OwnedTextsAreEscapedAndMustBeUtf8) {
  EXPECT_EQ(JsonValue::text("a/\"\\\x7f\x01é").serialize(), "\"a/\\\"\\\\\x7f\\u0001é\"");
  for (std::string_view bad : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"}) {
    EXPECT_FALSE(JsonValue::object(Member{"k", JsonValue::text(bad)}).serialize()) << bad;
  }
}

}  // namespace
}  // namespace twvpn_desktop

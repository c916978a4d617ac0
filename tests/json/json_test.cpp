#include "json/json.h"

#include <gtest/gtest.h>

#include <string>

namespace twvpn_desktop {
namespace {

using namespace std::string_literals;
using Kind = JsonNode::Kind;

std::optional<Kind> kind_of(std::string_view text) {
  const auto node = parse_json_strict(text);
  return node ? std::optional<Kind>(node->kind) : std::nullopt;
}

TEST(ParseJsonStrict, ANulByteAnywhereMakesTheTextInvalid) {
  // The parser reads a NUL as the end of input, which would let anything follow it.
  for (const std::string& text : {"{}\0"s, "{}\0<html>x</html>"s, "\0{}"s, "{\"a\":\0 1}"s,
                                  "\"a\0b\""s, "[1,\0]"s, "{} \0 "s}) {
    EXPECT_EQ(kind_of(text), std::nullopt) << testing::PrintToString(text);
  }
  EXPECT_EQ(parse_json_strict(R"({"a":"\u0000"})")->members.at(0).value.text, "\0"s)
      << "an escaped NUL is text like any other";
}

}  // namespace
}  // namespace twvpn_desktop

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

TEST(ParseJsonStrict, NumbersBeyondADoubleAreFractionsNotErrors) {
  const std::string huge(400, '7');
  struct Case {
    std::string text;
    std::optional<Kind> kind;
  };
  const Case cases[] = {
      {"1e400", Kind::fraction},
      {"-1E+999", Kind::fraction},
      {"1.5e400", Kind::fraction},
      {"1e-400", Kind::fraction},
      {huge, Kind::fraction},
      {"-" + huge, Kind::fraction},
      {huge + ".25", Kind::fraction},
      {"123456789012345678901", Kind::fraction},
      {"18446744073709551615", Kind::unsigned_integer},
      {"-9223372036854775808", Kind::integer},
      {"[1e400,2,{\"k\":-1e400}]", Kind::array},
      // Only numbers change: the same text in a string is kept as written.
      {R"(["1e400", "\"1e400", "\\", 1e999])", Kind::array},
      // Malformed numbers stay malformed, whatever follows them.
      {"1e400x", std::nullopt},
      {"1e400e5", std::nullopt},
      {"1e400.", std::nullopt},
      {"1e400-1", std::nullopt},
      {huge + "e", std::nullopt},
      {huge + ".", std::nullopt},
      {"1e400.5", std::nullopt},
      {"1.e400", std::nullopt},
      {"1e", std::nullopt},
      {"01e400", std::nullopt},
      {"-", std::nullopt},
      {"--1e400", std::nullopt},
      {"+1e400", std::nullopt},
      {".5e400", std::nullopt},
      {"[1e400 1e400]", std::nullopt},
      {"\"1e400", std::nullopt},
      {"[\"\\\"] 1e400", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(kind_of(c.text), c.kind) << c.text.substr(0, 40);

  const auto strings = parse_json_strict(R"(["1e400", "\"1e400", "\\", 1e999])");
  ASSERT_TRUE(strings);
  EXPECT_EQ(strings->items.at(0).text, "1e400");
  EXPECT_EQ(strings->items.at(1).text, "\"1e400");
  EXPECT_EQ(strings->items.at(2).text, "\\");
}

}  // namespace
}  // namespace twvpn_desktop

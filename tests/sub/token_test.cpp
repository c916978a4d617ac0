#include "sub/token.h"

#include <gtest/gtest.h>

namespace twvpn_desktop {
namespace {

TEST(ExtractToken, TakesTheLastSegmentOfWhateverIsPasted) {
  const std::string token = "AbCdEf123456";
  const std::string cases[] = {
      "AbCdEf123456",
      "https://tarnwickel.mn/k/AbCdEf123456",
      "  https://tarnwickel.mn/k/AbCdEf123456/ \n",
      "https://tarnwickel.mn/k/AbCdEf123456///",
      "https://tarnwickel.mn/k/AbCdEf123456?ref=mail#top",
      "https://tarnwickel.mn/k/AbCdEf123456#x/y",
      "\u3000AbCdEf123456\u00A0",  // Unicode white space is trimmed too
      "other://any/path/AbCdEf123456",
  };
  for (const std::string& input : cases) EXPECT_EQ(extract_token(input), token) << input;
}

TEST(ExtractToken, RefusesSegmentsOfTheWrongLengthOrAlphabet) {
  const std::string ok12(12, 'a');
  const std::string ok64(64, 'Z');
  EXPECT_EQ(extract_token(ok12), ok12);
  EXPECT_EQ(extract_token("x/" + ok64), ok64);
  const std::string cases[] = {
      std::string(11, 'a'),
      std::string(65, 'a'),
      "abcdef-123456",
      "abcdef_123456",
      "abcdéf123456",
      "abcdef 123456",
      "https://tarnwickel.mn/k/?token=AbCdEf123456",  // the query is cut off first
      "https://tarnwickel.mn/k/",
      "",
      "   ",
  };
  for (const std::string& input : cases) EXPECT_EQ(extract_token(input), std::nullopt) << input;
}

}  // namespace
}  // namespace twvpn_desktop

#include "sub/base64.h"

#include <gtest/gtest.h>

namespace twvpn_desktop {
namespace {

TEST(DecodeBase64Strict, DecodesCanonicalText) {
  EXPECT_EQ(decode_base64_strict(""), "");
  EXPECT_EQ(decode_base64_strict("Zg=="), "f");
  EXPECT_EQ(decode_base64_strict("Zm8="), "fo");
  EXPECT_EQ(decode_base64_strict("Zm9v"), "foo");
  EXPECT_EQ(decode_base64_strict("+/+/"), "\xFB\xFF\xBF");
  EXPECT_EQ(decode_base64_strict("AAECAw=="), std::string("\0\1\2\3", 4));
}

TEST(DecodeBase64Strict, RefusesEverythingElse) {
  const char* cases[] = {
      "Zg",        // unpadded
      "Zg=",       // short padding
      "Zm9v\n",    // line break
      "Zm9v Zm9v", // space
      "-_-_",      // URL-safe alphabet
      "Zh==",      // data bits in the padding
      "Zm9=",      // likewise
      "Z===",      // too much padding
      "====",
      "Zg==Zg==",  // padding in the middle
      "Zm=v",
      "Zm9v!A==",
  };
  for (const char* text : cases) EXPECT_EQ(decode_base64_strict(text), std::nullopt) << text;
}

}  // namespace
}  // namespace twvpn_desktop

#include "sub/link.h"

#include <gtest/gtest.h>

namespace twvpn_desktop {
namespace {

constexpr const char* kLink =
    "vless://1f2e3d4c-aaaa-bbbb-cccc-000011112222@Edge.Example.MN:8443?security=reality"
    "&flow=xtls-rprx-vision&sni=www.example.com&fp=firefox&pbk=PubKey_x-1&sid=ab12&type=tcp#Ulaanbaatar";

Vless full_server() {
  return {"1f2e3d4c-aaaa-bbbb-cccc-000011112222", "Edge.Example.MN", 8443, "xtls-rprx-vision",
          "www.example.com", "firefox", "PubKey_x-1", "ab12"};
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
  }
  if (i + 1 == bytes.size()) {
    const unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    out += std::string{kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63]} + "==";
  } else if (i + 2 == bytes.size()) {
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += std::string{kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63]} + "=";
  }
  return out;
}

TEST(ParseVlessLink, TakesEveryField) {
  const auto server = parse_vless_link(kLink);
  ASSERT_TRUE(server) << server.error();
  EXPECT_EQ(*server, full_server());
}

TEST(ParseVlessLink, FillsDefaultsAndDecodesValues) {
  struct Case {
    std::string link;
    Vless expected;
  };
  const Case cases[] = {
      {"vless://u@h?security=reality&sni=s&pbk=k", {"u", "h", 443, "", "s", "chrome", "k", ""}},
      {"vless://u@h:0?security=reality&sni=s&pbk=k&fp=", {"u", "h", 0, "", "s", "", "k", ""}},
      {"vless://u@h:65535/any/path?security=reality&sni=s&pbk=a+b%2Bc", {"u", "h", 65535, "", "s", "chrome", "a b+c", ""}},
      {"vless://u:secret@h?security=reality&sni=s&pbk=k&security=reality", {"u", "h", 443, "", "s", "chrome", "k", ""}},
      {"vless://u%20v@[2001:DB8::1]:1?security=reality&sni=%E2%9C%93&pbk=k&pbk=last",
       {"u%20v", "[2001:db8::1]", 1, "", "\u2713", "chrome", "last", ""}},
      {"vless://ü@Хост?security=reality&sni=s&pbk=k", {"%C3%BC", "%D0%A5%D0%BE%D1%81%D1%82", 443, "", "s", "chrome", "k", ""}},
  };
  for (const Case& c : cases) {
    const auto server = parse_vless_link(c.link);
    ASSERT_TRUE(server) << c.link << ": " << server.error();
    EXPECT_EQ(*server, c.expected) << c.link;
  }
}

TEST(ParseVlessLink, ChecksInOrder) {
  struct Case {
    const char* link;
    const char* failure;
  };
  const Case cases[] = {
      {"vless://u@h:65536?security=reality&sni=s&pbk=k", "bad link"},
      {"vless://u@h h?security=reality&sni=s&pbk=k", "bad link"},
      {"vless://u@h:x?security=reality&sni=s&pbk=k", "bad link"},
      {"vless://u@?security=reality&sni=s&pbk=k", "bad link"},
      {"vless://u@h?security=Reality&sni=s&pbk=k", "not a reality link"},
      {"vless://u@h?security=reality&security=tls&sni=s&pbk=k", "not a reality link"},
      {"vless://u@h?sni=s&pbk=k", "not a reality link"},
      {"vless://?sni=s&pbk=k", "not a reality link"},  // no security and no host
      {"vless://?security=reality&sni=s&pbk=k", "no host"},
      {"vless:///path?security=reality&sni=s&pbk=k", "no host"},
      {"vless://h?security=reality&sni=s&pbk=k", "incomplete link"},
      {"vless://u@h?security=reality&sni=s", "incomplete link"},
      {"vless://u@h?security=reality&pbk=k", "incomplete link"},
      {"vless://u@h?security=reality&sni=&pbk=k", "incomplete link"},
  };
  for (const Case& c : cases) {
    const auto server = parse_vless_link(c.link);
    ASSERT_FALSE(server) << c.link;
    EXPECT_EQ(server.error(), c.failure) << c.link;
  }
}

TEST(ParseSubscription, FindsTheFirstVlessLine) {
  const std::string link = kLink;
  struct Case {
    std::string name;
    std::string body;
  };
  const Case cases[] = {
      {"plain", link},
      {"among other lines", "trojan://x@y\r\n\t  " + link + "  \r\nvless://broken"},
      {"base64", base64("ss://abc\n" + link + "\n")},
      {"base64 with white space around it", "\r\n  " + base64(link) + "\n\n"},
      {"byte-order mark on the first line, link on the second", "\xEF\xBB\xBFnothing\n" + link},
  };
  for (const Case& c : cases) {
    const auto server = parse_subscription(c.body);
    ASSERT_TRUE(server) << c.name << ": " << server.error();
    EXPECT_EQ(*server, full_server()) << c.name;
  }
}

TEST(ParseSubscription, NoLinkIsAResultNotAFailure) {
  const std::string link = kLink;
  const std::string encoded = base64(link);
  std::string wrapped = encoded;
  wrapped.insert(40, "\n");
  std::string unpadded = base64(link);
  for (std::string extra = "\n"; unpadded.back() != '='; extra += "\n") unpadded = base64(link + extra);
  while (unpadded.back() == '=') unpadded.pop_back();
  std::string url_safe = base64(link + "\n?~>>>~~~");
  ASSERT_NE(url_safe.find_first_of("+/"), std::string::npos);
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;

  const std::string cases[] = {
      "",
      " \r\n\t ",
      "trojan://x@y\nss://z",
      "VLESS://" + link.substr(8),
      "\xEF\xBB\xBF" + link,  // the mark is not white space
      wrapped,
      unpadded,
      url_safe,
      base64("\xFF" + link),  // decodes, but not to UTF-8
      "x vless://u@h",
  };
  for (const std::string& body : cases) {
    const auto server = parse_subscription(body);
    ASSERT_TRUE(server) << body << ": " << server.error();
    EXPECT_EQ(*server, std::nullopt) << body;
  }
}

TEST(ParseSubscription, AnInvalidFirstLinkFailsEvenWithAValidOneLater) {
  const auto server = parse_subscription("vless://u@h?security=tls\n" + std::string(kLink));
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error(), "not a reality link");
}

}  // namespace
}  // namespace twvpn_desktop

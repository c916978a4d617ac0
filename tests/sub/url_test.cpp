#include "sub/url.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <random>

#include "support/temp_dir.h"

namespace twvpn_desktop {
namespace {

using testing::TempDir;

TEST(ParseUrl, KeepsTheOpaqueHostAndEscapesLikeABrowser) {
  const auto url = parse_url(" vless://a b:pa:ss@Host%41é:0080/p?q=1 2&é#frag\x01");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->username, "a%20b");
  EXPECT_EQ(url->password, "pa%3Ass");
  EXPECT_EQ(url->host, "Host%41%C3%A9");
  EXPECT_EQ(url->port, 80);
  EXPECT_EQ(url->query, "q=1%202&%C3%A9");
}

TEST(ParseUrl, Ipv6HostsAreNormalised) {
  struct Case {
    const char* link;
    const char* host;
  };
  const Case cases[] = {
      {"vless://[::1]", "[::1]"},
      {"vless://[0:0:0:0:0:0:0:1]:5", "[::1]"},
      {"vless://[2001:DB8:0:0:1:0:0:1]", "[2001:db8::1:0:0:1]"},
      {"vless://[::ffff:192.168.0.1]", "[::ffff:c0a8:1]"},
      {"vless://[1:0:0:2::3]", "[1:0:0:2::3]"},
      {"vless://[1:0:0:2:0:0:3:4]", "[1::2:0:0:3:4]"},  // the first of two equal runs
  };
  for (const Case& c : cases) {
    const auto url = parse_url(c.link);
    ASSERT_TRUE(url) << c.link;
    EXPECT_EQ(url->host, c.host) << c.link;
  }
  for (const char* bad : {"vless://[::1", "vless://[1::2::3]", "vless://[::1]x", "vless://[::256.0.0.1]"}) {
    EXPECT_FALSE(parse_url(bad)) << bad;
  }
}

TEST(ParseFormUrlencoded, DecodesLikeABrowser) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(parse_form_urlencoded("a=1&&b&c=x+y%2Bz&=v&d=%zz%4"),
            (Pairs{{"a", "1"}, {"b", ""}, {"c", "x y+z"}, {"", "v"}, {"d", "%zz%4"}}));
  EXPECT_EQ(parse_form_urlencoded("k=%FF%C3"), (Pairs{{"k", "\uFFFD\uFFFD"}}));
}

// Links chosen to hit the corners of the standard, then many put together at random
// from the same kind of pieces; node's URL must agree on every one.
std::vector<std::string> links_to_compare() {
  std::vector<std::string> links = {
      "vless://uuid@host:443?security=reality&sni=a&pbk=b#x",
      "vless://u@H.Example:65535", "vless://u@h:65536", "vless://u@h:", "vless://u@h:00443",
      "vless://u@h:99999999999999999999", "vless://@h", "vless://u@", "vless://u@/p", "vless://",
      "vless:///", "vless://:1", "vless://u:p@h", "vless://a@b@c", "vless://a:b:c@d", "vless://a@b:c@d",
      "vless://[::1]:1", "vless://[::1", "vless://[:1]", "vless://[1:2:3:4:5:6:7:8]", "vless://[1:2:3:4:5:6:7:8:9]",
      "vless://[::ffff:1.2.3.4]", "vless://[::1.2.3]", "vless://[::01.2.3.4]", "vless://[fe80::1%25eth0]",
      "vless://h h", "vless://h%20h", "vless://h^h", "vless://h|h", "vless://h<h", "vless://h\\h",
      "vless://h\"h", "vless://h{h}", "vless://h`h", "vless://h'h", "vless://h%h", "vless://h\x7Fh",
      "vless://h\x01h", "vless://hé", "vless://XN--H", "vless://h\th\n", "vless://u\t@h", "vless://h?\x01é \"#<>",
      "vless://h?a=1&a=2&b&&=&c=%2B+%zz", "vless://h#?a=1", "vless://h/p?q#f?g", "vless://h?q?r",
      "vless://u%@h", "vless://ü:ö@h", "vless://{u}@h", "vless://u^|@h", "vless://h:1/p:2@q",
      "vless://h?pbk=%FF%FE%C3%A9", "vless://h:+1", "vless://h:-1", "vless://h:1 ", "vless://h: 1",
  };

  const std::vector<std::string> pieces = {
      "a", "Z", "0", "9", "-", ".", "_", "~", "é", "Ж", "\xF0\x9F\x98\x80", "%", "%41", "%zz", "%2B", "+",
      "@", ":", "[", "]", "::1", "1.2.3.4", "/", "?", "#", "&", "=", "\t", " ", "\x01", "\x7F", "^", "|",
      "\\", "<", ">", "\"", "`", "{", "}", "'", "!", "$", ";", ",", "*", "(", ")", "65535", "65536", "00080",
      "security=reality", "&pbk=", "sni", "[::ffff:1.2.3.4]", "[1:2:3:4:5:6:7:8]", "[::]", "[0:0::0]",
  };
  std::mt19937 random(20240601);
  const auto pick = [&](std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += pieces[random() % pieces.size()];
    return text;
  };
  const auto maybe = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
  for (int i = 0; i < 2000; ++i) {
    std::string link = "vless://";
    if (maybe(60)) link += pick(random() % 4) + "@";
    link += pick(random() % 4);
    if (maybe(40)) link += ":" + std::to_string(random() % 70000);
    if (maybe(20)) link += "/" + pick(random() % 3);
    if (maybe(70)) link += "?" + pick(random() % 8);
    if (maybe(20)) link += "#" + pick(random() % 3);
    links.push_back(link);
  }
  for (int i = 0; i < 2000; ++i) links.push_back("vless://" + pick(1 + random() % 10));
  return links;
}

TEST(ParseUrl, AgreesWithNodesUrlOnTrickyAndGeneratedLinks) {
  const std::vector<std::string> links = links_to_compare();
  TempDir folder;
  testing::write_file(folder.path() / "links.json", nlohmann::json(links).dump());
  const std::string command = "node '" TWVPN_URL_CHECK_SCRIPT "' '" + (folder.path() / "links.json").string() +
                              "' '" + (folder.path() / "results.json").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const auto results = nlohmann::json::parse(testing::read_file(folder.path() / "results.json"));
  ASSERT_EQ(results.size(), links.size());

  int disagreements = 0;
  for (std::size_t i = 0; i < links.size() && disagreements < 20; ++i) {
    const auto url = parse_url(links[i]);
    const nlohmann::json& expected = results[i];
    nlohmann::json actual = nullptr;
    if (url) {
      actual = {{"username", url->username},
                {"host", url->host},
                {"port", url->port ? std::to_string(*url->port) : ""},
                {"query", url->query.value_or("")},
                {"pairs", parse_form_urlencoded(url->query.value_or(""))}};
    }
    if (actual != expected) {
      ++disagreements;
      ADD_FAILURE() << nlohmann::json(links[i]).dump() << "\n  node: " << expected.dump() << "\n  ours: " << actual.dump();
    }
  }
}

}  // namespace
}  // namespace twvpn_desktop

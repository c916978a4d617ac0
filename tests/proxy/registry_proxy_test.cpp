// The Windows-shaped system proxy switch against the stand-in hive: how values of every type are read,
// what is written, when a restore writes and when it leaves the user's change alone.
#include "proxy/proxy.h"
#include "proxy/registry_proxy.h"
#include "proxy/stand_in_hive.h"

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace twvpn_desktop {
namespace {

using platform::RegistryKey;
using platform::RegistryType;
using platform::RegistryValue;
namespace hive = platform::stand_in_hive;

const std::uint32_t kChanged = platform::kInternetOptionSettingsChanged;
const std::uint32_t kRefresh = platform::kInternetOptionRefresh;

RegistryValue dword(std::uint32_t n) {
  return {RegistryType::dword, std::string{char(n & 0xFF), char(n >> 8 & 0xFF), char(n >> 16 & 0xFF), char(n >> 24)}};
}
RegistryValue sz(std::string_view text, RegistryType type = RegistryType::sz) {
  return {type, registry_sz_bytes(text)};
}
RegistryValue raw(RegistryType type, std::string bytes) { return {type, std::move(bytes)}; }

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XDG_CONFIG_HOME", home_.path().c_str(), 1); }

  void seed(std::string_view name, const RegistryValue& value) {
    auto key = open_internet_settings();
    ASSERT_TRUE(key.ok());
    ASSERT_TRUE(key.value().set(name, value).ok());
  }
  void seed_user(const RegistryValue& enable, const RegistryValue& server, const RegistryValue& bypass) {
    seed("ProxyEnable", enable);
    seed("ProxyServer", server);
    seed("ProxyOverride", bypass);
  }
  std::optional<RegistryValue> stored(std::string_view name) {
    auto key = open_internet_settings();
    if (!key.ok()) return std::nullopt;
    auto value = key.value().query(name);
    if (!value.ok()) return std::nullopt;
    return value.value();
  }

  testing::TempDir home_;
};

TEST_F(ProxyTest, FreshHiveHasOnlyTheEmptyInternetSettingsKey) {
  EXPECT_EQ(hive::kInternetSettingsKey, kInternetSettingsKey);
  auto key = open_internet_settings();
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key.value().query("ProxyEnable").error(), platform::kErrorFileNotFound);
  EXPECT_EQ(RegistryKey::open_current_user("Software\\Nobody").error(), platform::kErrorFileNotFound);
  EXPECT_FALSE(std::filesystem::exists(*hive::file_path())) << "reading must not create the hive";

  // Values keep their type and raw bytes across handles, in the file; names ignore case.
  const RegistryValue odd = raw(RegistryType::binary, std::string("\x00\xff\x10", 3));
  seed("Odd", odd);
  EXPECT_EQ(stored("ODD"), odd);
  EXPECT_TRUE(std::filesystem::exists(*hive::file_path()));
}

TEST_F(ProxyTest, ReadNormalisesEveryStoredForm) {
  struct Case {
    const char* what;
    std::optional<RegistryValue> enable, server, bypass;
    Saved expected;
  };
  const std::string multi_two = registry_sz_bytes("a.corp") + registry_sz_bytes("b.corp") + std::string(2, '\0');
  const Case cases[] = {
      {"nothing stored", {}, {}, {}, {0, "", ""}},
      {"dword", dword(1), sz("proxy.corp:8080"), sz("*.corp"), {1, "proxy.corp:8080", "*.corp"}},
      {"dword other than 0 or 1", dword(7), {}, {}, {7, "", ""}},
      {"big-endian dword", raw(RegistryType::dword_big_endian, std::string("\0\0\0\x01", 4)), {}, {}, {1, "", ""}},
      {"qword", raw(RegistryType::qword, std::string("\x01\0\0\0\0\0\0\0", 8)), {}, {}, {0, "", ""}},
      {"binary", raw(RegistryType::binary, std::string("\x01\0\0\0", 4)), {}, {}, {0, "", ""}},
      {"short dword", raw(RegistryType::dword, std::string("\x01\0\0", 3)), {}, {}, {0, "", ""}},
      {"long dword", raw(RegistryType::dword, std::string("\x01\0\0\0\0", 5)), {}, {}, {0, "", ""}},
      {"expand_sz is not expanded", {}, sz("%PROXY%:80", RegistryType::expand_sz), {}, {0, "%PROXY%:80", ""}},
      {"multi_sz with two strings", {}, {}, raw(RegistryType::multi_sz, multi_two), {0, "", "a.corp\nb.corp"}},
      {"text of another type", {}, raw(RegistryType::binary, registry_sz_bytes("x")), dword(1), {0, "", ""}},
      {"every trailing nul goes, odd byte dropped", {}, raw(RegistryType::sz, std::string("h\0i\0\0\0\0\0z", 9)), {}, {0, "hi", ""}},
      {"lone surrogate", {}, raw(RegistryType::sz, std::string("a\0\x00\xd8" "b\0", 6)), {}, {0, "a\xEF\xBF\xBD" "b", ""}},
      {"non-ASCII and a surrogate pair", {}, sz("прокси-\xF0\x9F\x98\x80"), {}, {0, "прокси-\xF0\x9F\x98\x80", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(hive::remove_key(kInternetSettingsKey) && hive::create_key(kInternetSettingsKey));
    if (c.enable) seed("ProxyEnable", *c.enable);
    if (c.server) seed("ProxyServer", *c.server);
    if (c.bypass) seed("ProxyOverride", *c.bypass);
    const auto read = read_proxy();
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.value(), c.expected);
  }
}

TEST_F(ProxyTest, WriteStoresTheThreeValuesThenNotifies) {
  ASSERT_TRUE(write_proxy(own_proxy_setting()).ok());
  EXPECT_EQ(stored("ProxyEnable"), raw(RegistryType::dword, std::string("\x01\0\0\0", 4)));
  EXPECT_EQ(stored("ProxyServer"), raw(RegistryType::sz, std::string("1\0" "2\0" "7\0.\0" "0\0.\0" "0\0.\0" "1\0:\0" "2\0" "0\0" "8\0" "0\0" "8\0\0\0", 32)));
  EXPECT_EQ(stored("ProxyOverride")->data.size(), 2 * (kProxyBypassList.size() + 1));
  EXPECT_EQ(read_proxy().value(), own_proxy_setting());
  EXPECT_EQ(hive::internet_options(), (std::vector<std::uint32_t>{kChanged, kRefresh}));
}

TEST_F(ProxyTest, WriteFailuresKeepWhatWasWrittenAndSendNothing) {
  struct Case {
    const char* what;
    std::function<void()> break_it;
    long error;
    bool enable_written, server_written;
  };
  const Case cases[] = {
      {"key missing", [] { hive::remove_key(kInternetSettingsKey); }, platform::kErrorFileNotFound, false, false},
      {"key not writable", [] { hive::set_key_writable(kInternetSettingsKey, false); }, platform::kErrorAccessDenied, false, false},
      {"ProxyServer refused", [] { hive::set_value_write_error(kInternetSettingsKey, "ProxyServer", 1450); }, 1450, true, false},
      {"ProxyOverride refused", [] { hive::set_value_write_error(kInternetSettingsKey, "ProxyOverride", 1450); }, 1450, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(*hive::file_path());
    seed_user(dword(0), sz("corp:3128"), sz("*.corp"));
    c.break_it();
    const auto written = write_proxy(own_proxy_setting());
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), c.error);
    EXPECT_TRUE(hive::internet_options().empty());
    hive::create_key(kInternetSettingsKey);
    hive::set_key_writable(kInternetSettingsKey, true);
    const Saved now = read_proxy().value();
    if (c.error == platform::kErrorFileNotFound) continue;  // the key and its values are gone
    EXPECT_EQ(now.enable, c.enable_written ? 1u : 0u);
    EXPECT_EQ(now.server, c.server_written ? local_proxy_address() : "corp:3128");
    EXPECT_EQ(now.bypass, "*.corp");
  }
}

TEST_F(ProxyTest, RestoreWritesOnlyOverOurOwnSetting) {
  const Saved user{0, "corp:3128", "*.corp"};
  struct Case {
    const char* what;
    RegistryValue enable;
    std::string server;
    bool restores;
  };
  const Case cases[] = {
      {"ours", dword(1), "127.0.0.1:20808", true},
      {"ours, big-endian enable", raw(RegistryType::dword_big_endian, std::string("\0\0\0\x01", 4)), "127.0.0.1:20808", true},
      {"user turned it off", dword(0), "127.0.0.1:20808", false},
      {"user pointed it elsewhere", dword(1), "other:8080", false},
      {"trailing space", dword(1), "127.0.0.1:20808 ", false},
      {"scheme prefix", dword(1), "http://127.0.0.1:20808", false},
      {"per-protocol form", dword(1), "http=127.0.0.1:20808;https=127.0.0.1:20808", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(*hive::file_path());
    seed_user(c.enable, sz(c.server), sz("user edited this"));
    const Saved before = read_proxy().value();
    ASSERT_TRUE(restore_proxy(user).ok());
    EXPECT_EQ(read_proxy().value(), c.restores ? user : before);
    EXPECT_EQ(hive::internet_options(), c.restores ? (std::vector<std::uint32_t>{kChanged, kRefresh})
                                                   : std::vector<std::uint32_t>{});
  }

  // A key that cannot be opened fails the restore and writes nothing.
  hive::set_key_writable(kInternetSettingsKey, false);
  EXPECT_EQ(restore_proxy(user).error(), platform::kErrorAccessDenied);
  hive::remove_key(kInternetSettingsKey);
  EXPECT_EQ(restore_proxy(user).error(), platform::kErrorFileNotFound);
}

// What the user had, read before our setting is applied and written back at the end.
TEST_F(ProxyTest, RoundTripWritesBackNormalisedValues) {
  const std::string multi_two = registry_sz_bytes("a.corp") + registry_sz_bytes("b.corp") + std::string(2, '\0');
  struct Case {
    const char* what;
    std::optional<RegistryValue> enable, server, bypass;
    RegistryValue enable_after, server_after, bypass_after;
  };
  const Case cases[] = {
      {"qword enable", raw(RegistryType::qword, std::string("\x01\0\0\0\0\0\0\0", 8)), sz("corp:1"), sz(""),
       dword(0), sz("corp:1"), sz("")},
      {"binary enable", raw(RegistryType::binary, std::string("\x01\0\0\0", 4)), sz("corp:1"), sz(""),
       dword(0), sz("corp:1"), sz("")},
      {"big-endian enable", raw(RegistryType::dword_big_endian, std::string("\0\0\0\x01", 4)), sz("corp:1"), sz(""),
       dword(1), sz("corp:1"), sz("")},
      {"no values at all", {}, {}, {}, dword(0), raw(RegistryType::sz, std::string(2, '\0')), sz("")},
      {"multi_sz bypass, expand_sz server", dword(1), sz("%P%", RegistryType::expand_sz),
       raw(RegistryType::multi_sz, multi_two), dword(1), sz("%P%"), sz("a.corp\nb.corp")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(*hive::file_path());
    if (c.enable) seed("ProxyEnable", *c.enable);
    if (c.server) seed("ProxyServer", *c.server);
    if (c.bypass) seed("ProxyOverride", *c.bypass);
    const Saved saved = read_proxy().value();
    ASSERT_TRUE(write_proxy(own_proxy_setting()).ok());
    ASSERT_TRUE(restore_proxy(saved).ok());
    EXPECT_EQ(stored("ProxyEnable"), c.enable_after);
    EXPECT_EQ(stored("ProxyServer"), c.server_after);
    EXPECT_EQ(stored("ProxyOverride"), c.bypass_after);
  }
}

TEST(BypassList, CoversLoopbackAndThePrivateNetworks) {
  std::vector<std::string> entries;
  std::stringstream list{std::string(kProxyBypassList)};
  for (std::string entry; std::getline(list, entry, ';');) entries.push_back(entry);
  EXPECT_EQ(kProxyBypassList.size(), 182u);
  EXPECT_NE(kProxyBypassList.back(), ';');
  ASSERT_EQ(entries.size(), 21u);
  EXPECT_EQ(entries[0], "localhost");
  EXPECT_EQ(entries[1], "127.*");
  EXPECT_EQ(entries[2], "10.*");
  for (int octet = 16; octet <= 31; ++octet) EXPECT_EQ(entries[octet - 13], "172." + std::to_string(octet) + ".*");
  EXPECT_EQ(entries[19], "192.168.*");
  EXPECT_EQ(entries[20], "<local>");
}

}  // namespace
}  // namespace twvpn_desktop

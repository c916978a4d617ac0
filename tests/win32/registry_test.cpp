// The registry layer and the system-proxy switch against the real registry of the test
// prefix: raw bytes and types as other programs write them, and the Internet Settings
// key itself, which each test puts back as it found it.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "proxy/proxy.h"
#include "proxy/registry_proxy.h"
#include "win32_fixture.h"

namespace twvpn_desktop {

namespace platform {
void PrintTo(const RegistryValue& value, std::ostream* out) {
  *out << "type " << static_cast<int>(value.type) << ", " << ::testing::PrintToString(value.data);
}
}  // namespace platform

namespace {

using platform::RegistryKey;
using platform::RegistryType;
using platform::RegistryValue;
using testing::ScratchKey;
using namespace std::literals;

std::string le32(std::uint32_t n) {
  return {static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff), static_cast<char>((n >> 16) & 0xff),
          static_cast<char>(n >> 24)};
}
// UTF-16LE bytes; the literals carry their NULs, as the registry stores them.
std::string utf16(std::u16string_view text) {
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2);
}

TEST(Win32Registry, AKeyIsOpenedNeverCreated) {
  const ScratchKey scratch;
  const auto missing = RegistryKey::open_current_user(scratch.path());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), platform::kErrorFileNotFound);
  HKEY key = nullptr;
  EXPECT_EQ(::RegOpenKeyExW(HKEY_CURRENT_USER, testing::wide(scratch.path()).c_str(), 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND)
      << "the failed open left no key behind";
}

// Values written by another program come back whole, with their type, byte for byte.
TEST(Win32Registry, QueryReturnsTheWholeDataAndItsType) {
  ScratchKey scratch;
  ASSERT_TRUE(scratch.create());
  const std::string long_text = utf16(std::u16string(5000, u'x') + u"\0"s);  // beyond any first guess
  const std::pair<const char*, RegistryValue> cases[] = {
      {"dword", {RegistryType::dword, le32(1)}},
      {"big endian", {RegistryType::dword_big_endian, std::string("\0\0\0\1", 4)}},
      {"qword", {RegistryType::qword, std::string("\1\0\0\0\0\0\0\0", 8)}},
      {"sz", {RegistryType::sz, utf16(u"127.0.0.1:20808\0"sv)}},
      {"expand", {RegistryType::expand_sz, utf16(u"%USERPROFILE%\0"sv)}},
      {"multi", {RegistryType::multi_sz, utf16(u"a.corp\0b.corp\0\0"sv)}},
      {"binary", {RegistryType::binary, std::string("\xff\0\x01", 3)}},
      {"empty", {RegistryType::binary, ""}},
      {"odd length text", {RegistryType::sz, std::string("a\0b", 3)}},
      {"long", {RegistryType::sz, long_text}},
  };
  for (const auto& [name, value] : cases) {
    ASSERT_TRUE(scratch.put(name, static_cast<DWORD>(value.type), value.data)) << name;
  }
  const auto key = RegistryKey::open_current_user(scratch.path());
  ASSERT_TRUE(key.ok()) << key.error();
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    const auto read = key.value().query(name);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read.value(), value);
  }
  const auto missing = key.value().query("missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), platform::kErrorFileNotFound);
  EXPECT_EQ(key.value().query("DWORD").value().type, RegistryType::dword) << "names ignore case";
}

TEST(Win32Registry, SetCreatesOrReplacesWithTheGivenType) {
  ScratchKey scratch;
  ASSERT_TRUE(scratch.create());
  auto key = RegistryKey::open_current_user(scratch.path());
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(scratch.put("ProxyEnable", REG_QWORD, std::string(8, '\1')));
  ASSERT_TRUE(key.value().set("ProxyEnable", {RegistryType::dword, le32(1)}).ok());
  ASSERT_TRUE(key.value().set("ProxyServer", {RegistryType::sz, utf16(u"Сервер\0"sv)}).ok());
  EXPECT_EQ(key.value().query("ProxyEnable").value(), (RegistryValue{RegistryType::dword, le32(1)}));

  wchar_t text[32] = {};
  DWORD size = sizeof text;
  DWORD type = 0;
  ASSERT_EQ(::RegGetValueW(HKEY_CURRENT_USER, testing::wide(scratch.path()).c_str(), L"ProxyServer",
                           RRF_RT_ANY, &type, text, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(std::wstring(text), L"Сервер");
}

// The proxy switch on the key WinINet reads. The tests change the prefix's own settings,
// so they keep a copy of the whole key and put it back.
class Win32SystemProxy : public ::testing::Test {
 protected:
  static constexpr const wchar_t* kKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  static constexpr const wchar_t* kBackup = L"Software\\TARNWICKEL VPN tests\\Internet Settings backup";

  void SetUp() override {
    ::RegDeleteTreeW(HKEY_CURRENT_USER, kBackup);
    HKEY source = nullptr;
    HKEY backup = nullptr;
    ASSERT_EQ(::RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &source), ERROR_SUCCESS);
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, kBackup, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &backup, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(::RegCopyTreeW(source, nullptr, backup), ERROR_SUCCESS);
    ::RegCloseKey(source);
    ::RegCloseKey(backup);
    for (const wchar_t* name : {L"ProxyEnable", L"ProxyServer", L"ProxyOverride"}) {
      ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, name);
    }
  }
  void TearDown() override {
    ::RegDeleteTreeW(HKEY_CURRENT_USER, kKey);
    HKEY restored = nullptr;
    HKEY backup = nullptr;
    ::RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &restored, nullptr);
    ::RegOpenKeyExW(HKEY_CURRENT_USER, kBackup, 0, KEY_READ, &backup);
    EXPECT_EQ(::RegCopyTreeW(backup, nullptr, restored), ERROR_SUCCESS);
    ::RegCloseKey(restored);
    ::RegCloseKey(backup);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, kBackup);
  }

  static void put(const wchar_t* name, DWORD type, std::string_view bytes) {
    ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, kKey, name, type, bytes.data(), static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
  }
  static RegistryValue stored(std::string_view name) {
    return RegistryKey::open_current_user(kInternetSettingsKey).value().query(name).value();
  }
};

TEST_F(Win32SystemProxy, OtherTypesAreReadAsTheRulesSay) {
  EXPECT_EQ(read_proxy().value(), (Saved{0, "", ""})) << "absent values";

  put(L"ProxyEnable", REG_DWORD_BIG_ENDIAN, std::string("\0\0\0\1", 4));
  put(L"ProxyServer", REG_EXPAND_SZ, utf16(u"%PROXY%:8080\0"sv));
  put(L"ProxyOverride", REG_MULTI_SZ, utf16(u"*.corp\0<local>\0\0"sv));
  EXPECT_EQ(read_proxy().value(), (Saved{1, "%PROXY%:8080", "*.corp\n<local>"}));

  put(L"ProxyEnable", REG_QWORD, std::string("\1\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(read_proxy().value().enable, 0u);
}

TEST_F(Win32SystemProxy, ConnectAndRestoreRoundTrip) {
  put(L"ProxyEnable", REG_DWORD_BIG_ENDIAN, std::string("\0\0\0\1", 4));
  put(L"ProxyServer", REG_SZ, utf16(u"corp:3128\0"sv));
  put(L"ProxyOverride", REG_MULTI_SZ, utf16(u"a\0b\0\0"sv));
  const Saved user = read_proxy().value();

  ASSERT_TRUE(write_proxy(own_proxy_setting()).ok());
  EXPECT_EQ(stored("ProxyEnable"), (RegistryValue{RegistryType::dword, le32(1)}));
  EXPECT_EQ(stored("ProxyServer"), (RegistryValue{RegistryType::sz, utf16(u"127.0.0.1:20808\0"sv)}));
  EXPECT_EQ(registry_text(stored("ProxyOverride")), kProxyBypassList);

  ASSERT_TRUE(restore_proxy(user).ok());
  EXPECT_EQ(stored("ProxyEnable"), (RegistryValue{RegistryType::dword, le32(1)})) << "back as a plain DWORD";
  EXPECT_EQ(stored("ProxyServer"), (RegistryValue{RegistryType::sz, utf16(u"corp:3128\0"sv)}));
  EXPECT_EQ(stored("ProxyOverride"), (RegistryValue{RegistryType::sz, utf16(u"a\nb\0"sv)}));
}

TEST_F(Win32SystemProxy, ASettingTheUserChangedIsLeftAlone) {
  ASSERT_TRUE(write_proxy(own_proxy_setting()).ok());
  put(L"ProxyServer", REG_SZ, utf16(u"127.0.0.1:20808 \0"sv));
  ASSERT_TRUE(restore_proxy(Saved{0, "corp:3128", ""}).ok());
  EXPECT_EQ(read_proxy().value().server, "127.0.0.1:20808 ");
}

TEST_F(Win32SystemProxy, AMissingKeyFailsAndWritesNothing) {
  ASSERT_EQ(::RegDeleteTreeW(HKEY_CURRENT_USER, kKey), ERROR_SUCCESS);
  const auto read = read_proxy();
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), platform::kErrorFileNotFound);
  EXPECT_FALSE(write_proxy(own_proxy_setting()).ok());
  EXPECT_FALSE(restore_proxy(Saved{0, "", ""}).ok());
  HKEY key = nullptr;
  EXPECT_EQ(::RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND)
      << "the key was not created";
}

}  // namespace
}  // namespace twvpn_desktop

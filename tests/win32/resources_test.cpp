// The program's executable resources read back as Windows reads them: the icon group
// 32512 with its six PNG images, the manifest, the version block.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace twvpn_desktop {
namespace {

const WORD kLanguage = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);  // 1033

std::filesystem::path program() { return *platform::executable_folder() / TWVPN_PROGRAM_FROM_TESTS; }

class ProgramResources : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = ::LoadLibraryExW(program().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module_, nullptr) << program();
  }
  void TearDown() override {
    if (module_) ::FreeLibrary(module_);
  }
  std::string_view resource(LPCWSTR type, WORD id) const {
    HRSRC found = ::FindResourceExW(module_, type, MAKEINTRESOURCEW(id), kLanguage);
    if (!found) return {};
    HGLOBAL loaded = ::LoadResource(module_, found);
    return {static_cast<const char*>(::LockResource(loaded)), ::SizeofResource(module_, found)};
  }
  HMODULE module_ = nullptr;
};

#pragma pack(push, 2)
struct GroupEntry {
  BYTE width, height, colours, reserved;
  WORD planes, bit_count;
  DWORD bytes;
  WORD id;
};
struct GroupHeader {
  WORD reserved, type, count;
};
#pragma pack(pop)

TEST_F(ProgramResources, IconGroup32512HoldsSixPngImages) {
  const std::string_view group = resource(RT_GROUP_ICON, 32512);
  ASSERT_GE(group.size(), sizeof(GroupHeader));
  const auto* header = reinterpret_cast<const GroupHeader*>(group.data());
  ASSERT_EQ(header->count, 6);
  ASSERT_EQ(group.size(), sizeof(GroupHeader) + 6 * sizeof(GroupEntry));
  const auto* entries = reinterpret_cast<const GroupEntry*>(group.data() + sizeof(GroupHeader));
  const int sizes[] = {16, 24, 32, 48, 64, 256};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(sizes[i]);
    EXPECT_EQ(entries[i].width == 0 ? 256 : entries[i].width, sizes[i]) << "in this order";
    EXPECT_EQ(entries[i].height == 0 ? 256 : entries[i].height, sizes[i]);
    EXPECT_EQ(entries[i].bit_count, 32);
    const std::string_view image = resource(RT_ICON, entries[i].id);
    EXPECT_EQ(image.size(), entries[i].bytes);
    EXPECT_TRUE(image.starts_with("\x89PNG\r\n\x1a\n")) << "stored as PNG";
  }
  // What the window and the tray load: the group at the system's large-icon size.
  HICON icon = static_cast<HICON>(::LoadImageW(module_, MAKEINTRESOURCEW(32512), IMAGE_ICON, 32, 32, LR_DEFAULTCOLOR));
  EXPECT_NE(icon, nullptr);
  if (icon) ::DestroyIcon(icon);
}

TEST_F(ProgramResources, ManifestAsksForAdministratorControls6AndPerMonitorV2) {
  const std::string manifest(resource(RT_MANIFEST, 1));
  ASSERT_FALSE(manifest.empty());
  for (const char* part : {
           R"(<requestedExecutionLevel level="requireAdministrator" uiAccess="false"/>)",
           R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")",
           R"(processorArchitecture="*" publicKeyToken="6595b64144ccf1df" language="*")",
           R"(<dpiAware xmlns="http://schemas.microsoft.com/SMI/2005/WindowsSettings">true/pm</dpiAware>)",
           R"(<dpiAwareness xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">PerMonitorV2</dpiAwareness>)",
       }) {
    EXPECT_NE(manifest.find(part), std::string::npos) << part;
  }
}

TEST(ProgramVersion, TheBlockAsWindowsReadsIt) {
  const std::wstring path = program().wstring();
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<char> block(size);
  ASSERT_TRUE(::GetFileVersionInfoW(path.c_str(), 0, size, block.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(1, 0));  // 0.1
  EXPECT_EQ(fixed->dwFileVersionLS, 0u);              // .0.0
  EXPECT_EQ(fixed->dwProductVersionMS, MAKELONG(1, 0));
  EXPECT_EQ(fixed->dwProductVersionLS, 0u);
  EXPECT_EQ(fixed->dwFileFlagsMask, 0x3Fu);
  EXPECT_EQ(fixed->dwFileFlags, 0u);
  EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  WORD* translation = nullptr;
  ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation),
                               &length));
  ASSERT_EQ(length, 4u) << "one pair";
  EXPECT_EQ(translation[0], 0x0000);
  EXPECT_EQ(translation[1], 0x04B0);

  const std::pair<const wchar_t*, const wchar_t*> strings[] = {
      {L"CompanyName", L"TARNWICKEL"},   {L"FileDescription", L"TARNWICKEL VPN"}, {L"FileVersion", L"0.1.0"},
      {L"ProductName", L"TARNWICKEL VPN"}, {L"ProductVersion", L"0.1.0"},
  };
  for (const auto& [name, expected] : strings) {
    wchar_t* value = nullptr;
    const std::wstring query = std::wstring(L"\\StringFileInfo\\000004b0\\") + name;
    ASSERT_TRUE(::VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&value), &length)) << query;
    EXPECT_EQ(std::wstring(value), expected);
  }
  wchar_t* copyright = nullptr;
  EXPECT_TRUE(::VerQueryValueW(block.data(), L"\\StringFileInfo\\000004b0\\LegalCopyright",
                               reinterpret_cast<void**>(&copyright), &length));
}

}  // namespace
}  // namespace twvpn_desktop

// A stand-in for the registry on Linux, so the Windows-shaped proxy rules can be tested
// here: HKEY_CURRENT_USER as one file in the user's configuration folder. When the file
// does not exist yet, only the Internet Settings key exists, with no values, as on a
// fresh Windows account. It implements platform/registry.h for the tests that link it;
// these functions shape it. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace twvpn_desktop::platform::stand_in_hive {

inline constexpr std::string_view kInternetSettingsKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

std::optional<std::filesystem::path> file_path();
bool create_key(std::string_view subkey);
bool remove_key(std::string_view subkey);
// A key that may not be written cannot be opened with write access.
bool set_key_writable(std::string_view subkey, bool writable);
// Makes every later write of one value fail with `code`; 0 lets writes through again.
bool set_value_write_error(std::string_view subkey, std::string_view name, long code);
bool remove_value(std::string_view subkey, std::string_view name);
// The InternetSetOptionW options sent so far, oldest first.
std::vector<std::uint32_t> internet_options();

}  // namespace twvpn_desktop::platform::stand_in_hive

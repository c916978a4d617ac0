// Registry values under HKEY_CURRENT_USER with their types and raw bytes, and the WinINet
// notification that Internet settings changed. Shaped after RegOpenKeyExW,
// RegQueryValueExW, RegSetValueExW and InternetSetOptionW. Any thread may call; the proxy
// switch is the only user.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/sys_result.h"

namespace twvpn_desktop::platform {

// The Windows system error codes this layer reports.
inline constexpr long kErrorFileNotFound = 2;  // ERROR_FILE_NOT_FOUND
inline constexpr long kErrorAccessDenied = 5;  // ERROR_ACCESS_DENIED

// Registry value types, with their Windows numbers.
enum class RegistryType : std::uint32_t {
  none = 0,
  sz = 1,
  expand_sz = 2,
  binary = 3,
  dword = 4,
  dword_big_endian = 5,
  multi_sz = 7,
  qword = 11,
};

struct RegistryValue {
  RegistryType type = RegistryType::none;
  std::string data;  // the raw bytes, as the registry holds them

  bool operator==(const RegistryValue&) const = default;
};

// An open key of HKEY_CURRENT_USER; closed when destroyed.
class RegistryKey {
 public:
  struct Handle;

  // Opens an existing key for reading and writing (KEY_READ | KEY_WRITE); never creates
  // one. ERROR_FILE_NOT_FOUND when it does not exist, ERROR_ACCESS_DENIED when it may
  // not be written.
  static SysResult<RegistryKey> open_current_user(std::string_view subkey);

  RegistryKey(RegistryKey&&) noexcept;
  RegistryKey& operator=(RegistryKey&&) noexcept;
  ~RegistryKey();

  // The whole data and the type of a value; ERROR_FILE_NOT_FOUND when there is none.
  SysResult<RegistryValue> query(std::string_view name) const;
  // Creates or replaces a value with the given type and raw bytes.
  SysStatus set(std::string_view name, const RegistryValue& value);

 private:
  explicit RegistryKey(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

// InternetSetOptionW(no handle, option, no buffer, 0); the result is not reported.
inline constexpr std::uint32_t kInternetOptionRefresh = 37;
inline constexpr std::uint32_t kInternetOptionSettingsChanged = 39;
void internet_set_option(std::uint32_t option);

}  // namespace twvpn_desktop::platform

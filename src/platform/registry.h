// Registry values under HKEY_CURRENT_USER with their types and raw bytes, and the WinINet
// notification that Internet settings changed. Shaped after RegOpenKeyExW,
// RegQueryValueExW, RegSetValueExW and InternetSetOptionW. Any thread may call; the proxy
// switch is the only user.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace twvpn_desktop::platform {

// The Windows system error codes this layer reports.
inline constexpr long kErrorFileNotFound = 2;  // ERROR_FILE_NOT_FOUND
inline constexpr long kErrorAccessDenied = 5;  // ERROR_ACCESS_DENIED

// A value, or the Windows system error code of the call that failed.
template <class T>
class SysResult {
 public:
  SysResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  static SysResult failure(long code) { return SysResult(code); }

  bool ok() const { return state_.index() == 0; }
  const T& value() const { return std::get<0>(state_); }
  T& value() { return std::get<0>(state_); }
  long error() const { return std::get<1>(state_); }

 private:
  explicit SysResult(long code) : state_(std::in_place_index<1>, code) {}
  std::variant<T, long> state_;
};

struct Done {};
using SysStatus = SysResult<Done>;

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

// The Linux stand-in for the hive: one file in the user's configuration folder. When the
// file does not exist yet, only the Internet Settings key exists, with no values, as on
// a fresh Windows account. Tests use these to shape it; the program never does.
namespace stand_in_hive {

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

}  // namespace stand_in_hive

}  // namespace twvpn_desktop::platform

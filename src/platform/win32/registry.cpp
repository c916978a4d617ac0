// HKEY_CURRENT_USER through advapi32, and WinINet's change notifications.
#include "platform/registry.h"

#include <windows.h>
#include <wininet.h>

#include "platform/win32/text.h"

namespace twvpn_desktop::platform {

struct RegistryKey::Handle {
  HKEY key = nullptr;
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (key) ::RegCloseKey(key);
  }
};

RegistryKey::RegistryKey(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
RegistryKey::RegistryKey(RegistryKey&&) noexcept = default;
RegistryKey& RegistryKey::operator=(RegistryKey&&) noexcept = default;
RegistryKey::~RegistryKey() = default;

SysResult<RegistryKey> RegistryKey::open_current_user(std::string_view subkey) {
  auto handle = std::make_unique<Handle>();
  const LSTATUS status = ::RegOpenKeyExW(HKEY_CURRENT_USER, win32::widen(subkey).c_str(), 0,
                                         KEY_READ | KEY_WRITE, &handle->key);
  if (status != ERROR_SUCCESS) return SysResult<RegistryKey>::failure(status);
  return RegistryKey(std::move(handle));
}

SysResult<RegistryValue> RegistryKey::query(std::string_view name) const {
  const std::wstring wide_name = win32::widen(name);
  RegistryValue value;
  // The value may grow between the size query and the read; ask again until it fits.
  DWORD size = 0;
  for (;;) {
    DWORD type = REG_NONE;
    value.data.resize(size);
    DWORD got = size;
    const LSTATUS status =
        ::RegQueryValueExW(handle_->key, wide_name.c_str(), nullptr, &type,
                           size == 0 ? nullptr : reinterpret_cast<BYTE*>(value.data.data()), &got);
    if (status == ERROR_MORE_DATA || (status == ERROR_SUCCESS && size == 0 && got > 0)) {
      size = got;
      continue;
    }
    if (status != ERROR_SUCCESS) return SysResult<RegistryValue>::failure(status);
    value.data.resize(got);
    value.type = static_cast<RegistryType>(type);
    return value;
  }
}

SysStatus RegistryKey::set(std::string_view name, const RegistryValue& value) {
  const LSTATUS status = ::RegSetValueExW(handle_->key, win32::widen(name).c_str(), 0,
                                          static_cast<DWORD>(value.type),
                                          reinterpret_cast<const BYTE*>(value.data.data()),
                                          static_cast<DWORD>(value.data.size()));
  if (status != ERROR_SUCCESS) return SysStatus::failure(status);
  return Done{};
}

void internet_set_option(std::uint32_t option) {
  ::InternetSetOptionW(nullptr, option, nullptr, 0);
}

}  // namespace twvpn_desktop::platform

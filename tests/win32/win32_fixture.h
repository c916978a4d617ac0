// What the Windows tests share: waiting for a condition, looking at processes by id, the
// program's real folders in the test prefix (cleared around each test), and a scratch
// registry key.
#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/records.h"
#include "platform/files.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace twvpn_desktop::testing {

// True while a process with this id exists and has not ended.
inline bool process_alive(long pid) {
  const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!process) return false;
  const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return running;
}

inline std::wstring wide(std::string_view utf8) {
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring text(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(), length);
  return text;
}

// The program's folders are the account's real known folders: Windows has no variable
// that moves them. Tests that use them hold a CTest lock and start from nothing.
class ProgramFolders {
 public:
  ProgramFolders() { clear(); }
  ~ProgramFolders() { clear(); }
  std::filesystem::path roaming() const { return *platform::roaming_data_folder() / "com.tarnwickel.vpn"; }
  std::filesystem::path local() const { return *platform::local_data_folder() / "com.tarnwickel.vpn"; }

 private:
  void clear() {
    std::error_code ignored;
    std::filesystem::remove_all(roaming(), ignored);
    std::filesystem::remove_all(local(), ignored);
  }
};

// A fresh key under HKEY_CURRENT_USER\Software, removed with its values at the end.
class ScratchKey {
 public:
  ScratchKey() {
    std::random_device random;
    path_ = "Software\\TARNWICKEL VPN tests\\key-" + std::to_string(random());
  }
  ScratchKey(const ScratchKey&) = delete;
  ScratchKey& operator=(const ScratchKey&) = delete;
  ~ScratchKey() { ::RegDeleteTreeW(HKEY_CURRENT_USER, wide(path_).c_str()); }

  const std::string& path() const { return path_; }
  bool create() {
    HKEY key = nullptr;
    const LSTATUS status = ::RegCreateKeyExW(HKEY_CURRENT_USER, wide(path_).c_str(), 0, nullptr, 0,
                                             KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (status == ERROR_SUCCESS) ::RegCloseKey(key);
    return status == ERROR_SUCCESS;
  }
  // Writes a value straight through the registry, as another program would.
  bool put(std::string_view name, DWORD type, std::string_view bytes) {
    return ::RegSetKeyValueW(HKEY_CURRENT_USER, wide(path_).c_str(), wide(name).c_str(), type, bytes.data(),
                             static_cast<DWORD>(bytes.size())) == ERROR_SUCCESS;
  }

 private:
  std::string path_;
};

}  // namespace twvpn_desktop::testing

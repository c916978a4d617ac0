#include "platform/instance.h"

#include <windows.h>

#include <cstdint>
#include <cwchar>
#include <cwctype>
#include <string>

#include "platform/win32/handle.h"
#include "platform/win32/instance.h"

namespace twvpn_desktop::platform {

struct InstanceLock::Held {
  win32::UniqueHandle mutex;
};

InstanceLock::InstanceLock(std::unique_ptr<Held> held) : held_(std::move(held)) {}
InstanceLock::~InstanceLock() {
  if (held_ && held_->mutex) ::ReleaseMutex(held_->mutex.get());
}

namespace {

// A copy that holds the mutex may not have its tray window yet: it takes the mutex first.
constexpr DWORD kWaitForRunningCopyMs = 5000;
constexpr DWORD kRetryPauseMs = 50;

// The mutex's name: in the session's namespace, and the same for every spelling of the
// user's folder (Windows paths ignore case).
std::wstring mutex_name(const std::filesystem::path& folder) {
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (const wchar_t c : folder.lexically_normal().wstring()) {
    hash = (hash ^ static_cast<std::uint64_t>(std::towlower(c))) * 1099511628211ull;
  }
  wchar_t hex[17];
  std::swprintf(hex, 17, L"%016llx", static_cast<unsigned long long>(hash));
  return L"Local\\" + folder.filename().wstring() + L"-" + hex;
}

// Posts the request to the running copy's tray window; false while there is none.
bool ask_to_show() {
  const HWND tray = ::FindWindowW(win32::kTrayWindowClass, nullptr);
  const UINT message = ::RegisterWindowMessageW(win32::kShowWindowMessage);
  if (!tray || !message) return false;
  // This start is what the user just did, so it may bring a window to the front; the
  // running copy may do so in its place.
  DWORD owner = 0;
  ::GetWindowThreadProcessId(tray, &owner);
  if (owner) ::AllowSetForegroundWindow(owner);
  return ::PostMessageW(tray, message, 0, 0) != 0;
}

std::string error_text(const char* what) { return std::string(what) + ": error " + std::to_string(::GetLastError()); }

}  // namespace

InstanceClaim claim_instance(const std::filesystem::path& folder) {
  InstanceClaim claim;
  // Owned by the main thread for the life of the process: the system hands it on as
  // abandoned when the owner dies, however it dies.
  win32::UniqueHandle mutex(::CreateMutexW(nullptr, TRUE, mutex_name(folder).c_str()));
  if (!mutex) {
    claim.problem = error_text("the instance mutex cannot be created");
    return claim;
  }
  bool owned = ::GetLastError() != ERROR_ALREADY_EXISTS;
  // Another copy runs while the mutex is owned: ask it to show its window. Should that
  // copy not answer, it runs all the same and this start ends; should it die meanwhile,
  // this start takes its place.
  const ULONGLONG deadline = ::GetTickCount64() + kWaitForRunningCopyMs;
  while (!owned) {
    const DWORD waited = ::WaitForSingleObject(mutex.get(), 0);
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
      owned = true;
      break;
    }
    if (waited == WAIT_FAILED) {
      claim.problem = error_text("the instance mutex cannot be examined");
      return claim;
    }
    if (ask_to_show() || ::GetTickCount64() >= deadline) {
      claim.outcome = InstanceClaim::Outcome::handed_over;
      return claim;
    }
    ::Sleep(kRetryPauseMs);
  }
  auto held = std::make_unique<InstanceLock::Held>();
  held->mutex = std::move(mutex);
  claim.outcome = InstanceClaim::Outcome::claimed;
  claim.lock = std::make_shared<InstanceLock>(std::move(held));
  return claim;
}

}  // namespace twvpn_desktop::platform

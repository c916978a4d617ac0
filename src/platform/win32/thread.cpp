#include "platform/thread.h"

#include <windows.h>

#include "platform/win32/handle.h"
#include "platform/win32/text.h"

namespace twvpn_desktop::platform {
namespace {

std::string system_error_text(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = length > 0 ? win32::narrow(std::wstring_view(text, length)) : "error " + std::to_string(code);
  ::LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  return message;
}

DWORD WINAPI run_body(void* body) {
  (*static_cast<const std::function<void()>*>(body))();
  return 0;
}

}  // namespace

std::optional<std::string> run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& body) {
  // The size is the stack's reservation, as a thread's stack size means elsewhere.
  win32::UniqueHandle thread(::CreateThread(nullptr, stack_bytes, run_body, const_cast<std::function<void()>*>(&body),
                                            STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
  if (!thread) return system_error_text(::GetLastError());
  if (::WaitForSingleObject(thread.get(), INFINITE) != WAIT_OBJECT_0) return system_error_text(::GetLastError());
  return std::nullopt;
}

}  // namespace twvpn_desktop::platform

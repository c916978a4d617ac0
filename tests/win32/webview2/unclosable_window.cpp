// A program that does not end when its window is closed: a top-level window of the given class
// that ignores WM_CLOSE, as a copy of the program that hangs would. It stands for such a copy
// in the installer's tests and runs until it is ended from outside. Once the window exists it
// creates the file given as its second argument.
//   twvpn_unclosable_window <window class> <ready file>
#include <windows.h>

#include <cstdio>

namespace {

LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_CLOSE) return 0;
  return ::DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: twvpn_unclosable_window <window class> <ready file>\n");
    return 2;
  }
  // The class name and the file's path are ASCII here, so the ANSI calls take them as they are.
  const char* class_name = argv[1];
  WNDCLASSEXA window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = procedure;
  window_class.hInstance = ::GetModuleHandleW(nullptr);
  window_class.lpszClassName = class_name;
  if (!::RegisterClassExA(&window_class)) return 1;
  const HWND window = ::CreateWindowExA(0, class_name, "TARNWICKEL VPN", WS_OVERLAPPEDWINDOW, 0, 0, 200, 200, nullptr,
                                        nullptr, window_class.hInstance, nullptr);
  if (!window) return 1;
  const HANDLE ready = ::CreateFileA(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  if (ready == INVALID_HANDLE_VALUE) return 1;
  ::CloseHandle(ready);
  MSG message{};
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) ::DispatchMessageW(&message);
  return 0;
}

#include "platform/win32/open_address.h"

#include <windows.h>
#include <exdisp.h>
#include <oleauto.h>
#include <servprov.h>
#include <shldisp.h>
#include <shlguid.h>
#include <shlobj.h>
#include <wrl/client.h>

namespace twvpn_desktop::platform::win32 {
namespace {

using Microsoft::WRL::ComPtr;

// A VARIANT that clears itself.
struct Variant {
  VARIANT value;
  Variant() { ::VariantInit(&value); }
  explicit Variant(const wchar_t* text) : Variant() {
    value.vt = VT_BSTR;
    value.bstrVal = ::SysAllocString(text);
  }
  explicit Variant(long number) : Variant() {
    value.vt = VT_I4;
    value.lVal = number;
  }
  ~Variant() { ::VariantClear(&value); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
};

// The desktop window's shell, the one Explorer runs as the signed-in user: its folder view
// leads to the Shell object of that process.
ComPtr<IShellDispatch2> desktop_shell() {
  ComPtr<IShellWindows> windows;
  if (FAILED(::CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER, IID_PPV_ARGS(&windows)))) {
    return nullptr;
  }
  Variant location(0L);
  Variant root;
  long window = 0;
  ComPtr<IDispatch> dispatch;
  if (windows->FindWindowSW(&location.value, &root.value, SWC_DESKTOP, &window, SWFO_NEEDDISPATCH, &dispatch) != S_OK ||
      !dispatch) {
    return nullptr;
  }
  ComPtr<IServiceProvider> services;
  ComPtr<IShellBrowser> browser;
  ComPtr<IShellView> view;
  ComPtr<IDispatch> background;
  ComPtr<IShellFolderViewDual> folder_view;
  ComPtr<IDispatch> application;
  ComPtr<IShellDispatch2> shell;
  if (FAILED(dispatch.As(&services)) ||
      FAILED(services->QueryService(SID_STopLevelBrowser, IID_PPV_ARGS(&browser))) ||
      FAILED(browser->QueryActiveShellView(&view)) || !view ||
      FAILED(view->GetItemObject(SVGIO_BACKGROUND, IID_PPV_ARGS(&background))) || !background ||
      FAILED(background.As(&folder_view)) || FAILED(folder_view->get_Application(&application)) || !application ||
      FAILED(application.As(&shell))) {
    return nullptr;
  }
  return shell;
}

}  // namespace

OpenedBy open_through(const std::wstring& address, IShellDispatch2* desktop_shell) {
  if (!desktop_shell) return OpenedBy::nobody;
  // The page's window is in front: let the desktop shell bring the browser to the front.
  ::CoAllowSetForegroundWindow(desktop_shell, nullptr);
  BSTR file = ::SysAllocString(address.c_str());
  Variant arguments(L"");
  Variant folder(L"");
  Variant operation(L"open");
  Variant show(static_cast<long>(SW_SHOWNORMAL));
  const bool opened =
      file && SUCCEEDED(desktop_shell->ShellExecute(file, arguments.value, folder.value, operation.value, show.value));
  ::SysFreeString(file);
  return opened ? OpenedBy::desktop_shell : OpenedBy::nobody;
}

OpenedBy open_as_desktop_user(const std::wstring& address) {
  // Balanced on this call; a thread already in an apartment keeps it.
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  OpenedBy opened = OpenedBy::nobody;
  {
    const ComPtr<IShellDispatch2> shell = desktop_shell();
    opened = open_through(address, shell.Get());
  }
  if (SUCCEEDED(com)) ::CoUninitialize();
  return opened;
}

}  // namespace twvpn_desktop::platform::win32

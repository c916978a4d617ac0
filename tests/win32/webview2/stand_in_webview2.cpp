// A stand-in for the WebView2 runtime, built as WebView2Loader.dll and placed beside a test copy
// of the program. It keeps the runtime's documented contract where a host could get it wrong:
// completions and events run later from the calling thread's message loop, never inside the
// call that started them; an environment needs a single-threaded apartment; a navigation raises
// NavigationStarting, then a resource request for the page and for each file the page names,
// through the host's filters. Nothing renders.
//
// The test channel is a folder named by TWVPN_WEBVIEW2_CHANNEL. The stand-in appends what it
// sees to log.jsonl there, one JSON object per line, and writes each response body to
// body-<n>.bin. A test drops commands into in/ as <name>.json (written elsewhere, then renamed),
// which the stand-in reads in name order from a timer of its message window, so every event it
// raises runs on the host's UI thread:
//   {"command": "message", "source": <uri>, "json": <text>}   a page's chrome.webview.postMessage
//   {"command": "navigate", "uri": <uri>}                      the page goes elsewhere
//   {"command": "reload"}                                      the user reloads the page (F5)
//   {"command": "together", "commands": [...]}                 the commands, one after another,
//                                                              with none of the host's messages
//                                                              run in between
//   {"command": "request", "uri": <uri>, "context": <n>}       the page asks for a resource
//   {"command": "new_window", "uri": <uri>}                    the page opens a window
//   {"command": "process_failed", "kind": <n>}                 a browser process ends
//   {"command": "fail", "method": <name>, "result": <n>}       the next call of the method
//                                                              fails (get_Request,
//                                                              CreateWebResourceResponse)
// Each document that a navigation commits gets the next number, from 1, over every web view;
// what the host posts is recorded with the number of the document it reached.
// A runtime that is installed but does not start is asked for before the program starts:
// TWVPN_WEBVIEW2_FAIL=<method>=<result> fails the first call of CreateCoreWebView2Environment
// WithOptions or CreateCoreWebView2Controller (in its completion, as the runtime reports it),
// or of AddWebResourceRequestedFilter, add_WebResourceRequested or add_NavigationStarting.
// TWVPN_WEBVIEW2_HOLD=CreateCoreWebView2Controller holds the controller's creation back until
// its parent window is destroyed, when it ends with E_ABORT, as the runtime's does.
// The controller's bounds and visibility are recorded with the parent's client area and
// visibility at the time. The web view is also an ICoreWebView2_3: TrySuspend fails while the
// controller is visible; a suspended page runs no script, so page messages sent to it are
// ignored and what the host posts to it is recorded as piling up, until Resume or the
// controller's becoming visible resumes it. Both calls are recorded.
//
// The SDK's interfaces are used through their C form: each object is a vtable pointer and its
// state, and every method the host does not use answers E_NOTIMPL.
#define CINTERFACE
#define COBJMACROS
#include <windows.h>
#include <objbase.h>

#include <WebView2.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cwchar>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace {

using nlohmann::json;

// ---- text ----

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

// A string handed to the host, which frees it with CoTaskMemFree.
HRESULT co_string(std::wstring_view text, LPWSTR* out) {
  if (!out) return E_POINTER;
  auto* copy = static_cast<LPWSTR>(::CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (!copy) return E_OUTOFMEMORY;
  std::copy(text.begin(), text.end(), copy);
  copy[text.size()] = L'\0';
  *out = copy;
  return S_OK;
}

// ---- the channel ----

std::wstring channel_folder() {
  wchar_t buffer[MAX_PATH * 2];
  const DWORD length = ::GetEnvironmentVariableW(L"TWVPN_WEBVIEW2_CHANNEL", buffer, MAX_PATH * 2);
  return length > 0 && length < MAX_PATH * 2 ? std::wstring(buffer, length) : std::wstring();
}

void write_file(const std::wstring& path, const std::string& bytes, bool append) {
  const HANDLE file = ::CreateFileW(path.c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  ::CloseHandle(file);
}

std::optional<std::string> read_file(const std::wstring& path) {
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string bytes;
  char chunk[4096];
  DWORD got = 0;
  while (::ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) bytes.append(chunk, got);
  ::CloseHandle(file);
  return bytes;
}

void record(json entry) {
  static const std::wstring folder = channel_folder();
  if (folder.empty()) return;
  write_file(folder + L"\\log.jsonl", entry.dump() + "\n", true);
}

// ---- the message loop: completions and events run from here ----

constexpr UINT kRunTask = WM_APP + 1;
constexpr UINT_PTR kChannelTimer = 1;

void poll_channel();

// Each thread's own: a completion runs on the thread whose call started it.
std::deque<std::function<void()>>& tasks() {
  thread_local std::deque<std::function<void()>> queue;
  return queue;
}

LRESULT CALLBACK loop_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kRunTask) {
    if (!tasks().empty()) {
      auto task = std::move(tasks().front());
      tasks().pop_front();
      task();
    }
    return 0;
  }
  if (message == WM_TIMER && wparam == kChannelTimer) {
    poll_channel();
    return 0;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

ATOM register_window_class(WNDPROC procedure, const wchar_t* name) {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = procedure;
  window_class.hInstance = ::GetModuleHandleW(nullptr);
  window_class.lpszClassName = name;
  return ::RegisterClassExW(&window_class);
}

// The stand-in's window on the calling thread: a message-only window, as a real browser's
// would be invisible to the host.
HWND loop_window() {
  thread_local HWND window = nullptr;
  if (window && ::IsWindow(window)) return window;
  static const ATOM registered = register_window_class(loop_procedure, L"TwvpnStandInWebView2");
  window = ::CreateWindowExW(0, MAKEINTATOM(registered), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                             ::GetModuleHandleW(nullptr), nullptr);
  if (!channel_folder().empty()) ::SetTimer(window, kChannelTimer, 50, nullptr);
  return window;
}

void later(std::function<void()> task) {
  tasks().push_back(std::move(task));
  ::PostMessageW(loop_window(), kRunTask, 0, 0);
}

// Failures a test has asked for, by method: each fails the method's next call.
std::map<std::string, HRESULT>& failures() {
  static std::map<std::string, HRESULT> pending = [] {
    std::map<std::string, HRESULT> asked;
    char buffer[256];
    const DWORD length = ::GetEnvironmentVariableA("TWVPN_WEBVIEW2_FAIL", buffer, sizeof buffer);
    const std::string text = length > 0 && length < sizeof buffer ? std::string(buffer, length) : std::string();
    if (const auto equals = text.find('='); equals != std::string::npos) {
      asked[text.substr(0, equals)] = static_cast<HRESULT>(std::stoul(text.substr(equals + 1), nullptr, 0));
    }
    return asked;
  }();
  return pending;
}

bool fails(const std::string& method, HRESULT* result) {
  const auto found = failures().find(method);
  if (found == failures().end()) return false;
  *result = found->second;
  failures().erase(found);
  record({{"event", "failed"}, {"method", method}, {"result", static_cast<int64_t>(*result)}});
  return true;
}

// ---- objects ----

// Any method the host does not use. Every method past IUnknown returns an HRESULT, and in the
// x64 calling convention the caller clears its own arguments, so one function serves all.
HRESULT STDMETHODCALLTYPE not_implemented() { return E_NOTIMPL; }

struct Object {
  const void* vtable = nullptr;
  DWORD thread = ::GetCurrentThreadId();  // the thread that made it, the only one it serves
  std::atomic<ULONG> references{1};
  std::vector<const IID*> interfaces;
  void (*destroy)(Object*) = nullptr;
};

HRESULT STDMETHODCALLTYPE query_interface(Object* self, REFIID wanted, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  bool known = IsEqualIID(wanted, IID_IUnknown);
  for (const IID* iid : self->interfaces) known = known || IsEqualIID(wanted, *iid);
  if (!known) return E_NOINTERFACE;
  ++self->references;
  *out = self;
  return S_OK;
}
ULONG STDMETHODCALLTYPE add_ref(Object* self) { return ++self->references; }
ULONG STDMETHODCALLTYPE release(Object* self) {
  const ULONG left = --self->references;
  if (left == 0) self->destroy(self);
  return left;
}

// A method that fails, as the runtime's do, when called from any thread but the one that
// made its object (for the environment, the thread that created it; for the web view and
// its controller, the same).
template <auto method>
struct OnItsThread;
template <class Interface, class... Args, HRESULT(STDMETHODCALLTYPE* method)(Interface*, Args...)>
struct OnItsThread<method> {
  static HRESULT STDMETHODCALLTYPE call(Interface* This, Args... args) {
    if (reinterpret_cast<const Object*>(This)->thread != ::GetCurrentThreadId()) {
      record({{"event", "wrong_thread"}});
      return RPC_E_WRONG_THREAD;
    }
    return method(This, args...);
  }
};
template <auto method>
constexpr auto on_its_thread = &OnItsThread<method>::call;

template <class Vtable>
Vtable* vtable_with_stubs() {
  auto* table = new Vtable;
  void** slots = reinterpret_cast<void**>(table);
  for (size_t i = 0; i < sizeof(Vtable) / sizeof(void*); ++i) slots[i] = reinterpret_cast<void*>(&not_implemented);
  table->QueryInterface = reinterpret_cast<decltype(table->QueryInterface)>(&query_interface);
  table->AddRef = reinterpret_cast<decltype(table->AddRef)>(&add_ref);
  table->Release = reinterpret_cast<decltype(table->Release)>(&release);
  return table;
}

template <class T, class Interface>
T* self_of(Interface* pointer) {
  return static_cast<T*>(reinterpret_cast<Object*>(pointer));
}

template <class T>
T* make(const void* vtable, std::initializer_list<const IID*> interfaces) {
  T* object = new T;
  object->vtable = vtable;
  object->interfaces = interfaces;
  object->destroy = [](Object* done) { delete static_cast<T*>(done); };
  return object;
}

template <class Interface>
Interface* as(Object* object) {
  return reinterpret_cast<Interface*>(object);
}

// A held COM pointer of the host's or ours.
template <class Interface>
class Held {
 public:
  Held() = default;
  explicit Held(Interface* pointer) : pointer_(pointer) {
    if (pointer_) pointer_->lpVtbl->AddRef(pointer_);
  }
  Held(const Held& other) : Held(other.pointer_) {}
  Held& operator=(const Held& other) {
    Held copy(other);
    std::swap(pointer_, copy.pointer_);
    return *this;
  }
  ~Held() {
    if (pointer_) pointer_->lpVtbl->Release(pointer_);
  }
  Interface* get() const { return pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }

 private:
  Interface* pointer_ = nullptr;
};

// Handlers of one event, by the token handed out for each.
template <class Handler>
struct Handlers {
  std::map<INT64, Held<Handler>> registered;
  INT64 next = 1;

  HRESULT add(Handler* handler, EventRegistrationToken* token) {
    if (!handler || !token) return E_INVALIDARG;
    token->value = next++;
    registered.emplace(token->value, Held<Handler>(handler));
    return S_OK;
  }
  HRESULT remove(EventRegistrationToken token) {
    registered.erase(token.value);
    return S_OK;
  }
  template <class Raise>
  void each(Raise raise) {
    auto copy = registered;  // a handler may remove itself
    for (auto& [token, handler] : copy) raise(handler.get());
  }
};

// ---- state shared by the objects ----

struct Filter {
  std::wstring pattern;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context;
};

struct Environment;
struct WebView;
struct Controller;

// The one web view of this process (the program has one window).
WebView* g_web_view = nullptr;
int g_bodies = 0;
int g_documents = 0;  // the documents committed so far; the newest one is shown

// Whether `text` matches `pattern`, where * stands for any run of characters.
bool wildcard_match(std::wstring_view pattern, std::wstring_view text) {
  size_t p = 0, t = 0, star = std::wstring_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == L'*') {
      star = p++;
      mark = t;
    } else if (star != std::wstring_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == L'*') ++p;
  return p == pattern.size();
}

// ---- response headers, response, request ----

struct ResponseHeaders : Object {
  std::vector<std::pair<std::wstring, std::wstring>> headers;
};

HRESULT STDMETHODCALLTYPE headers_append(ICoreWebView2HttpResponseHeaders* This, LPCWSTR name, LPCWSTR value) {
  self_of<ResponseHeaders>(This)->headers.emplace_back(name ? name : L"", value ? value : L"");
  return S_OK;
}
HRESULT STDMETHODCALLTYPE headers_get(ICoreWebView2HttpResponseHeaders* This, LPCWSTR name, LPWSTR* value) {
  for (const auto& [key, text] : self_of<ResponseHeaders>(This)->headers) {
    if (name && ::lstrcmpiW(key.c_str(), name) == 0) return co_string(text, value);
  }
  return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
}
HRESULT STDMETHODCALLTYPE headers_contains(ICoreWebView2HttpResponseHeaders* This, LPCWSTR name, BOOL* contains) {
  if (!contains) return E_POINTER;
  *contains = FALSE;
  for (const auto& [key, text] : self_of<ResponseHeaders>(This)->headers) {
    if (name && ::lstrcmpiW(key.c_str(), name) == 0) *contains = TRUE;
  }
  return S_OK;
}

const ICoreWebView2HttpResponseHeadersVtbl* headers_vtable() {
  static const auto* table = [] {
    auto* t = vtable_with_stubs<ICoreWebView2HttpResponseHeadersVtbl>();
    t->AppendHeader = headers_append;
    t->GetHeader = headers_get;
    t->Contains = headers_contains;
    return t;
  }();
  return table;
}

// "Name: value" lines separated by CR LF, as CreateWebResourceResponse takes them.
ResponseHeaders* parse_headers(std::wstring_view text) {
  auto* headers = make<ResponseHeaders>(headers_vtable(), {&IID_ICoreWebView2HttpResponseHeaders});
  while (!text.empty()) {
    const size_t end = text.find(L"\r\n");
    const std::wstring_view line = text.substr(0, end);
    const size_t colon = line.find(L':');
    if (colon != std::wstring_view::npos) {
      std::wstring_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == L' ') value.remove_prefix(1);
      headers->headers.emplace_back(std::wstring(line.substr(0, colon)), std::wstring(value));
    }
    if (end == std::wstring_view::npos) break;
    text.remove_prefix(end + 2);
  }
  return headers;
}

struct Response : Object {
  Held<IStream> content;
  int status = 200;
  std::wstring reason;
  Held<ICoreWebView2HttpResponseHeaders> headers;
};

HRESULT STDMETHODCALLTYPE response_get_content(ICoreWebView2WebResourceResponse* This, IStream** content) {
  if (!content) return E_POINTER;
  *content = self_of<Response>(This)->content.get();
  if (*content) IStream_AddRef(*content);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE response_put_content(ICoreWebView2WebResourceResponse* This, IStream* content) {
  self_of<Response>(This)->content = Held<IStream>(content);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE response_get_headers(ICoreWebView2WebResourceResponse* This,
                                               ICoreWebView2HttpResponseHeaders** headers) {
  if (!headers) return E_POINTER;
  *headers = self_of<Response>(This)->headers.get();
  ICoreWebView2HttpResponseHeaders_AddRef(*headers);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE response_get_status(ICoreWebView2WebResourceResponse* This, int* status) {
  if (!status) return E_POINTER;
  *status = self_of<Response>(This)->status;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE response_put_status(ICoreWebView2WebResourceResponse* This, int status) {
  self_of<Response>(This)->status = status;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE response_get_reason(ICoreWebView2WebResourceResponse* This, LPWSTR* reason) {
  return co_string(self_of<Response>(This)->reason, reason);
}
HRESULT STDMETHODCALLTYPE response_put_reason(ICoreWebView2WebResourceResponse* This, LPCWSTR reason) {
  self_of<Response>(This)->reason = reason ? reason : L"";
  return S_OK;
}

const ICoreWebView2WebResourceResponseVtbl* response_vtable() {
  static const auto* table = [] {
    auto* t = vtable_with_stubs<ICoreWebView2WebResourceResponseVtbl>();
    t->get_Content = response_get_content;
    t->put_Content = response_put_content;
    t->get_Headers = response_get_headers;
    t->get_StatusCode = response_get_status;
    t->put_StatusCode = response_put_status;
    t->get_ReasonPhrase = response_get_reason;
    t->put_ReasonPhrase = response_put_reason;
    return t;
  }();
  return table;
}

struct Request : Object {
  std::wstring uri;
  std::wstring method = L"GET";
};

HRESULT STDMETHODCALLTYPE request_get_uri(ICoreWebView2WebResourceRequest* This, LPWSTR* uri) {
  return co_string(self_of<Request>(This)->uri, uri);
}
HRESULT STDMETHODCALLTYPE request_put_uri(ICoreWebView2WebResourceRequest* This, LPCWSTR uri) {
  self_of<Request>(This)->uri = uri ? uri : L"";
  return S_OK;
}
HRESULT STDMETHODCALLTYPE request_get_method(ICoreWebView2WebResourceRequest* This, LPWSTR* method) {
  return co_string(self_of<Request>(This)->method, method);
}
HRESULT STDMETHODCALLTYPE request_get_content(ICoreWebView2WebResourceRequest*, IStream** content) {
  if (!content) return E_POINTER;
  *content = nullptr;  // a GET has no body
  return S_OK;
}

const ICoreWebView2WebResourceRequestVtbl* request_vtable() {
  static const auto* table = [] {
    auto* t = vtable_with_stubs<ICoreWebView2WebResourceRequestVtbl>();
    t->get_Uri = request_get_uri;
    t->put_Uri = request_put_uri;
    t->get_Method = request_get_method;
    t->get_Content = request_get_content;
    return t;
  }();
  return table;
}

// ---- deferral ----

struct Deferral : Object {
  std::function<void()> on_complete;
  bool completed = false;
};

HRESULT STDMETHODCALLTYPE deferral_complete(ICoreWebView2Deferral* This) {
  auto* self = self_of<Deferral>(This);
  if (self->completed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  self->completed = true;
  if (self->on_complete) later(std::move(self->on_complete));
  return S_OK;
}

const ICoreWebView2DeferralVtbl* deferral_vtable() {
  static const auto* table = [] {
    auto* t = vtable_with_stubs<ICoreWebView2DeferralVtbl>();
    t->Complete = deferral_complete;
    return t;
  }();
  return table;
}

// ---- WebResourceRequested arguments ----

struct ResourceArgs : Object {
  Held<ICoreWebView2WebResourceRequest> request;
  Held<ICoreWebView2WebResourceResponse> response;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_OTHER;
  Deferral* deferral = nullptr;  // held while taken
};

HRESULT STDMETHODCALLTYPE resource_get_request(ICoreWebView2WebResourceRequestedEventArgs* This,
                                               ICoreWebView2WebResourceRequest** request) {
  if (!request) return E_POINTER;
  HRESULT failure = S_OK;
  if (fails("get_Request", &failure)) {
    *request = nullptr;
    return failure;
  }
  *request = self_of<ResourceArgs>(This)->request.get();
  ICoreWebView2WebResourceRequest_AddRef(*request);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE resource_get_response(ICoreWebView2WebResourceRequestedEventArgs* This,
                                                ICoreWebView2WebResourceResponse** response) {
  if (!response) return E_POINTER;
  *response = self_of<ResourceArgs>(This)->response.get();
  if (*response) ICoreWebView2WebResourceResponse_AddRef(*response);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE resource_put_response(ICoreWebView2WebResourceRequestedEventArgs* This,
                                                ICoreWebView2WebResourceResponse* response) {
  self_of<ResourceArgs>(This)->response = Held<ICoreWebView2WebResourceResponse>(response);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE resource_get_deferral(ICoreWebView2WebResourceRequestedEventArgs* This,
                                                ICoreWebView2Deferral** deferral) {
  if (!deferral) return E_POINTER;
  auto* self = self_of<ResourceArgs>(This);
  if (!self->deferral) self->deferral = make<Deferral>(deferral_vtable(), {&IID_ICoreWebView2Deferral});
  *deferral = as<ICoreWebView2Deferral>(self->deferral);
  ICoreWebView2Deferral_AddRef(*deferral);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE resource_get_context(ICoreWebView2WebResourceRequestedEventArgs* This,
                                               COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context) {
  if (!context) return E_POINTER;
  *context = self_of<ResourceArgs>(This)->context;
  return S_OK;
}

const ICoreWebView2WebResourceRequestedEventArgsVtbl* resource_args_vtable() {
  static const auto* table = [] {
    auto* t = vtable_with_stubs<ICoreWebView2WebResourceRequestedEventArgsVtbl>();
    t->get_Request = resource_get_request;
    t->get_Response = resource_get_response;
    t->put_Response = resource_put_response;
    t->GetDeferral = resource_get_deferral;
    t->get_ResourceContext = resource_get_context;
    return t;
  }();
  return table;
}

// ---- web message, navigation, new window, process failure arguments ----

struct MessageArgs : Object {
  std::wstring source;
  std::wstring message_json;
};

HRESULT STDMETHODCALLTYPE message_get_source(ICoreWebView2WebMessageReceivedEventArgs* This, LPWSTR* source) {
  return co_string(self_of<MessageArgs>(This)->source, source);
}
HRESULT STDMETHODCALLTYPE message_get_json(ICoreWebView2WebMessageReceivedEventArgs* This, LPWSTR* text) {
  return co_string(self_of<MessageArgs>(This)->message_json, text);
}
HRESULT STDMETHODCALLTYPE message_try_string(ICoreWebView2WebMessageReceivedEventArgs* This, LPWSTR* text) {
  // Only a message posted as a string is one; the page API posts objects.
  const auto& posted = self_of<MessageArgs>(This)->message_json;
  const json parsed = json::parse(narrow(posted), nullptr, false);
  if (!parsed.is_string()) {
    if (text) *text = nullptr;
    return E_INVALIDARG;
  }
  return co_string(widen(parsed.get<std::string>()), text);
}

const ICoreWebView2WebMessageReceivedEventArgsVtbl* message_args_vtable() {
  static const auto* table = [] {
    auto* t = vtable_with_stubs<ICoreWebView2WebMessageReceivedEventArgsVtbl>();
    t->get_Source = message_get_source;
    t->get_WebMessageAsJson = message_get_json;
    t->TryGetWebMessageAsString = message_try_string;
    return t;
  }();
  return table;
}

struct NavigationArgs : Object {
  std::wstring uri;
  BOOL cancel = FALSE;
  bool user_initiated = false;
  UINT64 id = 0;
};

HRESULT STDMETHODCALLTYPE navigation_get_uri(ICoreWebView2NavigationStartingEventArgs* This, LPWSTR* uri) {
  return co_string(self_of<NavigationArgs>(This)->uri, uri);
}
HRESULT STDMETHODCALLTYPE navigation_get_user(ICoreWebView2NavigationStartingEventArgs* This, BOOL* value) {
  if (!value) return E_POINTER;
  *value = self_of<NavigationArgs>(This)->user_initiated;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE navigation_get_redirected(ICoreWebView2NavigationStartingEventArgs*, BOOL* value) {
  if (!value) return E_POINTER;
  *value = FALSE;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE navigation_get_cancel(ICoreWebView2NavigationStartingEventArgs* This, BOOL* cancel) {
  if (!cancel) return E_POINTER;
  *cancel = self_of<NavigationArgs>(This)->cancel;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE navigation_put_cancel(ICoreWebView2NavigationStartingEventArgs* This, BOOL cancel) {
  self_of<NavigationArgs>(This)->cancel = cancel;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE navigation_get_id(ICoreWebView2NavigationStartingEventArgs* This, UINT64* id) {
  if (!id) return E_POINTER;
  *id = self_of<NavigationArgs>(This)->id;
  return S_OK;
}

const ICoreWebView2NavigationStartingEventArgsVtbl* navigation_args_vtable() {
  static const auto* table = [] {
    auto* t = vtable_with_stubs<ICoreWebView2NavigationStartingEventArgsVtbl>();
    t->get_Uri = navigation_get_uri;
    t->get_IsUserInitiated = navigation_get_user;
    t->get_IsRedirected = navigation_get_redirected;
    t->get_Cancel = navigation_get_cancel;
    t->put_Cancel = navigation_put_cancel;
    t->get_NavigationId = navigation_get_id;
    return t;
  }();
  return table;
}

struct NewWindowArgs : Object {
  std::wstring uri;
  BOOL handled = FALSE;
  Held<ICoreWebView2> new_window;
};

HRESULT STDMETHODCALLTYPE new_window_get_uri(ICoreWebView2NewWindowRequestedEventArgs* This, LPWSTR* uri) {
  return co_string(self_of<NewWindowArgs>(This)->uri, uri);
}
HRESULT STDMETHODCALLTYPE new_window_put(ICoreWebView2NewWindowRequestedEventArgs* This, ICoreWebView2* window) {
  self_of<NewWindowArgs>(This)->new_window = Held<ICoreWebView2>(window);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE new_window_get(ICoreWebView2NewWindowRequestedEventArgs* This, ICoreWebView2** window) {
  if (!window) return E_POINTER;
  *window = self_of<NewWindowArgs>(This)->new_window.get();
  if (*window) ICoreWebView2_AddRef(*window);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE new_window_put_handled(ICoreWebView2NewWindowRequestedEventArgs* This, BOOL handled) {
  self_of<NewWindowArgs>(This)->handled = handled;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE new_window_get_handled(ICoreWebView2NewWindowRequestedEventArgs* This, BOOL* handled) {
  if (!handled) return E_POINTER;
  *handled = self_of<NewWindowArgs>(This)->handled;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE new_window_get_user(ICoreWebView2NewWindowRequestedEventArgs*, BOOL* value) {
  if (!value) return E_POINTER;
  *value = TRUE;
  return S_OK;
}

const ICoreWebView2NewWindowRequestedEventArgsVtbl* new_window_args_vtable() {
  static const auto* table = [] {
    auto* t = vtable_with_stubs<ICoreWebView2NewWindowRequestedEventArgsVtbl>();
    t->get_Uri = new_window_get_uri;
    t->put_NewWindow = new_window_put;
    t->get_NewWindow = new_window_get;
    t->put_Handled = new_window_put_handled;
    t->get_Handled = new_window_get_handled;
    t->get_IsUserInitiated = new_window_get_user;
    return t;
  }();
  return table;
}

struct ContentArgs : Object {
  UINT64 id = 0;
};

HRESULT STDMETHODCALLTYPE content_get_error_page(ICoreWebView2ContentLoadingEventArgs*, BOOL* value) {
  if (!value) return E_POINTER;
  *value = FALSE;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE content_get_id(ICoreWebView2ContentLoadingEventArgs* This, UINT64* id) {
  if (!id) return E_POINTER;
  *id = self_of<ContentArgs>(This)->id;
  return S_OK;
}

const ICoreWebView2ContentLoadingEventArgsVtbl* content_args_vtable() {
  static const auto* table = [] {
    auto* t = vtable_with_stubs<ICoreWebView2ContentLoadingEventArgsVtbl>();
    t->get_IsErrorPage = content_get_error_page;
    t->get_NavigationId = content_get_id;
    return t;
  }();
  return table;
}

struct FailureArgs : Object {
  COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
};

HRESULT STDMETHODCALLTYPE failure_get_kind(ICoreWebView2ProcessFailedEventArgs* This, COREWEBVIEW2_PROCESS_FAILED_KIND* kind) {
  if (!kind) return E_POINTER;
  *kind = self_of<FailureArgs>(This)->kind;
  return S_OK;
}

const ICoreWebView2ProcessFailedEventArgsVtbl* failure_args_vtable() {
  static const auto* table = [] {
    auto* t = vtable_with_stubs<ICoreWebView2ProcessFailedEventArgsVtbl>();
    t->get_ProcessFailedKind = failure_get_kind;
    return t;
  }();
  return table;
}

// ---- settings ----

struct Settings : Object {
  std::map<std::string, BOOL> values;
};

#define TWVPN_SETTING(name, initial)                                                        \
  HRESULT STDMETHODCALLTYPE get_##name(ICoreWebView2Settings* This, BOOL* value) {          \
    if (!value) return E_POINTER;                                                           \
    auto& values = self_of<Settings>(This)->values;                                         \
    *value = values.count(#name) ? values[#name] : (initial);                               \
    return S_OK;                                                                            \
  }                                                                                         \
  HRESULT STDMETHODCALLTYPE put_##name(ICoreWebView2Settings* This, BOOL value) {           \
    self_of<Settings>(This)->values[#name] = value;                                         \
    record({{"event", "setting"}, {"name", #name}, {"value", value != FALSE}});              \
    return S_OK;                                                                            \
  }
TWVPN_SETTING(IsScriptEnabled, TRUE)
TWVPN_SETTING(IsWebMessageEnabled, TRUE)
TWVPN_SETTING(AreDefaultScriptDialogsEnabled, TRUE)
TWVPN_SETTING(IsStatusBarEnabled, TRUE)
TWVPN_SETTING(AreDevToolsEnabled, TRUE)
TWVPN_SETTING(AreDefaultContextMenusEnabled, TRUE)
TWVPN_SETTING(AreHostObjectsAllowed, TRUE)
TWVPN_SETTING(IsZoomControlEnabled, TRUE)
TWVPN_SETTING(IsBuiltInErrorPageEnabled, TRUE)
#undef TWVPN_SETTING

const ICoreWebView2SettingsVtbl* settings_vtable() {
  static const auto* table = [] {
    auto* t = vtable_with_stubs<ICoreWebView2SettingsVtbl>();
#define TWVPN_BIND(name)      \
  t->get_##name = on_its_thread<get_##name>; \
  t->put_##name = on_its_thread<put_##name>;
    TWVPN_BIND(IsScriptEnabled)
    TWVPN_BIND(IsWebMessageEnabled)
    TWVPN_BIND(AreDefaultScriptDialogsEnabled)
    TWVPN_BIND(IsStatusBarEnabled)
    TWVPN_BIND(AreDevToolsEnabled)
    TWVPN_BIND(AreDefaultContextMenusEnabled)
    TWVPN_BIND(AreHostObjectsAllowed)
    TWVPN_BIND(IsZoomControlEnabled)
    TWVPN_BIND(IsBuiltInErrorPageEnabled)
#undef TWVPN_BIND
    return t;
  }();
  return table;
}

// ---- the web view ----

struct Environment : Object {};

struct WebView : Object {
  Held<ICoreWebView2Environment> environment;
  Held<ICoreWebView2Settings> settings;
  bool closed = false;
  bool navigated = false;  // Navigate has been called
  std::wstring source = L"about:blank";
  std::vector<Filter> filters;
  int scripts = 0;
  UINT64 navigations = 0;
  Handlers<ICoreWebView2NavigationStartingEventHandler> navigation_starting;
  Handlers<ICoreWebView2ContentLoadingEventHandler> content_loading;
  Handlers<ICoreWebView2WebResourceRequestedEventHandler> resource_requested;
  Handlers<ICoreWebView2WebMessageReceivedEventHandler> message_received;
  Handlers<ICoreWebView2NewWindowRequestedEventHandler> new_window_requested;
  Handlers<ICoreWebView2ProcessFailedEventHandler> process_failed;
  // Suspension: only an invisible view may be suspended; a suspended page runs no script, so
  // it neither takes nor sends messages until it is resumed, by Resume or by becoming visible.
  HWND parent = nullptr;
  bool visible = true;
  bool suspended = false;
};

// The runtime's answer to a call on a web view whose browser process has gone.
const HRESULT kClosed = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

void load(WebView* view, const std::wstring& uri, bool user_initiated);

HRESULT STDMETHODCALLTYPE view_get_settings(ICoreWebView2* This, ICoreWebView2Settings** settings) {
  auto* self = self_of<WebView>(This);
  if (self->closed) return kClosed;
  if (!settings) return E_POINTER;
  *settings = self->settings.get();
  ICoreWebView2Settings_AddRef(*settings);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE view_get_source(ICoreWebView2* This, LPWSTR* uri) {
  return co_string(self_of<WebView>(This)->source, uri);
}
HRESULT STDMETHODCALLTYPE view_navigate(ICoreWebView2* This, LPCWSTR uri) {
  auto* self = self_of<WebView>(This);
  if (self->closed) return kClosed;
  if (!uri) return E_INVALIDARG;
  self->navigated = true;
  record({{"event", "navigate"}, {"uri", narrow(uri)}});
  ICoreWebView2_AddRef(This);
  later([self, target = std::wstring(uri)] {
    load(self, target, false);
    ICoreWebView2_Release(as<ICoreWebView2>(self));
  });
  return S_OK;
}
HRESULT STDMETHODCALLTYPE view_reload(ICoreWebView2* This) {
  auto* self = self_of<WebView>(This);
  if (self->closed) return kClosed;
  record({{"event", "reload"}, {"uri", narrow(self->source)}});
  ICoreWebView2_AddRef(This);
  later([self] {
    load(self, self->source, false);
    ICoreWebView2_Release(as<ICoreWebView2>(self));
  });
  return S_OK;
}

#define TWVPN_EVENT(method, list, Handler)                                                              \
  HRESULT STDMETHODCALLTYPE view_add_##method(ICoreWebView2* This, Handler* handler, EventRegistrationToken* token) { \
    auto* self = self_of<WebView>(This);                                                                \
    if (self->closed) return kClosed;                                                                   \
    if (HRESULT failure = S_OK; fails("add_" #method, &failure)) return failure;                        \
    return self->list.add(handler, token);                                                              \
  }                                                                                                     \
  HRESULT STDMETHODCALLTYPE view_remove_##method(ICoreWebView2* This, EventRegistrationToken token) {   \
    return self_of<WebView>(This)->list.remove(token);                                                  \
  }
TWVPN_EVENT(NavigationStarting, navigation_starting, ICoreWebView2NavigationStartingEventHandler)
TWVPN_EVENT(ContentLoading, content_loading, ICoreWebView2ContentLoadingEventHandler)
TWVPN_EVENT(WebResourceRequested, resource_requested, ICoreWebView2WebResourceRequestedEventHandler)
TWVPN_EVENT(WebMessageReceived, message_received, ICoreWebView2WebMessageReceivedEventHandler)
TWVPN_EVENT(NewWindowRequested, new_window_requested, ICoreWebView2NewWindowRequestedEventHandler)
TWVPN_EVENT(ProcessFailed, process_failed, ICoreWebView2ProcessFailedEventHandler)
#undef TWVPN_EVENT

HRESULT STDMETHODCALLTYPE view_add_script(ICoreWebView2* This, LPCWSTR script,
                                          ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) {
  auto* self = self_of<WebView>(This);
  if (self->closed) return kClosed;
  if (!script) return E_INVALIDARG;
  const int index = ++self->scripts;
  record({{"event", "script"}, {"index", index}, {"before_first_navigation", !self->navigated},
          {"text", narrow(script)}});
  if (handler) {
    Held<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> held(handler);
    later([held, index] {
      const std::wstring id = std::to_wstring(index);
      held.get()->lpVtbl->Invoke(held.get(), S_OK, id.c_str());
    });
  }
  return S_OK;
}
HRESULT STDMETHODCALLTYPE view_post_json(ICoreWebView2* This, LPCWSTR message) {
  auto* self = self_of<WebView>(This);
  if (self->closed) return kClosed;
  if (!message) return E_INVALIDARG;
  // The runtime parses what it is given as JSON, and refuses anything else.
  if (json::parse(narrow(message), nullptr, false).is_discarded()) {
    record({{"event", "posted"}, {"refused", narrow(message)}});
    return E_INVALIDARG;
  }
  // A suspended page takes it once it runs again: what is posted meanwhile piles up.
  record({{"event", "posted"}, {"json", narrow(message)}, {"document", g_documents}, {"while_suspended", self->suspended}});
  return S_OK;
}

void resume(WebView* view, const char* by) {
  if (!std::exchange(view->suspended, false)) return;
  record({{"event", "resumed"}, {"by", by}, {"parent_visible", ::IsWindowVisible(view->parent) != FALSE}});
}

HRESULT STDMETHODCALLTYPE view_try_suspend(ICoreWebView2_3* This, ICoreWebView2TrySuspendCompletedHandler* handler) {
  auto* self = self_of<WebView>(This);
  if (self->closed) return kClosed;
  const HRESULT refused = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  record({{"event", "try_suspend"}, {"result", static_cast<int64_t>(self->visible ? refused : S_OK)}});
  if (self->visible) return refused;
  Held<ICoreWebView2TrySuspendCompletedHandler> done(handler);
  ICoreWebView2_AddRef(as<ICoreWebView2>(self));
  later([self, done] {
    // Made visible meanwhile, it stays awake.
    const bool suspended = !self->closed && !self->visible;
    if (suspended) {
      self->suspended = true;
      record({{"event", "suspended"}});
    }
    if (done) done.get()->lpVtbl->Invoke(done.get(), S_OK, suspended);
    ICoreWebView2_Release(as<ICoreWebView2>(self));
  });
  return S_OK;
}
HRESULT STDMETHODCALLTYPE view_resume(ICoreWebView2_3* This) {
  auto* self = self_of<WebView>(This);
  if (self->closed) return kClosed;
  resume(self, "Resume");
  return S_OK;
}
HRESULT STDMETHODCALLTYPE view_get_suspended(ICoreWebView2_3* This, BOOL* suspended) {
  if (!suspended) return E_POINTER;
  *suspended = self_of<WebView>(This)->suspended;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE view_add_filter(ICoreWebView2* This, LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
  auto* self = self_of<WebView>(This);
  if (self->closed) return kClosed;
  if (!uri) return E_INVALIDARG;
  if (HRESULT failure = S_OK; fails("AddWebResourceRequestedFilter", &failure)) return failure;
  self->filters.push_back(Filter{uri, context});
  record({{"event", "filter"}, {"uri", narrow(uri)}, {"context", static_cast<int>(context)}});
  return S_OK;
}
HRESULT STDMETHODCALLTYPE view_remove_filter(ICoreWebView2* This, LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
  auto& filters = self_of<WebView>(This)->filters;
  const auto found = std::find_if(filters.begin(), filters.end(), [&](const Filter& filter) {
    return uri && filter.pattern == uri && filter.context == context;
  });
  if (found == filters.end()) return E_INVALIDARG;
  filters.erase(found);
  return S_OK;
}

const ICoreWebView2Vtbl* view_vtable() {
  static const auto* table = [] {
    // ICoreWebView2_3 and the interfaces before it, whose table begins with ICoreWebView2's.
    auto* whole = vtable_with_stubs<ICoreWebView2_3Vtbl>();
    whole->TrySuspend = on_its_thread<view_try_suspend>;
    whole->Resume = on_its_thread<view_resume>;
    whole->get_IsSuspended = on_its_thread<view_get_suspended>;
    auto* t = reinterpret_cast<ICoreWebView2Vtbl*>(whole);
    t->get_Settings = on_its_thread<view_get_settings>;
    t->get_Source = on_its_thread<view_get_source>;
    t->Navigate = on_its_thread<view_navigate>;
    t->Reload = on_its_thread<view_reload>;
    t->AddScriptToExecuteOnDocumentCreated = on_its_thread<view_add_script>;
    t->PostWebMessageAsJson = on_its_thread<view_post_json>;
    t->AddWebResourceRequestedFilter = on_its_thread<view_add_filter>;
    t->RemoveWebResourceRequestedFilter = on_its_thread<view_remove_filter>;
#define TWVPN_BIND(method)                 \
  t->add_##method = on_its_thread<view_add_##method>; \
  t->remove_##method = on_its_thread<view_remove_##method>;
    TWVPN_BIND(NavigationStarting)
    TWVPN_BIND(ContentLoading)
    TWVPN_BIND(WebResourceRequested)
    TWVPN_BIND(WebMessageReceived)
    TWVPN_BIND(NewWindowRequested)
    TWVPN_BIND(ProcessFailed)
#undef TWVPN_BIND
    return t;
  }();
  return table;
}

// Reads a stream to its end.
std::string drain(IStream* stream) {
  std::string bytes;
  if (!stream) return bytes;
  LARGE_INTEGER start{};
  IStream_Seek(stream, start, STREAM_SEEK_SET, nullptr);
  char chunk[4096];
  ULONG got = 0;
  while (SUCCEEDED(IStream_Read(stream, chunk, sizeof chunk, &got)) && got > 0) bytes.append(chunk, got);
  return bytes;
}

// The address of `reference` as the page at `base` names it.
std::wstring resolve(const std::wstring& base, const std::wstring& reference) {
  if (reference.find(L"://") != std::wstring::npos) return reference;
  const size_t scheme = base.find(L"://");
  const size_t path = scheme == std::wstring::npos ? std::wstring::npos : base.find(L'/', scheme + 3);
  if (!reference.empty() && reference.front() == L'/') return base.substr(0, path) + reference;
  const size_t last = base.rfind(L'/');
  return base.substr(0, last == std::wstring::npos || last < path ? base.size() : last + 1) +
         (last == std::wstring::npos || last < path ? L"/" : L"") + reference;
}

// The scripts and style sheets a page names: <script src> and <link href>.
std::vector<std::pair<std::wstring, COREWEBVIEW2_WEB_RESOURCE_CONTEXT>> assets_of(const std::string& html) {
  std::vector<std::pair<std::wstring, COREWEBVIEW2_WEB_RESOURCE_CONTEXT>> found;
  static const std::regex tag(R"(<(script|link)\b([^>]*)>)", std::regex::icase);
  static const std::regex source(R"rx(\b(src|href)\s*=\s*["']([^"']+)["'])rx", std::regex::icase);
  for (auto it = std::sregex_iterator(html.begin(), html.end(), tag); it != std::sregex_iterator(); ++it) {
    const std::string attributes = (*it)[2];
    std::smatch address;
    if (!std::regex_search(attributes, address, source)) continue;
    const bool script = ::_stricmp((*it)[1].str().c_str(), "script") == 0;
    if (!script && attributes.find("stylesheet") == std::string::npos) continue;
    found.emplace_back(widen(address[2].str()),
                       script ? COREWEBVIEW2_WEB_RESOURCE_CONTEXT_SCRIPT : COREWEBVIEW2_WEB_RESOURCE_CONTEXT_STYLESHEET);
  }
  return found;
}

// One resource request of the page. `then` gets the response's status and body, after the
// host's handlers have run and any deferral has completed; a request that no filter takes, or
// that is left without a response, would go to the network, and is recorded so.
void request_resource(WebView* view, const std::wstring& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
                      std::function<void(int, const std::string&)> then) {
  const bool filtered = std::any_of(view->filters.begin(), view->filters.end(), [&](const Filter& filter) {
    return (filter.context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL || filter.context == context) &&
           wildcard_match(filter.pattern, uri);
  });
  json entry{{"event", "request"}, {"uri", narrow(uri)}, {"context", static_cast<int>(context)}};
  if (!filtered) {
    entry["answered"] = false;
    entry["network"] = true;
    record(entry);
    if (then) then(0, {});
    return;
  }
  auto* request = make<Request>(request_vtable(), {&IID_ICoreWebView2WebResourceRequest});
  request->uri = uri;
  auto* args = make<ResourceArgs>(resource_args_vtable(), {&IID_ICoreWebView2WebResourceRequestedEventArgs});
  args->request = Held<ICoreWebView2WebResourceRequest>(as<ICoreWebView2WebResourceRequest>(request));
  ICoreWebView2WebResourceRequest_Release(as<ICoreWebView2WebResourceRequest>(request));
  args->context = context;
  auto* raised = as<ICoreWebView2WebResourceRequestedEventArgs>(args);
  std::vector<HRESULT> results;
  view->resource_requested.each([&](ICoreWebView2WebResourceRequestedEventHandler* handler) {
    results.push_back(handler->lpVtbl->Invoke(handler, as<ICoreWebView2>(view), raised));
  });
  auto finish = [args, entry, then, results]() mutable {
    if (!results.empty()) entry["handler_result"] = results.back();
    ICoreWebView2WebResourceResponse* response = args->response.get();
    // Only a response this runtime made can be read back.
    if (!response || reinterpret_cast<Object*>(response)->vtable != response_vtable()) {
      entry["answered"] = false;
      entry["network"] = true;
      record(entry);
      ICoreWebView2WebResourceRequestedEventArgs_Release(as<ICoreWebView2WebResourceRequestedEventArgs>(args));
      if (then) then(0, {});
      return;
    }
    auto* made = self_of<Response>(response);
    const std::string body = drain(made->content.get());
    const std::wstring folder = channel_folder();
    const std::string name = "body-" + std::to_string(++g_bodies) + ".bin";
    if (!folder.empty()) write_file(folder + L"\\" + widen(name), body, false);
    json headers = json::array();
    for (const auto& [key, value] : self_of<ResponseHeaders>(made->headers.get())->headers) {
      headers.push_back({narrow(key), narrow(value)});
    }
    entry["answered"] = true;
    entry["status"] = made->status;
    entry["reason"] = narrow(made->reason);
    entry["headers"] = headers;
    entry["body"] = name;
    entry["length"] = body.size();
    record(entry);
    const int status = made->status;
    ICoreWebView2WebResourceRequestedEventArgs_Release(as<ICoreWebView2WebResourceRequestedEventArgs>(args));
    if (then) then(status, body);
  };
  if (args->deferral && !args->deferral->completed) {
    args->deferral->on_complete = finish;
  } else {
    finish();
  }
}

// A navigation of the main frame: NavigationStarting, then the document and what it names.
void load(WebView* view, const std::wstring& uri, bool user_initiated) {
  if (view->closed) return;
  auto* args = make<NavigationArgs>(navigation_args_vtable(), {&IID_ICoreWebView2NavigationStartingEventArgs});
  args->uri = uri;
  args->user_initiated = user_initiated;
  args->id = ++view->navigations;
  view->navigation_starting.each([&](ICoreWebView2NavigationStartingEventHandler* handler) {
    handler->lpVtbl->Invoke(handler, as<ICoreWebView2>(view), as<ICoreWebView2NavigationStartingEventArgs>(args));
  });
  const bool cancelled = args->cancel != FALSE;
  ICoreWebView2NavigationStartingEventArgs_Release(as<ICoreWebView2NavigationStartingEventArgs>(args));
  record({{"event", "navigation_starting"}, {"uri", narrow(uri)}, {"user_initiated", user_initiated},
          {"cancelled", cancelled}});
  if (cancelled) return;
  view->source = uri;
  const UINT64 navigation = view->navigations;
  request_resource(view, uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT, [view, uri, navigation](int status, const std::string& body) {
    if (status < 200 || status >= 300) return;
    // The document replaces the one shown, before any script of it runs.
    const int document = ++g_documents;
    auto* content = make<ContentArgs>(content_args_vtable(), {&IID_ICoreWebView2ContentLoadingEventArgs});
    content->id = navigation;
    view->content_loading.each([&](ICoreWebView2ContentLoadingEventHandler* handler) {
      handler->lpVtbl->Invoke(handler, as<ICoreWebView2>(view), as<ICoreWebView2ContentLoadingEventArgs>(content));
    });
    ICoreWebView2ContentLoadingEventArgs_Release(as<ICoreWebView2ContentLoadingEventArgs>(content));
    record({{"event", "content_loading"}, {"uri", narrow(uri)}, {"document", document}});
    for (const auto& [reference, context] : assets_of(body)) {
      request_resource(view, resolve(uri, reference), context, nullptr);
    }
    record({{"event", "loaded"}, {"uri", narrow(uri)}});
  });
}

// ---- the controller ----

struct Controller : Object {
  Held<ICoreWebView2> web_view;
  HWND parent = nullptr;
  HWND window = nullptr;  // the view's own, a child of the parent
  BOOL visible = TRUE;
  RECT bounds{};
  COREWEBVIEW2_COLOR background{255, 255, 255, 255};
  bool closed = false;
};

// The parent's client area, as the host should give it to the view.
json client_area(HWND parent) {
  RECT client{};
  ::GetClientRect(parent, &client);
  return {client.left, client.top, client.right, client.bottom};
}

HRESULT STDMETHODCALLTYPE controller_get_visible(ICoreWebView2Controller2* This, BOOL* visible) {
  if (!visible) return E_POINTER;
  *visible = self_of<Controller>(This)->visible;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_put_visible(ICoreWebView2Controller2* This, BOOL visible) {
  auto* self = self_of<Controller>(This);
  if (self->closed) return kClosed;
  self->visible = visible;
  if (::IsWindow(self->window)) ::ShowWindow(self->window, visible ? SW_SHOWNA : SW_HIDE);
  if (auto* view = self->web_view.get()) {
    self_of<WebView>(view)->visible = visible != FALSE;
    if (visible) resume(self_of<WebView>(view), "visible");
  }
  record({{"event", "visible"}, {"visible", visible != FALSE},
          {"parent_visible", ::IsWindowVisible(self->parent) != FALSE}});
  return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_get_bounds(ICoreWebView2Controller2* This, RECT* bounds) {
  if (!bounds) return E_POINTER;
  *bounds = self_of<Controller>(This)->bounds;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_put_bounds(ICoreWebView2Controller2* This, RECT bounds) {
  auto* self = self_of<Controller>(This);
  if (self->closed) return kClosed;
  self->bounds = bounds;
  if (::IsWindow(self->window)) {
    ::SetWindowPos(self->window, nullptr, bounds.left, bounds.top, bounds.right - bounds.left,
                   bounds.bottom - bounds.top, SWP_NOZORDER | SWP_NOACTIVATE);
  }
  record({{"event", "bounds"}, {"bounds", {bounds.left, bounds.top, bounds.right, bounds.bottom}},
          {"client", client_area(self->parent)}});
  return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_move_focus(ICoreWebView2Controller2* This, COREWEBVIEW2_MOVE_FOCUS_REASON) {
  return self_of<Controller>(This)->closed ? kClosed : S_OK;
}
HRESULT STDMETHODCALLTYPE controller_get_view(ICoreWebView2Controller2* This, ICoreWebView2** view) {
  if (!view) return E_POINTER;
  auto* self = self_of<Controller>(This);
  *view = nullptr;
  if (self->closed) return kClosed;
  *view = self->web_view.get();
  ICoreWebView2_AddRef(*view);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_notify_moved(ICoreWebView2Controller2*) { return S_OK; }
HRESULT STDMETHODCALLTYPE controller_close(ICoreWebView2Controller2* This) {
  auto* self = self_of<Controller>(This);
  if (self->closed) return S_OK;
  self->closed = true;
  if (::IsWindow(self->window)) ::DestroyWindow(self->window);
  if (auto* view = self->web_view.get()) self_of<WebView>(view)->closed = true;
  if (g_web_view && self->web_view.get() == as<ICoreWebView2>(g_web_view)) g_web_view = nullptr;
  record({{"event", "closed"}});
  return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_get_background(ICoreWebView2Controller2* This, COREWEBVIEW2_COLOR* colour) {
  if (!colour) return E_POINTER;
  *colour = self_of<Controller>(This)->background;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_put_background(ICoreWebView2Controller2* This, COREWEBVIEW2_COLOR colour) {
  // Only opaque or fully transparent colours are taken.
  if (colour.A != 0 && colour.A != 255) return E_INVALIDARG;
  self_of<Controller>(This)->background = colour;
  record({{"event", "background"}, {"colour", {colour.R, colour.G, colour.B, colour.A}}});
  return S_OK;
}

const ICoreWebView2Controller2Vtbl* controller_vtable() {
  static const auto* table = [] {
    auto* t = vtable_with_stubs<ICoreWebView2Controller2Vtbl>();
    t->get_IsVisible = on_its_thread<controller_get_visible>;
    t->put_IsVisible = on_its_thread<controller_put_visible>;
    t->get_Bounds = on_its_thread<controller_get_bounds>;
    t->put_Bounds = on_its_thread<controller_put_bounds>;
    t->MoveFocus = on_its_thread<controller_move_focus>;
    t->get_CoreWebView2 = on_its_thread<controller_get_view>;
    t->NotifyParentWindowPositionChanged = on_its_thread<controller_notify_moved>;
    t->Close = on_its_thread<controller_close>;
    t->get_DefaultBackgroundColor = on_its_thread<controller_get_background>;
    t->put_DefaultBackgroundColor = on_its_thread<controller_put_background>;
    return t;
  }();
  return table;
}

// ---- the environment ----

// A controller being made. The runtime puts the view's own window into the host's window at
// once, as a child; when the parent goes before the controller is made, the creation ends
// with E_ABORT.
struct Creation {
  Held<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> done;
  Held<ICoreWebView2Environment> environment;
  HWND parent = nullptr;
  HWND window = nullptr;
  bool settled = false;
};

// Creations not yet settled, by the view's window.
std::map<HWND, std::shared_ptr<Creation>>& creations() {
  static std::map<HWND, std::shared_ptr<Creation>> pending;
  return pending;
}

void settle(const std::shared_ptr<Creation>& creation, HRESULT result, Controller* made) {
  if (std::exchange(creation->settled, true)) return;
  creations().erase(creation->window);
  record({{"event", "controller"}, {"result", static_cast<int64_t>(result)}});
  if (FAILED(result) && ::IsWindow(creation->window)) ::DestroyWindow(creation->window);
  creation->done.get()->lpVtbl->Invoke(creation->done.get(), result, made ? as<ICoreWebView2Controller>(made) : nullptr);
}

LRESULT CALLBACK view_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_DESTROY) {
    const auto found = creations().find(window);
    if (found != creations().end()) {
      // As the runtime learns of it: later, from the loop.
      std::shared_ptr<Creation> creation = found->second;
      record({{"event", "parent_destroyed"}});
      later([creation] { settle(creation, E_ABORT, nullptr); });
    }
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

HWND make_view_window(HWND parent) {
  static const ATOM registered = register_window_class(view_window_procedure, L"TwvpnStandInWebView2View");
  return ::CreateWindowExW(0, MAKEINTATOM(registered), L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0, 0, 0,
                           parent, nullptr, ::GetModuleHandleW(nullptr), nullptr);
}

// Whether the test holds the method's completion back (TWVPN_WEBVIEW2_HOLD=<method>).
bool held(const char* method) {
  char buffer[128];
  const DWORD length = ::GetEnvironmentVariableA("TWVPN_WEBVIEW2_HOLD", buffer, sizeof buffer);
  return length > 0 && length < sizeof buffer && std::string(buffer, length) == method;
}

void make_controller(const std::shared_ptr<Creation>& creation) {
  if (creation->settled) return;
  if (!::IsWindow(creation->parent)) {
    settle(creation, E_ABORT, nullptr);
    return;
  }
  if (HRESULT failure = S_OK; fails("CreateCoreWebView2Controller", &failure)) {
    settle(creation, failure, nullptr);
    return;
  }
  auto* settings = make<Settings>(settings_vtable(), {&IID_ICoreWebView2Settings});
  auto* view = make<WebView>(view_vtable(), {&IID_ICoreWebView2, &IID_ICoreWebView2_2, &IID_ICoreWebView2_3});
  view->parent = creation->parent;
  view->environment = creation->environment;
  view->settings = Held<ICoreWebView2Settings>(as<ICoreWebView2Settings>(settings));
  ICoreWebView2Settings_Release(as<ICoreWebView2Settings>(settings));
  auto* controller = make<Controller>(controller_vtable(), {&IID_ICoreWebView2Controller, &IID_ICoreWebView2Controller2});
  controller->parent = creation->parent;
  controller->window = creation->window;
  controller->web_view = Held<ICoreWebView2>(as<ICoreWebView2>(view));
  ICoreWebView2_Release(as<ICoreWebView2>(view));
  g_web_view = view;
  settle(creation, S_OK, controller);
  ICoreWebView2Controller_Release(as<ICoreWebView2Controller>(controller));
}

HRESULT STDMETHODCALLTYPE environment_create_controller(ICoreWebView2Environment* This, HWND parent,
                                                        ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) {
  if (!handler) return E_POINTER;
  if (!::IsWindow(parent)) return E_INVALIDARG;
  auto creation = std::make_shared<Creation>();
  creation->done = Held<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(handler);
  creation->environment = Held<ICoreWebView2Environment>(This);
  creation->parent = parent;
  creation->window = make_view_window(parent);
  if (creation->window) creations()[creation->window] = creation;
  if (held("CreateCoreWebView2Controller")) {
    record({{"event", "held"}, {"method", "CreateCoreWebView2Controller"}});
    return S_OK;
  }
  later([creation] { make_controller(creation); });
  return S_OK;
}

HRESULT STDMETHODCALLTYPE environment_create_response(ICoreWebView2Environment*, IStream* content, int status,
                                                      LPCWSTR reason, LPCWSTR headers,
                                                      ICoreWebView2WebResourceResponse** response) {
  if (!response) return E_POINTER;
  HRESULT failure = S_OK;
  if (fails("CreateWebResourceResponse", &failure)) {
    *response = nullptr;
    return failure;
  }
  auto* made = make<Response>(response_vtable(), {&IID_ICoreWebView2WebResourceResponse});
  made->content = Held<IStream>(content);
  made->status = status;
  made->reason = reason ? reason : L"";
  ResponseHeaders* parsed = parse_headers(headers ? headers : L"");
  made->headers = Held<ICoreWebView2HttpResponseHeaders>(as<ICoreWebView2HttpResponseHeaders>(parsed));
  ICoreWebView2HttpResponseHeaders_Release(as<ICoreWebView2HttpResponseHeaders>(parsed));
  *response = as<ICoreWebView2WebResourceResponse>(made);
  return S_OK;
}

constexpr wchar_t kVersion[] = L"120.0.0.0";

HRESULT STDMETHODCALLTYPE environment_get_version(ICoreWebView2Environment*, LPWSTR* version) {
  return co_string(kVersion, version);
}

const ICoreWebView2EnvironmentVtbl* environment_vtable() {
  static const auto* table = [] {
    auto* t = vtable_with_stubs<ICoreWebView2EnvironmentVtbl>();
    t->CreateCoreWebView2Controller = on_its_thread<environment_create_controller>;
    t->CreateWebResourceResponse = on_its_thread<environment_create_response>;
    t->get_BrowserVersionString = on_its_thread<environment_get_version>;
    return t;
  }();
  return table;
}

// ---- commands from the test ----

void run_command(const json& command) {
  const std::string kind = command.value("command", "");
  if (kind == "together") {
    record({{"event", "command"}, {"command", kind}});
    for (const json& each : command.value("commands", json::array())) run_command(each);
    return;
  }
  if (kind == "fail") {
    failures()[command.value("method", "")] = static_cast<HRESULT>(command.value("result", static_cast<int64_t>(E_OUTOFMEMORY)));
    record({{"event", "command"}, {"command", kind}});
    return;
  }
  WebView* view = g_web_view;
  json seen{{"event", "command"}, {"command", kind}};
  if (!view) {
    seen["ignored"] = "no web view";
    record(seen);
    return;
  }
  if (kind == "message" && view->suspended) {
    seen["ignored"] = "the page is suspended";
    record(seen);
    return;
  }
  record(seen);
  if (kind == "message") {
    auto* args = make<MessageArgs>(message_args_vtable(), {&IID_ICoreWebView2WebMessageReceivedEventArgs});
    args->source = widen(command.value("source", ""));
    args->message_json = widen(command.value("json", ""));
    view->message_received.each([&](ICoreWebView2WebMessageReceivedEventHandler* handler) {
      handler->lpVtbl->Invoke(handler, as<ICoreWebView2>(view), as<ICoreWebView2WebMessageReceivedEventArgs>(args));
    });
    ICoreWebView2WebMessageReceivedEventArgs_Release(as<ICoreWebView2WebMessageReceivedEventArgs>(args));
  } else if (kind == "navigate") {
    load(view, widen(command.value("uri", "")), true);
  } else if (kind == "reload") {
    load(view, view->source, true);
  } else if (kind == "request") {
    request_resource(view, widen(command.value("uri", "")),
                     static_cast<COREWEBVIEW2_WEB_RESOURCE_CONTEXT>(command.value("context", 0)), nullptr);
  } else if (kind == "new_window") {
    auto* args = make<NewWindowArgs>(new_window_args_vtable(), {&IID_ICoreWebView2NewWindowRequestedEventArgs});
    args->uri = widen(command.value("uri", ""));
    view->new_window_requested.each([&](ICoreWebView2NewWindowRequestedEventHandler* handler) {
      handler->lpVtbl->Invoke(handler, as<ICoreWebView2>(view), as<ICoreWebView2NewWindowRequestedEventArgs>(args));
    });
    // Not handled, the runtime opens a window of its own with the page.
    record({{"event", "new_window"}, {"uri", command.value("uri", "")}, {"handled", args->handled != FALSE},
            {"new_window", static_cast<bool>(args->new_window)},
            {"opened", !args->handled || static_cast<bool>(args->new_window)}});
    ICoreWebView2NewWindowRequestedEventArgs_Release(as<ICoreWebView2NewWindowRequestedEventArgs>(args));
  } else if (kind == "process_failed") {
    auto* args = make<FailureArgs>(failure_args_vtable(), {&IID_ICoreWebView2ProcessFailedEventArgs});
    args->kind = static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(command.value("kind", 0));
    // When the browser process itself has gone, the web view is closed before the host hears it.
    if (args->kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) view->closed = true;
    Held<ICoreWebView2> keep(as<ICoreWebView2>(view));
    view->process_failed.each([&](ICoreWebView2ProcessFailedEventHandler* handler) {
      handler->lpVtbl->Invoke(handler, as<ICoreWebView2>(view), as<ICoreWebView2ProcessFailedEventArgs>(args));
    });
    ICoreWebView2ProcessFailedEventArgs_Release(as<ICoreWebView2ProcessFailedEventArgs>(args));
  }
}

void poll_channel() {
  const std::wstring folder = channel_folder() + L"\\in";
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found{};
  const HANDLE search = ::FindFirstFileW((folder + L"\\*.json").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    names.emplace_back(found.cFileName);
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::wstring path = folder + L"\\" + name;
    const auto text = read_file(path);
    ::DeleteFileW(path.c_str());
    if (!text) continue;
    const json command = json::parse(*text, nullptr, false);
    if (command.is_discarded()) {
      record({{"event", "command"}, {"ignored", "not JSON"}, {"file", narrow(name)}});
      continue;
    }
    run_command(command);
  }
}

}  // namespace

// ---- the loader's exports ----

// Whether the host's process loads the test's probe DLL by name, which a test places only in
// the process's current folder.
bool probe_dll_loads() {
  const HMODULE probe = ::LoadLibraryW(L"twvpn_probe_dll.dll");
  if (probe) ::FreeLibrary(probe);
  return probe != nullptr;
}

// The runtime's own variables (WEBVIEW2_..., any case) in this process's environment.
json webview2_variables() {
  json seen = json::object();
  wchar_t* const block = ::GetEnvironmentStringsW();
  if (!block) return seen;
  for (const wchar_t* entry = block; *entry; entry += std::wcslen(entry) + 1) {
    const std::wstring_view text(entry);
    const auto equals = text.find(L'=', 1);
    if (equals == std::wstring_view::npos || equals < 9 || ::_wcsnicmp(entry, L"WEBVIEW2_", 9) != 0) continue;
    seen[narrow(text.substr(0, equals))] = narrow(text.substr(equals + 1));
  }
  ::FreeEnvironmentStringsW(block);
  return seen;
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* version) {
  return co_string(kVersion, version);
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions*,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  if (!handler) return E_POINTER;
  // The runtime needs a single-threaded apartment: without COM it fails at once, and in the
  // multi-threaded apartment its completion reports the changed mode.
  APTTYPE type{};
  APTTYPEQUALIFIER qualifier{};
  const HRESULT apartment = ::CoGetApartmentType(&type, &qualifier);
  json created = {{"event", "create_environment"}, {"apartment", apartment == S_OK ? static_cast<int>(type) : -1},
                  {"user_data_folder", user_data_folder ? narrow(user_data_folder) : ""}};
  // Gathered only for a test that reads the channel.
  if (!channel_folder().empty()) {
    created["webview2_variables"] = webview2_variables();
    created["probe_dll_loaded"] = probe_dll_loads();
  }
  record(created);
  if (apartment == CO_E_NOTINITIALIZED) return CO_E_NOTINITIALIZED;
  const bool single = SUCCEEDED(apartment) && (type == APTTYPE_STA || type == APTTYPE_MAINSTA);
  Held<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> done(handler);
  later([done, single] {
    if (!single) {
      record({{"event", "environment"}, {"result", static_cast<int64_t>(RPC_E_CHANGED_MODE)}});
      done.get()->lpVtbl->Invoke(done.get(), RPC_E_CHANGED_MODE, nullptr);
      return;
    }
    if (HRESULT failure = S_OK; fails("CreateCoreWebView2EnvironmentWithOptions", &failure)) {
      done.get()->lpVtbl->Invoke(done.get(), failure, nullptr);
      return;
    }
    auto* environment = make<Environment>(environment_vtable(), {&IID_ICoreWebView2Environment});
    record({{"event", "environment"}, {"result", 0}});
    auto* made = as<ICoreWebView2Environment>(environment);
    done.get()->lpVtbl->Invoke(done.get(), S_OK, made);
    ICoreWebView2Environment_Release(made);
  });
  return S_OK;
}
